#include "automation/RodiZudedi.h"
#include "link/PortEvents.h"
#include "link/SettingsFile.h"
#include "station/Startup.h"
#include "ui/TrayIcon.h"
#include "ui/UiStation.h"
#include "ui/frmProperties.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTabBar>
#include <QTest>
#include <QTimer>

using namespace nelk;
using nelk::test::UiStation;

namespace {

const QString kNelk = QStringLiteral("NELK");
const QString kProperties = QStringLiteral("Properties");

// A station with an enabled port, messages off and known modem values. The four numbers 3, 2, 45
// and 1 all differ, so a control that shows the wrong setting is noticed.
struct Fixture : UiStation {
    Fixture()
    {
        st().portEvents().setEnabled(true);
        st().rodi().setEnabledMessages(false);
        setModem(QStringLiteral("T"), 3, 2, 45, 1);
    }
    // Writes the values as text straight into the settings, past the dialog's own lists, so a test
    // can also store a value that no list offers, such as 12 tries.
    void setModem(const QString& dialling, int tries, int rings, int timeout, int volume)
    {
        SettingsFile& ini = st().settings();
        ini.WriteSetting(kNelk, kProperties, QStringLiteral("Dialling"), dialling);
        ini.WriteSetting(kNelk, kProperties, QStringLiteral("CountTryOut"), QString::number(tries));
        ini.WriteSetting(kNelk, kProperties, QStringLiteral("CountInDial"), QString::number(rings));
        ini.WriteSetting(kNelk, kProperties, QStringLiteral("CarrierDetectTimeout"), QString::number(timeout));
        ini.WriteSetting(kNelk, kProperties, QStringLiteral("SpeakerVolLevel"), QString::number(volume));
    }
    QString ini(const char* key) { return st().settings().ReadSetting(kNelk, kProperties, QLatin1String(key)); }
    // Finds a control by type and object name. A missing one aborts the whole run through qFatal,
    // so callers use the result without a null check.
    template <typename W>
    W* control(frmProperties& dialog, const char* name)
    {
        W* w = dialog.findChild<W*>(QLatin1String(name));
        if (!w)
            qFatal("no control %s", name);
        return w;
    }
    QString shown(frmProperties& dialog, const char* list) { return control<QComboBox>(dialog, list)->currentText(); }
};

}  // namespace

class TestProperties : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void listsHoldTheirEntries()
    {
        Fixture f;
        frmProperties dialog(f.st());
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Настройки соединения"));
        auto entries = [&](const char* name) {
            QStringList items;
            auto* box = f.control<QComboBox>(dialog, name);
            for (int i = 0; i < box->count(); ++i)
                items << box->itemText(i);
            return items;
        };
        QCOMPARE(entries("cboPort").size(), 16);
        QCOMPARE(entries("cboPort").first(), QStringLiteral("Com1"));
        QCOMPARE(entries("cboPort").last(), QStringLiteral("Com16"));
        QCOMPARE(entries("cboSpeed"),
                 (QStringList{"110", "300", "600", "1200", "2400", "4800", "9600", "14400", "19200", "28800", "38400",
                              "56000", "57600", "115200", "128000", "256000"}));
        QCOMPARE(entries("cboDataBits"), (QStringList{"4", "5", "6", "7", "8"}));
        QCOMPARE(entries("cboParity"), (QStringList{"Even", "Odd", "None", "Mark", "Space"}));
        QCOMPARE(entries("cboStopBits"), (QStringList{"1", "1.5", "2"}));
        QCOMPARE(entries("cboPulseTone"), (QStringList{"Тоновый", "Пульсовый"}));
        QCOMPARE(entries("cboCountTryOut"), (QStringList{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
        QCOMPARE(entries("cboCountInDial"), entries("cboCountTryOut"));
        QStringList flows;
        for (QAbstractButton* b : f.control<QButtonGroup>(dialog, "optFlow")->buttons())
            flows << b->text();
        QCOMPARE(flows, (QStringList{"None", "Xon/Xoff", "RTS", "Xon/RTS"}));
    }

    void openingShowsTheSettingsInUse_data()
    {
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("settings");
        QTest::addColumn<int>("handshaking");
        QTest::addColumn<QString>("dialling");
        QTest::addColumn<QStringList>("shown");  // port, speed, data bits, parity, stop bits, dialling
        QTest::newRow("odd parity, tone")
            << 3 << "19200,o,7,2" << 2 << "T" << QStringList{"Com3", "19200", "7", "Odd", "2", "Тоновый"};
        QTest::newRow("mark parity, pulse")
            << 1 << "2400,m,8,1.5" << 0 << "P" << QStringList{"Com1", "2400", "8", "Mark", "1.5", "Пульсовый"};
        QTest::newRow("unknown letters") << 16 << "9600,x,8,1" << 3 << "X"
                                         << QStringList{"Com16", "9600", "8", "", "1", "Пульсовый"};
        QTest::newRow("even, upper case as saved")
            << 2 << "115200,E,8,1" << 1 << "T" << QStringList{"Com2", "115200", "8", "Even", "1", "Тоновый"};
    }
    void openingShowsTheSettingsInUse()
    {
        QFETCH(int, port);
        QFETCH(QString, settings);
        QFETCH(int, handshaking);
        QFETCH(QString, dialling);
        QFETCH(QStringList, shown);
        Fixture f;
        f.serial->setPortOpen(false);
        f.serial->setCommPort(qint16(port));
        f.serial->setPortOpen(true);
        f.serial->setSettings(settings);
        f.serial->setHandshaking(handshaking);
        f.setModem(dialling, 12, 2, 45, 2);
        frmProperties dialog(f.st());
        QVERIFY(dialog.load());
        QCOMPARE((QStringList{f.shown(dialog, "cboPort"), f.shown(dialog, "cboSpeed"), f.shown(dialog, "cboDataBits"),
                              f.shown(dialog, "cboParity"), f.shown(dialog, "cboStopBits"),
                              f.shown(dialog, "cboPulseTone")}),
                 shown);
        QVERIFY(f.control<QRadioButton>(dialog, QStringLiteral("optFlow%1").arg(handshaking).toLatin1())->isChecked());
        // 12 tries is no entry of the list: the first one shows.
        QCOMPARE(f.shown(dialog, "cboCountTryOut"), QStringLiteral("1"));
        QCOMPARE(f.shown(dialog, "cboCountInDial"), QStringLiteral("2"));
        QCOMPARE(f.control<QLineEdit>(dialog, "txtCarrierDetectTimeout")->text(), QStringLiteral("45"));
        QCOMPARE(f.control<QSlider>(dialog, "Slider1")->value(), 2);
    }

    // Goes through both ways out on one fixture. The first round has to put the messages back to
    // off, as that is the state the second dialog finds and has to return to.
    void messagesForcedOnWhileOpen()
    {
        Fixture f;
        for (bool ok : {false, true}) {
            frmProperties dialog(f.st());
            QVERIFY(dialog.load());
            QVERIFY(f.st().rodi().EnabledMessages());
            if (ok)
                dialog.cmdOK_Click();
            else
                dialog.reject();
            QCOMPARE(dialog.result(), ok ? int(QDialog::Accepted) : int(QDialog::Rejected));
            QVERIFY(!f.st().rodi().EnabledMessages());
        }
    }

    // Cancelling drops edits made in the controls, with two exceptions: load() has already
    // refreshed the modem fields of the record from the settings, and a speaker step goes into the
    // record at once.
    void cancelKeepsTheRecordButTheModemFieldsAndTheSpeaker()
    {
        Fixture f;
        f.serial->setSettings(QStringLiteral("9600,n,8,1"));
        // A reference to the station's live record. 9 tries and volume 0 differ from the stored 3
        // and 1, so a reload by load() can be seen.
        CommProps& props = f.st().CurrentCommProps;
        props.CountTryOut = 9;
        props.SpeakerVolLevel = 0;
        frmProperties dialog(f.st());
        QVERIFY(dialog.load());
        QCOMPARE(props.CountTryOut, qint16(3));  // reloaded from the file
        f.control<QComboBox>(dialog, "cboSpeed")->setCurrentText(QStringLiteral("300"));
        f.control<QComboBox>(dialog, "cboCountInDial")->setCurrentIndex(7);
        QSlider* slider = f.control<QSlider>(dialog, "Slider1");
        // triggerAction moves the slider as a user's key press would. Two single steps take it
        // from the stored 1 to 3.
        slider->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        slider->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        QCOMPARE(props.SpeakerVolLevel, qint16(3));  // from 1, at once
        // Copied just before cancelling, so an extra entry afterwards would show that cancel had
        // touched the port settings.
        const QStringList applied = f.serial->settingsApplied;
        dialog.reject();
        QCOMPARE(props.Speed, QStringLiteral("9600"));
        // Index 7 was chosen in the list, which is the entry 8, but the record and the settings
        // both stay at 2.
        QCOMPARE(props.CountInDial, qint16(2));
        QCOMPARE(f.serial->settingsApplied, applied);
        QCOMPARE(f.ini("CountInDial"), QStringLiteral("2"));
    }

    // Changes controls on both panels and then checks that one click on OK reaches the port, the
    // modem, the station's record and the settings.
    void okAppliesSavesAndAdopts()
    {
        Fixture f;
        frmProperties dialog(f.st());
        // Shown first, because the test later takes the hidden window as the sign that OK closed
        // it.
        dialog.show();
        QVERIFY(dialog.load());
        f.control<QComboBox>(dialog, "cboSpeed")->setCurrentText(QStringLiteral("19200"));
        f.control<QComboBox>(dialog, "cboParity")->setCurrentText(QStringLiteral("Even"));
        f.control<QComboBox>(dialog, "cboDataBits")->setCurrentText(QStringLiteral("7"));
        f.control<QComboBox>(dialog, "cboStopBits")->setCurrentText(QStringLiteral("2"));
        f.control<QRadioButton>(dialog, "optFlow1")->click();
        // Index 1 is the pulse entry, expected below as the letter P.
        f.control<QComboBox>(dialog, "cboPulseTone")->setCurrentIndex(1);
        // Indexes count from 0 and the entries from 1, so index 4 means 5 tries and index 0 on the
        // next line means 1 ring.
        f.control<QComboBox>(dialog, "cboCountTryOut")->setCurrentIndex(4);
        f.control<QComboBox>(dialog, "cboCountInDial")->setCurrentIndex(0);
        f.control<QLineEdit>(dialog, "txtCarrierDetectTimeout")->setText(QStringLiteral("90"));
        f.control<QSlider>(dialog, "Slider1")->setValue(3);
        // Throws away the bytes written up to here, including those a slider move may cause, so
        // the ATL3 found below comes from OK.
        f.serial->takeWritten();
        f.control<QPushButton>(dialog, "cmdOK")->click();
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // Compared in lower case, since the case of the parity letter does not matter to this
        // check; the record itself is expected to hold an upper-case E.
        QCOMPARE(f.serial->settings().toLower(), QStringLiteral("19200,e,7,2"));
        QCOMPARE(f.serial->handshaking(), 1);
        QVERIFY2(f.serial->takeWritten().contains("ATL3"), "the speaker level goes to the modem");
        const CommProps& p = f.st().CurrentCommProps;
        QCOMPARE(p.Parity, QStringLiteral("E"));
        QCOMPARE(p.Dialling, QStringLiteral("P"));
        QCOMPARE(p.CountTryOut, qint16(5));
        QCOMPARE(p.CountInDial, qint16(1));
        QCOMPARE(p.CarrierDetectTimeout, qint16(90));
        QCOMPARE(f.ini("Dialling"), QStringLiteral("P"));
        QCOMPARE(f.ini("CountTryOut"), QStringLiteral("5"));
        QCOMPARE(f.ini("CarrierDetectTimeout"), QStringLiteral("90"));
        QCOMPARE(f.ini("Settings").toLower(), QStringLiteral("19200,e,7,2"));
    }

    void missingPortKeepsTheDialogOpen()
    {
        Fixture f;
        f.serial->refusedPorts = {7};
        frmProperties dialog(f.st());
        dialog.show();
        QVERIFY(dialog.load());
        f.control<QComboBox>(dialog, "cboPort")->setCurrentIndex(6);
        f.dialogs->shown.clear();
        f.control<QPushButton>(dialog, "cmdOK")->click();
        QVERIFY(dialog.isVisible());
        QCOMPARE(f.serial->commPort(), qint16(1));
        QCOMPARE(f.st().CurrentCommProps.Port, qint16(1));
        QCOMPARE(f.dialogs->messageTexts().size(), 1);
        QVERIFY(f.dialogs->messageTexts().front().startsWith(
            QStringLiteral("Ошибка изменения номера порта: неверный номер порта")));
        QVERIFY(f.ini("CommPort").isEmpty());
        dialog.reject();
    }

    // The field is checked when it loses the focus, so the test moves the focus away instead of
    // only setting texts.
    void timeoutField()
    {
        Fixture f;
        frmProperties dialog(f.st());
        dialog.show();
        QVERIFY(dialog.load());
        // Focus changes are delivered only in an active window, so the dialog has to be active
        // before the first setFocus.
        QApplication::setActiveWindow(&dialog);
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        QLineEdit* field = f.control<QLineEdit>(dialog, "txtCarrierDetectTimeout");
        QCOMPARE(field->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
        // Leaving a text that is no number keeps the focus there and says why.
        field->setFocus();
        field->setText(QStringLiteral("abc"));
        f.control<QComboBox>(dialog, "cboCountInDial")->setFocus(Qt::TabFocusReason);
        QCOMPARE(f.dialogs->messageTexts(), QStringList{QStringLiteral("Вводите численное значение!")});
        QCOMPARE(f.dialogs->shown.back().style, int(Dialogs::Critical | Dialogs::SystemModal));
        QVERIFY(field->hasFocus());
        // click() does not move the focus, so OK itself has to refuse the text that is still in
        // the field.
        f.control<QPushButton>(dialog, "cmdOK")->click();
        QVERIFY(dialog.isVisible());
        // An emptied field becomes "0" and is accepted.
        field->clear();
        f.control<QComboBox>(dialog, "cboCountInDial")->setFocus(Qt::TabFocusReason);
        QCOMPARE(field->text(), QStringLiteral("0"));
        f.control<QPushButton>(dialog, "cmdOK")->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(f.st().CurrentCommProps.CarrierDetectTimeout, qint16(0));
        QCOMPARE(f.ini("CarrierDetectTimeout"), QStringLiteral("0"));
    }

    // The two frames take turns: each step checks that one is visible and the other hidden,
    // starting on the port frame and ending there again.
    void tabsSwitchThePanels()
    {
        Fixture f;
        frmProperties dialog(f.st());
        dialog.show();
        QVERIFY(dialog.load());
        auto* port = dialog.findChild<QWidget*>(QStringLiteral("fraPortSet"));
        auto* comm = dialog.findChild<QWidget*>(QStringLiteral("fraCommSet"));
        QVERIFY(port->isVisible() && !comm->isVisible());
        f.control<QTabBar>(dialog, "tabSettings")->setCurrentIndex(1);
        QVERIFY(!port->isVisible() && comm->isVisible());
        f.control<QTabBar>(dialog, "tabSettings")->setCurrentIndex(0);
        QVERIFY(port->isVisible() && !comm->isVisible());
    }

    // "96" has no commas and so no parity, data bits or stop bits to read. load() then returns
    // false, tells the user, and leaves the messages off as it found them.
    void unreadablePortSettingsCloseTheDialog()
    {
        Fixture f;
        f.serial->setSettings(QStringLiteral("96"));
        frmProperties dialog(f.st());
        QVERIFY(!dialog.load());
        QVERIFY(!f.st().rodi().EnabledMessages());
        // value(0) gives an empty string when no message was shown, so the check fails instead of
        // reading past the end.
        QVERIFY(f.dialogs->messageTexts().value(0).startsWith(QStringLiteral("Ошибка чтения свойств связи")));
    }

    // mSettings() does not return while the modal dialog is open, so the timer that looks for the
    // dialog and closes it has to be running before the call.
    void trayItemOpensItModal()
    {
        Fixture f;
        bool seen = false;
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, [&] {
            if (auto* d = qobject_cast<frmProperties*>(QApplication::activeModalWidget())) {
                // Noted before reject(), which hides the dialog.
                seen = d->isVisible() && d->isModal();
                d->reject();
            }
        });
        poll.start(0);
        f.st().startup().mSettings();
        QVERIFY(seen);
    }
};

QTEST_MAIN(TestProperties)
#include "test_properties.moc"
