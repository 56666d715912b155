#pragma once

#include "platform/Views.h"

#include <QByteArray>
#include <QHash>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QFrame;
class QPlainTextEdit;
class QPushButton;

namespace nelk {

class Station;
class User;

// The Terminal window: the raw dialogue of the link, the user to work with, and the buttons
// that dial, hang up, exchange, send, fetch and ask for a call-back. It is the Station's
// terminal view; closing it forgets its typed line, its last line and its last folder.
class frmTerminal final : public QWidget, public TerminalView {
    Q_OBJECT
public:
    frmTerminal();
    ~frmTerminal() override;

    void attach(Station& station);

    // Shows the window and runs the activation.
    void showWindow();
    // The activation: fills the user list, refreshes the buttons and the tray icon.
    void Form_Activate();

    bool isVisible() const override { return QWidget::isVisible(); }
    QString text() const override;
    void setText(const QString& text) override;
    QString caption() const override { return windowTitle(); }
    void setCaption(const QString& caption) override { setWindowTitle(caption); }
    void setColors(quint32 background, quint32 foreground) override;
    void setControl(const QString& name, const Control& state) override;
    Control control(const QString& name) const override;

    // The buttons, as their clicks run them.
    void Command1_Click();
    void Command2_Click();
    void Command3_Click();
    void Command4_Click();
    void Command5_Click();
    void Command6_Click();

    const QString& lastFolder() const { return m_lastFolder; }
    const QString& lastLine() const { return m_lastLine; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // True when the key is taken here and the text box must not see it.
    bool keyPressed(QKeyEvent* key);
    void writePort(const QByteArray& bytes);
    bool SelectTerminalUser();
    std::shared_ptr<User> currentUser() const;
    void appendDial(const User& user);
    void refreshButtons();
    void unload();
    // Runs a button's action; a failure the action does not report itself is reported here.
    void guarded(const char* where, const std::function<void()>& action);

    Station* m_st = nullptr;
    QByteArray m_lineBuffer;
    QString m_lastLine;
    QString m_lastFolder;
    QString m_dialEcho;  // what of the modem's echo of the dial line has not come yet

    QPlainTextEdit* txtTerm;
    QComboBox* Combo1;
    QHash<QString, QWidget*> m_controls;
    QCheckBox* Check1;
    QCheckBox* Check2;
    QCheckBox* Check3;
    QFrame* Picture2;
};

}  // namespace nelk
