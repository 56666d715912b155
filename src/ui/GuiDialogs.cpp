#include "ui/GuiDialogs.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <utility>
#include <vector>

namespace nelk {

namespace {

// Message-box results of the buttons the style word can ask for.
enum : int { Abort = 3, Retry = 4, Ignore = 5 };

std::vector<std::pair<QMessageBox::StandardButton, int>> buttonsOf(int style)
{
    switch (style & 7) {
    case Dialogs::OkCancel:
        return {{QMessageBox::Ok, Dialogs::Ok}, {QMessageBox::Cancel, Dialogs::Cancel}};
    case 2:
        return {{QMessageBox::Abort, Abort}, {QMessageBox::Retry, Retry}, {QMessageBox::Ignore, Ignore}};
    case Dialogs::YesNoCancel:
        return {
            {QMessageBox::Yes, Dialogs::Yes}, {QMessageBox::No, Dialogs::No}, {QMessageBox::Cancel, Dialogs::Cancel}};
    case Dialogs::YesNo:
        return {{QMessageBox::Yes, Dialogs::Yes}, {QMessageBox::No, Dialogs::No}};
    case 5:
        return {{QMessageBox::Retry, Retry}, {QMessageBox::Cancel, Dialogs::Cancel}};
    default:
        return {{QMessageBox::Ok, Dialogs::Ok}};
    }
}

QMessageBox::Icon iconOf(int style)
{
    switch (style & 0x70) {
    case Dialogs::Critical:
        return QMessageBox::Critical;
    case Dialogs::Question:
        return QMessageBox::Question;
    case Dialogs::Exclamation:
        return QMessageBox::Warning;
    case Dialogs::Information:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

}  // namespace

QString GuiDialogs::titleOr(const QString& title) const
{
    if (!title.isEmpty())
        return title;
    const QString fallback = m_defaultTitle ? m_defaultTitle() : QString();
    return fallback.isEmpty() ? QApplication::applicationDisplayName() : fallback;
}

int GuiDialogs::messageBox(const QString& text, int style, const QString& title)
{
    QMessageBox box(iconOf(style), titleOr(title), text);
    const auto buttons = buttonsOf(style);
    for (const auto& b : buttons)
        box.addButton(b.first);
    // Bits 8 and 9 number the default button from 0: with 256 in the style, (256 >> 8) & 3 is 1,
    // the second button, which is No for YesNo. A number past the end of the list picks the first
    // button.
    const std::size_t defaultIndex = static_cast<std::size_t>((style >> 8) & 3);
    box.setDefaultButton(buttons[defaultIndex < buttons.size() ? defaultIndex : 0].first);
    // Closing the box is its Cancel, or its only button.
    if (buttons.size() == 1)
        box.setEscapeButton(buttons.front().first);
    // System modal, as far as a desktop lets a program be: above every window, blocking all of ours.
    box.setWindowModality(Qt::ApplicationModal);
    if (style & SystemModal)
        box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.exec();
    const auto clicked = box.standardButton(box.clickedButton());
    for (const auto& b : buttons)
        if (b.first == clicked)
            return b.second;
    // Reached when no listed button was clicked: the answer is Cancel if the box offered it,
    // otherwise the first button's number.
    for (const auto& b : buttons)
        if (b.second == Cancel)
            return Cancel;
    return buttons.front().second;
}

std::optional<QString> GuiDialogs::inputBox(const QString& prompt, const QString& title, const QString& defaultText)
{
    QInputDialog dialog;
    dialog.setWindowTitle(titleOr(title));
    // Wide enough for its title, which the window manager would otherwise cut.
    dialog.setMinimumWidth(std::max(320, dialog.fontMetrics().horizontalAdvance(dialog.windowTitle()) + 160));
    dialog.setLabelText(prompt);
    dialog.setTextValue(defaultText);
    dialog.setOkButtonText(QStringLiteral("OK"));
    dialog.setCancelButtonText(QStringLiteral("Отмена"));
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.textValue();
}

QStringList GuiDialogs::openFiles(const QString& title, const QString& startFolder)
{
    // Every file, with or without a dot in its name.
    return QFileDialog::getOpenFileNames(nullptr, title, startFolder.isEmpty() ? QDir::homePath() : startFolder,
                                         QStringLiteral("Все файлы (*)"));
}

QString GuiDialogs::browseFolder(const QString& title, const QString& startFolder)
{
    // A folder that is gone is replaced by the home folder, as an empty one is.
    const QString start = !startFolder.isEmpty() && QDir(startFolder).exists() ? startFolder : QDir::homePath();
    return QFileDialog::getExistingDirectory(nullptr, title, start);
}

void GuiDialogs::beep()
{
    QApplication::beep();
}

}  // namespace nelk
