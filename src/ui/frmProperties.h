#pragma once

#include "link/CommProps.h"

#include <QDialog>

class QButtonGroup;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSlider;
class QTabBar;
class QWidget;

namespace nelk {

class Station;

// The connection settings dialog: the port and modem settings in use, changed by the
// operator, applied to the port, saved and made current on OK. Message boxes are forced on
// while it is open.
class frmProperties final : public QDialog {
    Q_OBJECT
public:
    explicit frmProperties(Station& station, QWidget* parent = nullptr);
    ~frmProperties() override;

    // The opening: reads the live port's settings and shows them. False when they cannot be
    // read: the dialog is closed then and must not be shown.
    bool load();

    void done(int result) override;

    // The OK button: apply, save, adopt and close, or stay open on a failure.
    void cmdOK_Click();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showProps(const CommProps& props);
    // The timeout field's check; false (focus kept, message shown) for a text that is no number.
    bool checkTimeout();

    Station& m_st;
    bool m_savedMessages = true;
    bool m_restored = true;
    bool m_checking = false;
    int m_handshaking = 0;

    QTabBar* tabSettings;
    QWidget* fraPortSet;
    QWidget* fraCommSet;
    QComboBox* cboPort;
    QComboBox* cboSpeed;
    QComboBox* cboDataBits;
    QComboBox* cboParity;
    QComboBox* cboStopBits;
    QButtonGroup* optFlow;
    QComboBox* cboPulseTone;
    QComboBox* cboCountTryOut;
    QLineEdit* txtCarrierDetectTimeout;
    QComboBox* cboCountInDial;
    QSlider* Slider1;
    QPushButton* cmdCancel;
};

}  // namespace nelk
