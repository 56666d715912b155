#include "ui/frmTerminal.h"

#include "automation/RodiZudedi.h"
#include "link/LinkMode.h"
#include "link/PortEvents.h"
#include "link/Station.h"
#include "link/clsTimer.h"
#include "platform/CodePage.h"
#include "platform/Dialogs.h"
#include "platform/EntryGuard.h"
#include "platform/RunTimeError.h"
#include "protocol/ClientExchange.h"
#include "protocol/LineLayer.h"
#include "store/CaseInsensitivePath.h"
#include "store/Connection.h"
#include "store/User.h"
#include "store/UserData.h"
#include "store/Users.h"
#include "ui/Mnemonics.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>

namespace nelk {

namespace {

constexpr char kCr = 13;
constexpr char kLf = 10;
constexpr char kEsc = 27;
constexpr char kBs = 8;
constexpr char kSi = 15;

// Doubles as state: Command3_Click compares the button's text with it to choose between calling
// and stopping, so it has to equal the caption of Command3 in kButtons.
const QString kCall = QStringLiteral("Звонить");

// The constructor builds the buttons from these rows and unload() puts them back to the same
// values, so a change here takes effect in both.
struct Design {
    const char* name;
    const char* caption;
    bool visible;
};

// The buttons in their order on the window, with their design-time state.
const Design kButtons[] = {
    {"Command3", "Звонить", true},        {"Command4", "Обмен", false},    {"Command2", "Отправить файл", false},
    {"Command5", "Получить файл", false}, {"Command6", "CallBack", false}, {"Command1", "Закрыть", true},
};

// Keeps the low 24 bits and pads to six hex digits, so 0x40 becomes "#000040"; without the padding
// it would not be a valid six-digit colour.
QString colorName(quint32 rgb)
{
    return QStringLiteral("#%1").arg(rgb & 0xFFFFFF, 6, 16, QLatin1Char('0'));
}

}  // namespace

frmTerminal::frmTerminal()
{
    setObjectName(QStringLiteral("frmTerminal"));
    setWindowTitle(QStringLiteral("Терминал"));
    resize(620, 430);

    txtTerm = new QPlainTextEdit(this);
    txtTerm->setObjectName(QStringLiteral("txtTerm"));
    txtTerm->setLineWrapMode(QPlainTextEdit::NoWrap);
    txtTerm->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtTerm->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setBold(true);
    font.setPointSizeF(9.75);
    txtTerm->setFont(font);
    txtTerm->installEventFilter(this);
    setColors(0xC0C0C0, 0x400040);

    auto* label = new QLabel(QStringLiteral("&Пользователь"), this);
    label->setObjectName(QStringLiteral("Label1"));
    Combo1 = new QComboBox(this);
    Combo1->setObjectName(QStringLiteral("Combo1"));
    Combo1->setEditable(true);
    Combo1->setInsertPolicy(QComboBox::NoInsert);
    Combo1->setMinimumContentsLength(16);
    label->setBuddy(Combo1);

    Picture2 = new QFrame(this);
    Picture2->setObjectName(QStringLiteral("Picture2"));
    Picture2->setFrameShape(QFrame::StyledPanel);
    Check1 = new QCheckBox(withMnemonic(QStringLiteral("Автообмен")), Picture2);
    Check2 = new QCheckBox(withMnemonic(QStringLiteral("Отправить")), Picture2);
    Check3 = new QCheckBox(withMnemonic(QStringLiteral("Получить")), Picture2);
    auto* checks = new QHBoxLayout(Picture2);
    for (QCheckBox* box : {Check1, Check2, Check3}) {
        box->setObjectName(box == Check1   ? QStringLiteral("Check1")
                           : box == Check2 ? QStringLiteral("Check2")
                                           : QStringLiteral("Check3"));
        checks->addWidget(box);
        m_controls.insert(box->objectName(), box);
    }
    m_controls.insert(QStringLiteral("Picture2"), Picture2);

    auto* userRow = new QHBoxLayout;
    userRow->addWidget(label);
    userRow->addWidget(Combo1, 1);
    userRow->addWidget(Picture2);

    auto* buttonRow = new QHBoxLayout;
    for (const Design& d : kButtons) {
        auto* button = new QPushButton(withMnemonic(QString::fromUtf8(d.caption)), this);
        button->setObjectName(QLatin1String(d.name));
        button->setVisible(d.visible);
        m_controls.insert(button->objectName(), button);
        if (QLatin1String(d.name) == QLatin1String("Command1"))
            buttonRow->addStretch();
        buttonRow->addWidget(button);
    }

    auto* column = new QVBoxLayout(this);
    column->addLayout(userRow);
    column->addWidget(txtTerm, 1);
    column->addLayout(buttonRow);

    auto onClick = [this](const char* name, void (frmTerminal::*action)()) {
        connect(static_cast<QPushButton*>(m_controls.value(QLatin1String(name))), &QPushButton::clicked, this,
                [this, action] { (this->*action)(); });
    };
    onClick("Command1", &frmTerminal::Command1_Click);
    onClick("Command2", &frmTerminal::Command2_Click);
    onClick("Command3", &frmTerminal::Command3_Click);
    onClick("Command4", &frmTerminal::Command4_Click);
    onClick("Command5", &frmTerminal::Command5_Click);
    onClick("Command6", &frmTerminal::Command6_Click);

    connect(Check1, &QCheckBox::clicked, this, [this](bool on) {
        guarded("Check1", [&] {
            m_st->proto.AutoExchange = on;
            Check2->setVisible(on);
            Check3->setVisible(on);
        });
    });
    connect(Check2, &QCheckBox::clicked, this, [this](bool on) {
        guarded("Check2", [&] {
            if (auto user = currentUser())
                user->SendFlag = on;
        });
    });
    connect(Check3, &QCheckBox::clicked, this, [this](bool on) {
        guarded("Check3", [&] {
            if (auto user = currentUser())
                user->ReceiveFlag = on;
        });
    });
    // Typing a name by hand shows the current user's flags.
    connect(Combo1, &QComboBox::editTextChanged, this, [this] {
        guarded("Combo1", [&] {
            if (auto user = currentUser()) {
                Check2->setChecked(user->SendFlag);
                Check3->setChecked(user->ReceiveFlag);
            }
        });
    });
}

frmTerminal::~frmTerminal() = default;

void frmTerminal::attach(Station& station)
{
    m_st = &station;
}

void frmTerminal::showWindow()
{
    show();
    raise();
    activateWindow();
    // Called directly as well, because a window that is already active gets no activation change
    // and its list would stay old.
    Form_Activate();
}

void frmTerminal::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        Form_Activate();
    QWidget::changeEvent(event);
}

void frmTerminal::Form_Activate()
{
    guarded("Form_Activate", [this] {
        const QSignalBlocker quiet(Combo1);
        Combo1->clear();
        const auto current = currentUser();
        int selected = 0;
        for (const auto& user : m_st->userData().Users()->list()) {
            if (current && user.get() == current.get())
                selected = Combo1->count();
            Combo1->addItem(user->UserName(), int(user->ID()));
        }
        Combo1->setCurrentIndex(Combo1->count() ? selected : -1);
        // Nobody current yet (a first start): the user the list shows becomes current, so the
        // window is refreshed as after any change of user, with "Закрыть" and the check boxes.
        if (!current && Combo1->count() > 0)
            m_st->userData().AssignCurrentUser(qint16(Combo1->itemData(0).toInt()), QString(), true);
        m_st->portEvents().RefreshTerminalButtons();
        m_st->portEvents().SetTrayIcon(0);
    });
}

// ---------------------------------------------------------------------------------------------
// The view

QString frmTerminal::text() const
{
    // Callers see lines ending in CR LF while the editor holds bare LF; setText converts the other
    // way, so text() plus an addition can be passed straight back, as appendDial does.
    return txtTerm->toPlainText().replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
}

void frmTerminal::setText(const QString& text)
{
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    shown.remove(QLatin1Char('\r'));
    const QString old = txtTerm->toPlainText();
    QTextCursor cursor(txtTerm->document());
    // Most changes only add to the end: append them instead of laying the whole text out again.
    if (shown.startsWith(old)) {
        QString added = shown.mid(old.size());
        // The modem's echo of the dial line this window printed already is not shown twice.
        if (!m_dialEcho.isEmpty() && !added.isEmpty()) {
            qsizetype same = 0;
            while (same < added.size() && same < m_dialEcho.size() && added[same] == m_dialEcho[same])
                ++same;
            if (same == 0) {
                m_dialEcho.clear();
            } else {
                added.remove(0, same);
                m_dialEcho.remove(0, same);
            }
        }
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(added);
    } else {
        txtTerm->setPlainText(shown);
    }
    txtTerm->moveCursor(QTextCursor::End);
    txtTerm->ensureCursorVisible();
}

void frmTerminal::setColors(quint32 background, quint32 foreground)
{
    // Every port event asks for the colours, and a style sheet set anew restyles and repaints
    // the whole text box: only a change of the link's state may do that.
    const QVariant shownBackground = txtTerm->property("nelkBackground");
    if (shownBackground.isValid() && shownBackground.toUInt() == background
        && txtTerm->property("nelkForeground").toUInt() == foreground)
        return;
    txtTerm->setStyleSheet(QStringLiteral("QPlainTextEdit { background-color: %1; color: %2; }")
                               .arg(colorName(background), colorName(foreground)));
    txtTerm->setProperty("nelkBackground", background);
    txtTerm->setProperty("nelkForeground", foreground);
}

void frmTerminal::setControl(const QString& name, const Control& state)
{
    QWidget* w = m_controls.value(name);
    if (!w)
        return;
    w->setEnabled(state.enabled);
    w->setVisible(state.visible);
    if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        if (!state.caption.isEmpty())
            button->setText(withMnemonic(state.caption));
        if (state.checked >= 0 && qobject_cast<QCheckBox*>(w))
            button->setChecked(state.checked != 0);
    }
}

TerminalView::Control frmTerminal::control(const QString& name) const
{
    Control c;
    QWidget* w = m_controls.value(name);
    if (!w)
        return c;
    // The control's own state: a check box in a disabled frame must not read back as disabled,
    // or writing it back would keep it so once the frame is enabled again.
    c.enabled = !w->testAttribute(Qt::WA_ForceDisabled);
    c.visible = !w->isHidden();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        c.caption = plainCaption(button->text());
        if (qobject_cast<QCheckBox*>(w))
            c.checked = button->isChecked() ? 1 : 0;
    }
    return c;
}

// ---------------------------------------------------------------------------------------------
// Helpers

std::shared_ptr<User> frmTerminal::currentUser() const
{
    return m_st->userData().currentUserPeek();
}

void frmTerminal::guarded(const char* where, const std::function<void()>& action)
{
    guardEntry(action, [&](int number, const QString& description) {
        m_st->dialogs().messageBox(QStringLiteral("%1: (%2) %3").arg(QLatin1String(where)).arg(number).arg(description),
                                   Dialogs::OkOnly, QString());
    });
}

void frmTerminal::writePort(const QByteArray& bytes)
{
    m_st->serial().output(bytes);
}

void frmTerminal::refreshButtons()
{
    m_st->portEvents().RefreshTerminalButtons();
}

// Makes the user named in the combo box current and tells whether that name exists. An unchanged
// user is not assigned again, but an unknown name is still passed to AssignCurrentUser before
// false is returned. Handlers go on to use currentUser() only after a true result. Errors are
// shown here and count as false.
bool frmTerminal::SelectTerminalUser()
{
    try {
        const QString name = Combo1->currentText();
        const auto found = m_st->userData().Users()->GetUserFromName(name);
        const auto current = currentUser();
        if (!current || !found || current->UserName() != found->UserName())
            m_st->userData().AssignCurrentUser(0, name, false);
        return found != nullptr;
    } catch (const RunTimeError& e) {
        m_st->dialogs().messageBox(QStringLiteral("GetCurUser_err: (%1) %2").arg(e.number()).arg(e.description()),
                                   Dialogs::OkOnly, QString());
    } catch (const std::exception& e) {
        m_st->dialogs().messageBox(QStringLiteral("GetCurUser_err: (0) %1").arg(QString::fromLocal8Bit(e.what())),
                                   Dialogs::OkOnly, QString());
    }
    return false;
}

void frmTerminal::appendDial(const User& user)
{
    const QString line = QStringLiteral("ATD") + m_st->CurrentCommProps.Dialling + user.Phone();
    setText(text() + line + QStringLiteral("\r\n"));
    m_dialEcho = line;
}

// ---------------------------------------------------------------------------------------------
// Buttons

void frmTerminal::Command3_Click()
{
    guarded("Command3", [this] {
        QPushButton* button = static_cast<QPushButton*>(m_controls.value(QStringLiteral("Command3")));
        if (plainCaption(button->text()) != kCall) {
            m_st->rodi().StopPort();
        } else if (SelectTerminalUser()) {
            const auto user = currentUser();
            user->Ring(Check2->isChecked(), Check3->isChecked(), false, Check2->isChecked() || Check3->isChecked());
            appendDial(*user);
        }
        refreshButtons();
    });
}

void frmTerminal::Command4_Click()
{
    std::shared_ptr<User> user;
    bool sendFlag = false;
    bool receiveFlag = false;
    try {
        SerialControl& port = m_st->serial();
        RodiZudedi& rodi = m_st->rodi();
        // Taken before the exchange, which may change the line: the choice at the end between
        // command mode and stopping the port depends on how things stood at the start.
        const bool held = port.cdHolding();
        user = currentUser();
        // Thrown into this function's own handler below, so a missing user is reported like any
        // other error.
        if (!user)
            throw RunTimeError(91, QStringLiteral("Object variable or With block variable not set"));
        sendFlag = user->SendFlag;
        receiveFlag = user->ReceiveFlag;
        // With nothing ticked and no held connection there is nothing to exchange or to end; no
        // flag has been changed yet, so nothing needs restoring.
        if (!Check2->isChecked() && !Check3->isChecked() && !held)
            return;
        m_st->proto.AutoExchange = true;
        if (SelectTerminalUser()) {
            const auto chosen = currentUser();
            chosen->SendFlag = Check2->isChecked();
            chosen->ReceiveFlag = Check3->isChecked();
            chosen->ExitFlag = false;
            chosen->StartStep = quint8(StatusTypes::Unknown);
            if (rodi.CheckConnection()) {
                // Receiving comes before sending. Both read the flags copied from the check boxes
                // just above, not those the user had before.
                if (chosen->ReceiveFlag)
                    rodi.ReceiveFiles(true);
                if (chosen->SendFlag)
                    rodi.SendFiles(QVariant(), true);
            }
        }
        // A connection that was already held goes back to command mode; one that was not is ended
        // by stopping the port.
        if (held)
            m_st->lineLayer().SetCommandMode(QString(), true, StatusTypes::CommandMode);
        else
            rodi.StopPort();
    } catch (const RunTimeError& e) {
        m_st->dialogs().messageBox(QStringLiteral("Exhangt error: (%1) %2").arg(e.number()).arg(e.description()),
                                   Dialogs::OkOnly, QString());
    } catch (const std::exception& e) {
        m_st->dialogs().messageBox(QStringLiteral("Exhangt error: (0) %1").arg(QString::fromLocal8Bit(e.what())),
                                   Dialogs::OkOnly, QString());
    }
    // The flags were borrowed for one exchange. They go back to the user who was current at the
    // start, and this also runs after an exception.
    if (user) {
        user->SendFlag = sendFlag;
        user->ReceiveFlag = receiveFlag;
    }
    guarded("Command4", [this] { refreshButtons(); });
}

void frmTerminal::Command2_Click()
{
    // Reports through the automation object instead of a plain box, and swallows a failure of the
    // report itself. Errors that carry no number are passed as 0.
    auto report = [this](int number, const QString& description) {
        try {
            m_st->rodi().OptionalMsgBox(QStringLiteral("%1 (%2)").arg(description).arg(number), QString(),
                                        StatusTypes::Error, 0, description);
        } catch (...) {
            // The report itself failed: nothing is left to tell it with.
        }
    };
    try {
        // The chooser opens in the folder last picked from, else in the current user's folder, or
        // in its OutBox when files are waiting there.
        QString start = m_lastFolder;
        if (start.isEmpty()) {
            if (const auto user = currentUser()) {
                start = user->UserFolderFullPath();
                if (user->FilesToSend() > 0)
                    start += QStringLiteral("/OutBox");
            }
        }
        const QStringList chosen = m_st->dialogs().openFiles(QStringLiteral("Выберите файлы для отправки"), start);
        // Cancelling leaves the remembered folder and the give list untouched.
        if (chosen.isEmpty())
            return;
        // Read after the chooser closes, because the line can change while it is open.
        const bool held = m_st->serial().cdHolding();
        m_lastFolder = QFileInfo(chosen.front()).absolutePath();
        m_st->proto.GiveList = chosen;
        if (!SelectTerminalUser())
            return;
        if (!m_st->rodi().CheckConnection(true, false, false, !held))
            return;
        // When GiveFile reports failure the line is returned to command mode here.
        if (!m_st->clientExchange().GiveFile(false))
            m_st->lineLayer().SetCommandMode(QString(), true, StatusTypes::CommandMode);
    } catch (const RunTimeError& e) {
        report(e.number(), e.description());
    } catch (const std::exception& e) {
        report(0, QString::fromLocal8Bit(e.what()));
    }
    guarded("Command2", [this] { refreshButtons(); });
}

void frmTerminal::Command5_Click()
{
    guarded("Command5", [this] {
        QString proposal = txtTerm->textCursor().selectedText();
        if (proposal.isEmpty())
            proposal = QApplication::clipboard()->text();
        // A selection across lines holds paragraph separators; the first line is the name.
        proposal = proposal.section(QChar::ParagraphSeparator, 0, 0).trimmed();
        const auto answer =
            m_st->dialogs().inputBox(QStringLiteral("Имя файла:"), QStringLiteral("Получить файл"), proposal);
        if (!answer || answer->isEmpty())
            return;
        if (SelectTerminalUser()) {
            currentUser()->StartStep = quint8(StatusTypes::Unknown);
            if (m_st->rodi().CheckConnection(false, true, false, !m_st->serial().cdHolding()))
                m_st->lineLayer().Send(QStringLiteral("GETFILE ") + *answer + QStringLiteral("\r\n"));
        }
        refreshButtons();
    });
}

void frmTerminal::Command6_Click()
{
    guarded("Command6", [this] {
        if (!SelectTerminalUser())
            return;
        // Over a held connection the request is a line of text and no dialling is needed;
        // otherwise the user is rung, with the third argument true where Command3_Click passes
        // false.
        if (m_st->serial().cdHolding()) {
            m_st->lineLayer().Send(QStringLiteral("CALLBACK\r"));
            return;
        }
        const auto user = currentUser();
        user->Ring(false, false, true, true);
        appendDial(*user);
        refreshButtons();
    });
}

void frmTerminal::Command1_Click()
{
    close();
}

void frmTerminal::closeEvent(QCloseEvent* event)
{
    // Closing merely hides the widget, and the same object is shown next time, so its state has to
    // be reset by hand.
    unload();
    event->accept();
}

void frmTerminal::unload()
{
    // A closed window starts afresh when it is shown again, as a newly loaded one would.
    m_lineBuffer.clear();
    m_lastLine.clear();
    m_lastFolder.clear();
    m_dialEcho.clear();
    txtTerm->clear();
    setWindowTitle(QStringLiteral("Терминал"));
    for (const Design& d : kButtons) {
        QWidget* w = m_controls.value(QLatin1String(d.name));
        w->setVisible(d.visible);
        w->setEnabled(true);
        static_cast<QPushButton*>(w)->setText(withMnemonic(QString::fromUtf8(d.caption)));
    }
    Picture2->setVisible(true);
    setColors(0xC0C0C0, 0x400040);
}

// ---------------------------------------------------------------------------------------------
// Keys

bool frmTerminal::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != txtTerm || !m_st)
        return QWidget::eventFilter(watched, event);
    if (event->type() == QEvent::KeyPress) {
        // Tab belongs to the line; Ctrl+Tab (Ctrl+Shift+Tab back) leaves the text for the buttons.
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) && (key->modifiers() & Qt::ControlModifier)) {
            focusNextPrevChild(key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier));
            return true;
        }
        bool taken = false;
        guarded("txtTerm_KeyPress", [&] { taken = keyPressed(static_cast<QKeyEvent*>(event)); });
        return taken;
    }
    if (event->type() == QEvent::KeyRelease) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Down && (key->modifiers() & Qt::ControlModifier)) {
            guarded("txtTerm_KeyUp", [this] {
                if (m_st->serial().portOpen())
                    writePort(m_st->codePage().encode(m_lastLine.endsWith(QLatin1Char('\r')) ? m_lastLine.chopped(1)
                                                                                             : m_lastLine));
            });
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool frmTerminal::keyPressed(QKeyEvent* key)
{
    SerialControl& port = m_st->serial();
    const QString typed = key->text();
    if (!port.portOpen() || typed.isEmpty())
        return false;
    const QByteArray bytes = m_st->codePage().encode(typed);
    const char first = bytes.isEmpty() ? 0 : bytes.front();
    ProtocolState& proto = m_st->proto;

    if (proto.FilePending) {
        m_lineBuffer += bytes;
        if (first == kCr) {
            const QString line = m_st->codePage().decode(m_lineBuffer).toUpper();
            m_lastLine = line;
            // Accepted: the frames that follow belong to the frame engine, not the line reader.
            if (line == QLatin1String("\r") || line.startsWith(QLatin1String("OK"))) {
                m_st->linkMode().toDataOnFirstBytes();
            } else if (line.startsWith(QLatin1String("REPEAT"))) {
                m_st->Transfer = m_st->SavedTransfer;
                m_st->Transfer.Percent = 0;
                m_st->Transfer.Phase = TransferState::BeforeFirstFrame;
                m_st->Transfer.Direction = TransferState::Receiving;
                m_st->linkMode().toDataOnFirstBytes();
            }
        }
        if (first == kCr || first == kEsc) {
            writePort(m_lineBuffer);
            m_lineBuffer.clear();
            proto.FilePending = false;
        }
        return false;
    }

    if (first == kCr) {
        const QString line = m_st->codePage().decode(m_lineBuffer).toUpper();
        if (!line.isEmpty())
            m_lastLine = line;
        if (line.startsWith(QLatin1String("FILE="))) {
            QString name;
            QString path;
            qint32 size = 0;
            QString entry = line;
            // The line is upper-cased; the OutBox's own spelling of the name is what opens.
            if (const auto user = currentUser()) {
                const QString typedName = line.mid(5).section(QLatin1Char('|'), 0, 0);
                if (!typedName.isEmpty() && !typedName.contains(QLatin1Char('/'))
                    && !typedName.contains(QLatin1Char('\\')))
                    entry = QStringLiteral("FILE=")
                            + CaseInsensitivePath::resolve(typedName,
                                                           user->UserFolderFullPath() + QStringLiteral("/OutBox"));
            }
            if (m_st->clientExchange().FindOutgoingFile(entry, name, path, size)) {
                writePort("|SIZE=");
                for (char digit : QByteArray::number(size))
                    writePort(QByteArray(1, digit));
                writePort(QByteArray(1, kCr));
                proto.GiveList = QStringList{entry};
                if (!m_st->clientExchange().GiveFile(true)) {
                    writePort(QByteArray(1, kSi));
                    m_st->lineLayer().SetCommandMode(QString(), true, StatusTypes::CommandMode);
                }
            } else {
                writePort(QByteArray(1, kEsc));
            }
        } else {
            writePort(QByteArray(1, kCr));
        }
        m_lineBuffer.clear();
        proto.FilePending = false;
    } else if (first == kEsc) {
        writePort(QByteArray(1, kEsc));
        m_lineBuffer.clear();
        proto.FilePending = false;
    } else {
        if (first == kBs) {
            // The typed line loses its last byte with each backspace, down to the first.
            if (!m_lineBuffer.isEmpty())
                m_lineBuffer.chop(1);
        } else if (first != kLf) {
            m_lineBuffer += bytes;
        }
        writePort(bytes);
    }
    if (m_st->link.LinkMode == StatusTypes::Client) {
        // The server echoes what it receives.
        txtTerm->moveCursor(QTextCursor::End);
        return true;
    }
    return false;
}

}  // namespace nelk
