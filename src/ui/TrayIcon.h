#pragma once

#include "platform/Views.h"

#include <QIcon>
#include <QMenu>
#include <QObject>

#include <memory>

class QAction;
class QSystemTrayIcon;

namespace nelk {

class Station;

// The notification-area entry: one of seven images, the tool tip, and the pop-up menu
// (mnuPopMenu) with its items. Without a tray host the entry is never shown, yet its state
// stays readable like the recording tray's.
class TrayIcon final : public QObject, public TrayView {
    Q_OBJECT
public:
    // The menu items, in their order, by control name.
    static const QStringList& itemNames();
    // Image `index` (0..6) as an icon rendered from its SVG at the usual tray sizes.
    static QIcon image(int index);

    // `onDesktop`: a tray host is there, so the entry is shown once the start-up sets its icon.
    explicit TrayIcon(bool onDesktop);
    ~TrayIcon() override;

    // The menu's handlers and the mouse messages go to this Station's start-up.
    void attach(Station& station);

    void setIcon(int index) override;
    int icon() const override { return m_icon; }
    void setToolTip(const QString& tip) override;
    QString toolTip() const override { return m_tip; }
    void setMenuCaption(const QString& item, const QString& caption) override;
    QString menuCaption(const QString& item) const override;
    void remove() override;

    QMenu& menu() { return m_menu; }
    QAction* action(const QString& item) const;
    // The entry on the desktop; null without a tray host.
    QSystemTrayIcon* entry() const { return m_entry.get(); }

Q_SIGNALS:
    // The image or the tool tip changed.
    void changed();

private:
    QMenu m_menu;
    std::unique_ptr<QSystemTrayIcon> m_entry;
    QList<QIcon> m_images;  // rendered once: the icon follows every port event
    Station* m_st = nullptr;
    int m_icon = 0;
    QString m_tip;
    bool m_removed = false;
};

}  // namespace nelk
