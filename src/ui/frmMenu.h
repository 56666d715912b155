#pragma once

#include <QWidget>

class QLabel;

namespace nelk {

class TrayIcon;

// Where no tray host is, the program's window: the tray's state (its image and tool tip) and
// the items of its menu as buttons, so everything the tray offers stays within reach. Closing
// it only minimises it: "Выход" ends the program.
class frmMenu final : public QWidget {
    Q_OBJECT
public:
    explicit frmMenu(TrayIcon& tray);

    void showWindow();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void showState();

    TrayIcon& m_tray;
    QLabel* m_image;
    QLabel* m_state;
};

}  // namespace nelk
