#pragma once

#include <QString>
#include <QStringList>

#include <deque>
#include <optional>
#include <vector>

namespace nelk {

// Message boxes, questions, the input box and the file choosers. A running program with a
// desktop shows real dialogs (nelk_ui); headless, the text goes to stderr and the default
// answer is taken; tests script the answers and read back every text shown.
class Dialogs {
public:
    // Message-box button and icon styles and results, with the values the automation side knows.
    enum Style : int {
        OkOnly = 0,
        OkCancel = 1,
        YesNoCancel = 3,
        YesNo = 4,
        Critical = 16,
        Question = 32,
        Exclamation = 48,
        Information = 64,
        DefaultButton2 = 256,
        SystemModal = 4096,
    };
    enum Result : int { Ok = 1, Cancel = 2, Yes = 6, No = 7 };

    virtual ~Dialogs() = default;

    virtual int messageBox(const QString& text, int style, const QString& title) = 0;
    // nullopt when the operator cancels.
    virtual std::optional<QString> inputBox(const QString& prompt, const QString& title,
                                            const QString& defaultText) = 0;
    virtual QStringList openFiles(const QString& title, const QString& startFolder) = 0;
    virtual QString browseFolder(const QString& title, const QString& startFolder) = 0;
    virtual void beep() = 0;
};

// No desktop: says on stderr what a dialog would have said and takes the default answer
// (OK, Yes for a question whose default button is the first, else No; cancel for choosers).
class HeadlessDialogs final : public Dialogs {
public:
    int messageBox(const QString& text, int style, const QString& title) override;
    std::optional<QString> inputBox(const QString& prompt, const QString& title, const QString& defaultText) override;
    QStringList openFiles(const QString& title, const QString& startFolder) override;
    QString browseFolder(const QString& title, const QString& startFolder) override;
    void beep() override {}

    // The stderr text of a message box; a question also says which answer was taken.
    static QString messageText(const QString& text, int style, const QString& title);
};

// For tests: answers come from queues (default when a queue is empty), every text is kept.
class ScriptedDialogs final : public Dialogs {
public:
    struct Shown {
        QString kind;  // "message", "input", "open", "folder"
        QString text;  // the message or prompt; the start folder of a chooser
        QString title;
        int style = 0;
    };

    int messageBox(const QString& text, int style, const QString& title) override;
    std::optional<QString> inputBox(const QString& prompt, const QString& title, const QString& defaultText) override;
    QStringList openFiles(const QString& title, const QString& startFolder) override;
    QString browseFolder(const QString& title, const QString& startFolder) override;
    void beep() override { ++beeps; }

    std::deque<int> messageAnswers;
    std::deque<std::optional<QString>> inputAnswers;
    std::deque<QStringList> openAnswers;
    std::deque<QString> folderAnswers;
    std::vector<Shown> shown;
    int beeps = 0;

    QStringList messageTexts() const;
};

}  // namespace nelk
