#pragma once

#include "platform/Dialogs.h"

namespace nelk {

// The dialogs service on a desktop: Qt's message box, input box and file choosers. The style
// word keeps its meaning: buttons in the low bits, the icon, the default button, system modal.
class GuiDialogs final : public Dialogs {
public:
    int messageBox(const QString& text, int style, const QString& title) override;
    std::optional<QString> inputBox(const QString& prompt, const QString& title,
                                    const QString& defaultText) override;
    QStringList openFiles(const QString& title, const QString& startFolder) override;
    QString browseFolder(const QString& title, const QString& startFolder) override;
    void beep() override;
};

}  // namespace nelk
