#include "ui/TrayIcon.h"

#include "link/Station.h"
#include "station/Startup.h"

#include <QAction>
#include <QCursor>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <QSystemTrayIcon>

namespace nelk {

namespace {

const char* const kImageFiles[] = {"idle", "transfer", "connected", "spare", "disabled", "tasks", "ringing"};

}  // namespace

// The position in this list ties three lists together: the captions in the constructor and the
// handlers in attach follow the same order, so an item added or moved here must be added or moved
// there too.
const QStringList& TrayIcon::itemNames()
{
    static const QStringList names{QStringLiteral("mAbout"),    QStringLiteral("mEnabledDisabled"),
                                   QStringLiteral("mSettings"), QStringLiteral("mUsers"),
                                   QStringLiteral("mDebug"),    QStringLiteral("mExit")};
    return names;
}

QIcon TrayIcon::image(int index)
{
    if (index < 0 || index > 6)
        index = 0;
    QSvgRenderer svg(QStringLiteral(":/nelk/icons/tray-%1.svg").arg(QLatin1String(kImageFiles[index])));
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        svg.render(&painter);
        // The painting has to end before the pixmap is handed to the icon.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

TrayIcon::TrayIcon(bool onDesktop)
{
    const QStringList captions{QStringLiteral("О программе"), QStringLiteral("Остановить"),
                               QStringLiteral("Настройки"),   QStringLiteral("Пользователи"),
                               QStringLiteral("Терминал"),    QStringLiteral("Выход")};
    for (int i = 0; i < captions.size(); ++i) {
        QAction* item = m_menu.addAction(captions[i]);
        item->setObjectName(itemNames()[i]);
        if (i == captions.size() - 1)
            m_menu.insertSeparator(item);
    }
    if (onDesktop) {
        m_entry = std::make_unique<QSystemTrayIcon>();
        m_entry->setContextMenu(&m_menu);
        for (int i = 0; i < 7; ++i)
            m_images << image(i);
    }
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::attach(Station& station)
{
    m_st = &station;
    Startup& startup = station.startup();
    const std::vector<void (Startup::*)()> handlers{&Startup::mAbout, &Startup::mEnabledDisabled, &Startup::mSettings,
                                                    &Startup::mUsers, &Startup::mDebug,           &Startup::mExit};
    for (int i = 0; i < itemNames().size(); ++i) {
        const auto handler = handlers[static_cast<std::size_t>(i)];
        // Queued: the menu closes first, so a window or a box an item opens is not under it.
        connect(
            action(itemNames()[i]), &QAction::triggered, this, [&startup, handler] { (startup.*handler)(); },
            Qt::QueuedConnection);
    }
    startup.windows().popMenu = [this] { m_menu.exec(QCursor::pos()); };
    if (m_entry) {
        // The host opens the context menu on the right button itself; the left one comes here.
        connect(m_entry.get(), &QSystemTrayIcon::activated, this, [&startup](QSystemTrayIcon::ActivationReason why) {
            if (why == QSystemTrayIcon::Trigger)
                startup.TrayMouseMessage(513);
        });
    }
}

void TrayIcon::setIcon(int index)
{
    const bool changed = index != m_icon;
    m_icon = index;
    if (changed)
        Q_EMIT this->changed();
    if (!m_entry || m_removed)
        return;
    if (changed || m_entry->icon().isNull())
        m_entry->setIcon(m_images.value(index, m_images.front()));
    if (!m_entry->isVisible())
        m_entry->show();
}

void TrayIcon::setToolTip(const QString& tip)
{
    // Asked for on every port event; the desktop hears of a real change only.
    if (tip == m_tip)
        return;
    m_tip = tip;
    if (m_entry)
        m_entry->setToolTip(tip);
    Q_EMIT changed();
}

void TrayIcon::setMenuCaption(const QString& item, const QString& caption)
{
    if (QAction* a = action(item))
        a->setText(caption);
}

QString TrayIcon::menuCaption(const QString& item) const
{
    const QAction* a = action(item);
    return a ? a->text() : QString();
}

void TrayIcon::remove()
{
    // Set for good: later setIcon calls stop at this flag and cannot bring the entry back.
    m_removed = true;
    if (m_entry)
        m_entry->hide();
}

QAction* TrayIcon::action(const QString& item) const
{
    return m_menu.findChild<QAction*>(item);
}

}  // namespace nelk
