#pragma once

#include "platform/Dialogs.h"

#include <functional>

namespace nelk {

// The dialogs service on a desktop: Qt's message box, input box and file choosers. The style
// word keeps its meaning: buttons in the low bits, the icon, the default button, system modal.
class GuiDialogs final : public Dialogs {
public:
    int messageBox(const QString& text, int style, const QString& title) override;
    std::optional<QString> inputBox(const QString& prompt, const QString& title, const QString& defaultText) override;
    QStringList openFiles(const QString& title, const QString& startFolder) override;
    QString browseFolder(const QString& title, const QString& startFolder) override;
    void beep() override;

    // The title of a box that is given none (default: the application's display name).
    void setDefaultTitle(std::function<QString()> title) { m_defaultTitle = std::move(title); }

private:
    QString titleOr(const QString& title) const;

    std::function<QString()> m_defaultTitle;
};

}  // namespace nelk
