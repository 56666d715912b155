#include "ui/frmProperties.h"

#include "automation/RodiZudedi.h"
#include "link/PortSettings.h"
#include "link/Station.h"
#include "platform/Dialogs.h"

#include <QApplication>
#include <QBoxLayout>
#include <QButtonGroup>
#include <QComboBox>
#include <QEvent>
#include <QFocusEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTabBar>

namespace nelk {

namespace {

QComboBox* list(QWidget* owner, const char* name, const QStringList& entries)
{
    auto* box = new QComboBox(owner);
    box->setObjectName(QLatin1String(name));
    box->addItems(entries);
    return box;
}

QStringList numbers(int from, int to)
{
    QStringList entries;
    for (int n = from; n <= to; ++n)
        entries << QString::number(n);
    return entries;
}

// Entry value - 1, the first entry for anything the list does not hold.
void selectByNumber(QComboBox* box, int value)
{
    // The lists start at 1 and combo indexes at 0: with sixteen ports, value 3 selects index 2,
    // while 0 or 17 selects index 0.
    box->setCurrentIndex(value >= 1 && value <= box->count() ? value - 1 : 0);
}

const QStringList kParities{QStringLiteral("Even"), QStringLiteral("Odd"), QStringLiteral("None"),
                            QStringLiteral("Mark"), QStringLiteral("Space")};
const QString kPulse = QStringLiteral("Пульсовый");

}  // namespace

frmProperties::frmProperties(Station& station, QWidget* parent) : QDialog(parent), m_st(station)
{
    setObjectName(QStringLiteral("frmProperties"));
    setWindowTitle(QStringLiteral("Настройки соединения"));

    tabSettings = new QTabBar(this);
    tabSettings->setObjectName(QStringLiteral("tabSettings"));
    tabSettings->addTab(QStringLiteral("Параметры &порта"));
    tabSettings->addTab(QStringLiteral("Параметры с&вязи"));

    // The port panel.
    fraPortSet = new QWidget(this);
    fraPortSet->setObjectName(QStringLiteral("fraPortSet"));
    QStringList ports;
    for (int n = 1; n <= 16; ++n)
        ports << QStringLiteral("Com%1").arg(n);
    cboPort = list(fraPortSet, "cboPort", ports);
    cboSpeed = list(fraPortSet, "cboSpeed",
                    {"110", "300", "600", "1200", "2400", "4800", "9600", "14400", "19200", "28800", "38400", "56000",
                     "57600", "115200", "128000", "256000"});
    auto* top = new QFormLayout;
    top->addRow(QStringLiteral(" По&рт"), cboPort);
    top->addRow(QStringLiteral("&Скорость"), cboSpeed);

    auto* frame = new QGroupBox(QStringLiteral("Параметры"), fraPortSet);
    cboDataBits = list(frame, "cboDataBits", numbers(4, 8));
    cboParity = list(frame, "cboParity", kParities);
    cboStopBits = list(frame, "cboStopBits", {"1", "1.5", "2"});
    auto* frameForm = new QFormLayout(frame);
    frameForm->addRow(QStringLiteral("&Биты данных"), cboDataBits);
    frameForm->addRow(QStringLiteral("&Четность"), cboParity);
    frameForm->addRow(QStringLiteral("С&топовые биты"), cboStopBits);

    auto* flow = new QGroupBox(QStringLiteral("Управление потоком"), fraPortSet);
    optFlow = new QButtonGroup(this);
    optFlow->setObjectName(QStringLiteral("optFlow"));
    auto* flowColumn = new QVBoxLayout(flow);
    const QStringList flows{QStringLiteral("None"), QStringLiteral("Xon/Xoff"), QStringLiteral("RTS"),
                            QStringLiteral("Xon/RTS")};
    for (int i = 0; i < flows.size(); ++i) {
        auto* option = new QRadioButton(flows[i], flow);
        option->setObjectName(QStringLiteral("optFlow%1").arg(i));
        optFlow->addButton(option, i);
        flowColumn->addWidget(option);
    }
    connect(optFlow, &QButtonGroup::idClicked, this, [this](int index) { m_handshaking = index; });

    auto* portColumn = new QVBoxLayout(fraPortSet);
    portColumn->setContentsMargins(0, 0, 0, 0);
    portColumn->addLayout(top);
    auto* frames = new QHBoxLayout;
    frames->addWidget(frame);
    frames->addWidget(flow);
    portColumn->addLayout(frames);

    // The modem panel.
    fraCommSet = new QGroupBox(QStringLiteral("Параметры подключения"), this);
    fraCommSet->setObjectName(QStringLiteral("fraCommSet"));
    cboPulseTone = list(fraCommSet, "cboPulseTone", {QStringLiteral("Тоновый"), kPulse});
    cboCountTryOut = list(fraCommSet, "cboCountTryOut", numbers(1, 10));
    txtCarrierDetectTimeout = new QLineEdit(QStringLiteral("60"), fraCommSet);
    txtCarrierDetectTimeout->setObjectName(QStringLiteral("txtCarrierDetectTimeout"));
    txtCarrierDetectTimeout->setAlignment(Qt::AlignRight);
    txtCarrierDetectTimeout->installEventFilter(this);
    cboCountInDial = list(fraCommSet, "cboCountInDial", numbers(1, 10));
    // The modem's speaker volume, sent as the number after "ATL": 0 (quietest) to 3.
    Slider1 = new QSlider(Qt::Horizontal, fraCommSet);
    Slider1->setObjectName(QStringLiteral("Slider1"));
    Slider1->setRange(0, 3);
    Slider1->setPageStep(1);
    Slider1->setTickPosition(QSlider::TicksBelow);
    auto* commForm = new QFormLayout(fraCommSet);
    commForm->addRow(QStringLiteral("&Набор"), cboPulseTone);
    commForm->addRow(QStringLiteral("&Количество попыток дозвона"), cboCountTryOut);
    commForm->addRow(QStringLiteral("Время о&жидания несущей (сек)"), txtCarrierDetectTimeout);
    commForm->addRow(QStringLiteral("Количество з&вонков до поднятия трубки"), cboCountInDial);
    commForm->addRow(QStringLiteral("&Громкость динамика"), Slider1);

    // The operator's moves reach the record at once; showing a value does not count.
    connect(Slider1, &QSlider::actionTriggered, this,
            [this] { m_st.CurrentCommProps.SpeakerVolLevel = qint16(Slider1->sliderPosition()); });
    // One stack for both panels: the dialog keeps the size of the larger when the tab changes.
    auto* panels = new QStackedWidget(this);
    panels->addWidget(fraPortSet);
    panels->addWidget(fraCommSet);
    connect(tabSettings, &QTabBar::currentChanged, panels, &QStackedWidget::setCurrentIndex);

    auto* cmdOK = new QPushButton(QStringLiteral("OK"), this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdOK->setDefault(true);
    cmdCancel = new QPushButton(QStringLiteral("&Отмена"), this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
    connect(cmdOK, &QPushButton::clicked, this, &frmProperties::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cmdOK);
    buttons->addWidget(cmdCancel);
    auto* column = new QVBoxLayout(this);
    column->addWidget(tabSettings);
    column->addWidget(panels);
    column->addStretch();
    column->addLayout(buttons);
}

frmProperties::~frmProperties()
{
    // Covers a dialog destroyed without passing through done(); after done() the flag is set and
    // nothing is restored twice.
    if (!m_restored)
        m_st.rodi().setEnabledMessages(m_savedMessages);
}

bool frmProperties::load()
{
    RodiZudedi& rodi = m_st.rodi();
    // The setting must be saved before it is forced on, or the forced value would be the one
    // restored later.
    m_savedMessages = rodi.EnabledMessages();
    m_restored = false;
    rodi.setEnabledMessages(true);
    if (!m_st.portSettings().ReadCommProps(m_st.CurrentCommProps, false)) {
        // Going through done() puts the message setting back at once, without waiting for the
        // destructor.
        done(Rejected);
        return false;
    }
    showProps(m_st.CurrentCommProps);
    return true;
}

void frmProperties::showProps(const CommProps& p)
{
    selectByNumber(cboPort, p.Port);
    // A text the list lacks gives index -1, which leaves the box with nothing selected. Data bits
    // and stop bits behave the same way.
    cboSpeed->setCurrentIndex(cboSpeed->findText(p.Speed));
    cboDataBits->setCurrentIndex(cboDataBits->findText(QString::number(p.DataBits)));
    cboStopBits->setCurrentIndex(cboStopBits->findText(p.StopBits));
    // A number outside 0 to 3 has no button; the choice and m_handshaking then stay as they were.
    if (QAbstractButton* option = optFlow->button(p.Handshaking)) {
        option->setChecked(true);
        m_handshaking = p.Handshaking;
    }
    // By its letter, in either case: this dialog saves it upper-cased.
    const QString letter = p.Parity.left(1).toLower();
    // Stays -1, no selection, for an empty or unknown letter. For example "E" becomes "e", matches
    // "Even" and gives index 0.
    int parity = -1;
    for (int i = 0; i < kParities.size(); ++i)
        if (!letter.isEmpty() && kParities[i].startsWith(letter, Qt::CaseInsensitive))
            parity = i;
    cboParity->setCurrentIndex(parity);
    // Only an exact "T" shows as tone; any other text shows as pulse.
    cboPulseTone->setCurrentIndex(p.Dialling == QLatin1String("T") ? 0 : 1);
    selectByNumber(cboCountTryOut, p.CountTryOut);
    selectByNumber(cboCountInDial, p.CountInDial);
    txtCarrierDetectTimeout->setText(QString::number(p.CarrierDetectTimeout));
    Slider1->setValue(p.SpeakerVolLevel);
}

// An empty field is turned into "0" and passes. The text must fit a 16-bit signed number, so "60"
// passes, while "abc" and "40000" are refused.
bool frmProperties::checkTimeout()
{
    if (txtCarrierDetectTimeout->text().trimmed().isEmpty())
        txtCarrierDetectTimeout->setText(QStringLiteral("0"));
    bool ok = false;
    txtCarrierDetectTimeout->text().trimmed().toShort(&ok);
    if (ok)
        return true;
    // The field takes the focus before the box opens, so the operator is back in it when the box
    // closes.
    txtCarrierDetectTimeout->setFocus();
    m_st.dialogs().messageBox(QStringLiteral("Вводите численное значение!"), Dialogs::Critical | Dialogs::SystemModal,
                              QString());
    return false;
}

bool frmProperties::eventFilter(QObject* watched, QEvent* event)
{
    // Leaving the field counts, not the window losing the focus (to the message box, say).
    if (watched == txtCarrierDetectTimeout && event->type() == QEvent::FocusOut && !m_restored && !m_checking) {
        const Qt::FocusReason why = static_cast<QFocusEvent*>(event)->reason();
        // Leaving for Cancel is leaving the dialog: nothing of the field is kept to check.
        const bool toCancel = QApplication::focusWidget() == cmdCancel;
        if (why != Qt::ActiveWindowFocusReason && why != Qt::PopupFocusReason && !toCancel) {
            m_checking = true;
            checkTimeout();
            m_checking = false;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void frmProperties::cmdOK_Click()
{
    // A number is what the field must hold, whichever way the operator got here.
    if (!checkTimeout())
        return;
    CommProps p;
    p.Port = qint16(cboPort->currentIndex() + 1);
    p.Speed = cboSpeed->currentText().trimmed();
    p.Parity = cboParity->currentText().left(1).toUpper();
    p.DataBits = cboDataBits->currentText().trimmed().toShort();
    p.StopBits = cboStopBits->currentText().trimmed();
    p.Handshaking = qint16(m_handshaking);
    p.Dialling = cboPulseTone->currentText() == kPulse ? QStringLiteral("P") : QStringLiteral("T");
    p.CountTryOut = qint16(cboCountTryOut->currentIndex() + 1);
    p.CountInDial = qint16(cboCountInDial->currentIndex() + 1);
    // checkTimeout has just accepted this text, so the conversion cannot fail here.
    p.CarrierDetectTimeout = txtCarrierDetectTimeout->text().trimmed().toShort();
    p.SpeakerVolLevel = qint16(Slider1->value());
    PortSettings& settings = m_st.portSettings();
    // The port gets the settings before they are saved, so values it refuses are not saved from
    // here. On a refusal the Station's record is read again, but the controls keep the operator's
    // entries for another try.
    if (!settings.ApplyCommProps(p)) {
        settings.ReadCommProps(m_st.CurrentCommProps, false);
        return;
    }
    if (!settings.SaveCommProps(p))
        return;
    // Adopted only after both steps succeeded; a failed save leaves the record alone and the
    // dialog open.
    m_st.CurrentCommProps = p;
    accept();
}

// accept() and reject() both end up here, so OK, Cancel and Escape restore the message setting
// alike. The flag is set before the dialog closes, which also keeps the focus filter from checking
// the timeout on the way out.
void frmProperties::done(int result)
{
    if (!m_restored) {
        m_restored = true;
        m_st.rodi().setEnabledMessages(m_savedMessages);
    }
    QDialog::done(result);
}

}  // namespace nelk
