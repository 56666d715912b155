#include "platform/Dialogs.h"

#include <cstdio>

namespace nelk {

namespace {

// The low three bits of style select the button set and DefaultButton2 moves the choice to the
// second button: YesNoCancel gives Yes, or No with that flag, but not Cancel.
int defaultAnswer(int style)
{
    switch (style & 7) {
    case Dialogs::OkCancel:
        return (style & Dialogs::DefaultButton2) ? Dialogs::Cancel : Dialogs::Ok;
    case Dialogs::YesNo:
    case Dialogs::YesNoCancel:
        return (style & Dialogs::DefaultButton2) ? Dialogs::No : Dialogs::Yes;
    default:
        return Dialogs::Ok;
    }
}

void say(const QString& line)
{
    const QByteArray bytes = line.toUtf8();
    std::fprintf(stderr, "%s\n", bytes.constData());
    std::fflush(stderr);
}

QString titled(const QString& title, const QString& text)
{
    return title.isEmpty() ? text : title + QStringLiteral(": ") + text;
}

}  // namespace

QString HeadlessDialogs::messageText(const QString& text, int style, const QString& title)
{
    QString line = titled(title, text);
    const int buttons = style & 7;
    if (buttons == OkCancel || buttons == YesNo || buttons == YesNoCancel) {
        // Nobody can answer a question here: say which answer was taken, so a log reader
        // knows what the program did.
        const int answer = defaultAnswer(style);
        const char* en = answer == Yes ? "Yes" : answer == No ? "No" : answer == Cancel ? "Cancel" : "OK";
        const char* ru = answer == Yes ? "Да" : answer == No ? "Нет" : answer == Cancel ? "Отмена" : "ОК";
        line += QStringLiteral("\n(no one to answer: the default \"%1\" is taken / ответ по умолчанию: \"%2\")")
                    .arg(QLatin1String(en), QString::fromUtf8(ru));
    }
    return line;
}

int HeadlessDialogs::messageBox(const QString& text, int style, const QString& title)
{
    say(messageText(text, style, title));
    return defaultAnswer(style);
}

std::optional<QString> HeadlessDialogs::inputBox(const QString& prompt, const QString& title, const QString&)
{
    say(titled(title, prompt));
    return std::nullopt;
}

QStringList HeadlessDialogs::openFiles(const QString&, const QString&)
{
    return {};
}

QString HeadlessDialogs::browseFolder(const QString&, const QString&)
{
    return {};
}

int ScriptedDialogs::messageBox(const QString& text, int style, const QString& title)
{
    shown.push_back({QStringLiteral("message"), text, title, style});
    if (messageAnswers.empty())
        return defaultAnswer(style);
    const int answer = messageAnswers.front();
    messageAnswers.pop_front();
    return answer;
}

std::optional<QString> ScriptedDialogs::inputBox(const QString& prompt, const QString& title,
                                                 const QString& defaultText)
{
    shown.push_back({QStringLiteral("input"), prompt, title, 0});
    // With no answers left the default text is accepted, whereas the headless version cancels.
    if (inputAnswers.empty())
        return defaultText;
    // Both the cancelled state and the text are copied out first, because pop_front destroys the
    // entry they come from.
    const bool cancelled = !inputAnswers.front().has_value();
    const QString answer = inputAnswers.front().value_or(QString());
    inputAnswers.pop_front();
    if (cancelled)
        return std::nullopt;
    return answer;
}

QStringList ScriptedDialogs::openFiles(const QString& title, const QString& startFolder)
{
    // The start folder is recorded in the text field, as there is no message to keep.
    shown.push_back({QStringLiteral("open"), startFolder, title, 0});
    if (openAnswers.empty())
        return {};
    auto answer = openAnswers.front();
    openAnswers.pop_front();
    return answer;
}

QString ScriptedDialogs::browseFolder(const QString& title, const QString& startFolder)
{
    shown.push_back({QStringLiteral("folder"), startFolder, title, 0});
    if (folderAnswers.empty())
        return {};
    auto answer = folderAnswers.front();
    folderAnswers.pop_front();
    return answer;
}

// Returns message boxes only, in the order shown; prompts and file or folder requests are left
// out.
QStringList ScriptedDialogs::messageTexts() const
{
    QStringList texts;
    for (const auto& s : shown)
        if (s.kind == QLatin1String("message"))
            texts << s.text;
    return texts;
}

}  // namespace nelk
