#include "ui/frmMenu.h"

#include "ui/TrayIcon.h"

#include <QAction>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QLabel>
#include <QToolButton>

namespace nelk {

frmMenu::frmMenu(TrayIcon& tray) : m_tray(tray)
{
    setObjectName(QStringLiteral("frmMenu"));
    setWindowTitle(QStringLiteral("NELK"));
    m_image = new QLabel(this);
    m_image->setObjectName(QStringLiteral("picNotifier"));
    m_state = new QLabel(this);
    m_state->setObjectName(QStringLiteral("lblState"));
    m_state->setWordWrap(true);
    auto* top = new QHBoxLayout;
    top->addWidget(m_image);
    top->addWidget(m_state, 1);
    auto* column = new QVBoxLayout(this);
    column->addLayout(top);
    // One button per menu item, in the menu's order: each shows and triggers the item itself,
    // so its caption follows ("Остановить" / "Активизировать") and its handler is the menu's.
    for (const QString& name : TrayIcon::itemNames()) {
        auto* button = new QToolButton(this);
        button->setObjectName(name);
        button->setDefaultAction(tray.action(name));
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->setFocusPolicy(Qt::StrongFocus);
        column->addWidget(button);
    }
    connect(&tray, &TrayIcon::changed, this, &frmMenu::showState);
    showState();
}

void frmMenu::showWindow()
{
    if (isMinimized())
        showNormal();
    show();
    raise();
    activateWindow();
}

void frmMenu::showState()
{
    m_image->setPixmap(TrayIcon::image(m_tray.icon()).pixmap(32, 32));
    m_state->setText(m_tray.toolTip());
}

void frmMenu::closeEvent(QCloseEvent* event)
{
    event->ignore();
    showMinimized();
}

}  // namespace nelk
