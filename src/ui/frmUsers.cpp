#include "ui/frmUsers.h"

#include "automation/RodiZudedi.h"
#include "link/SettingsFile.h"
#include "link/Station.h"
#include "platform/Dialogs.h"
#include "platform/EntryGuard.h"
#include "platform/RunTimeError.h"
#include "station/Startup.h"
#include "store/Connection.h"
#include "store/FileOps.h"
#include "store/Sessions.h"
#include "store/Status.h"
#include "store/User.h"
#include "store/UserData.h"
#include "store/UserPaths.h"
#include "store/Users.h"
#include "ui/Mnemonics.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFocusEvent>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace nelk {

namespace {

// This caption is also the state of Command1: the click handler compares the button's text with it
// to choose between dialling and hanging up. A caption set through setControl must therefore match
// it exactly, or the click hangs up.
const QString kCall = QStringLiteral("Звонить");
const QString kHangUp = QStringLiteral("Отключить");

}  // namespace

// A small label-button: flat until the pointer is over it, then white with a single border.
// The lit state is also readable as the property "lit". A tool button, so the keyboard reaches
// it too (Tab, then Space) and a screen reader names it; a click does not take the focus, so a
// box being edited is not left by it.
class LabelButton final : public QToolButton {
public:
    LabelButton(const QString& caption, QWidget* parent) : QToolButton(parent)
    {
        setText(caption);
        setAutoRaise(true);
        setFocusPolicy(Qt::TabFocus);
        setMinimumWidth(18);
        setLit(false);
        connect(this, &QToolButton::clicked, this, [this] {
            if (onClick)
                onClick();
        });
    }

    void setLit(bool lit)
    {
        if (property("lit").isValid() && property("lit").toBool() == lit)
            return;
        setProperty("lit", lit);
        setStyleSheet(lit ? QStringLiteral("QToolButton { background: white; border: 1px solid palette(shadow); }")
                          : QStringLiteral("QToolButton { background: palette(button); border: 1px solid transparent; }"
                                           " QToolButton:focus { border: 1px dotted palette(highlight); }"));
    }

    std::function<void()> onClick;
    std::function<void(LabelButton*)> entered;

protected:
    void enterEvent(QEnterEvent* event) override
    {
        QToolButton::enterEvent(event);
        if (entered)
            entered(this);
    }
};

namespace {

// Fills a list in the order of its texts, ignoring letter case, as a sorted list box shows it.
void fillSorted(QListWidget* list, std::vector<std::pair<QString, QVariant>> entries)
{
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first.compare(b.first, Qt::CaseInsensitive) < 0; });
    for (const auto& [text, data] : entries) {
        auto* item = new QListWidgetItem(text, list);
        item->setData(Qt::UserRole, data);
    }
    if (list->count() > 0)
        list->setCurrentRow(0);
}

// Refills a list that no longer shows these entries, keeping what was selected (by item data
// for a list of users, by text otherwise); false when it already showed them.
bool followSorted(QListWidget* list, std::vector<std::pair<QString, QVariant>> entries, bool byData)
{
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first.compare(b.first, Qt::CaseInsensitive) < 0; });
    bool same = qsizetype(entries.size()) == list->count();
    for (int i = 0; same && i < list->count(); ++i)
        same = list->item(i)->text() == entries[std::size_t(i)].first
               && list->item(i)->data(Qt::UserRole) == entries[std::size_t(i)].second;
    if (same)
        return false;
    QVariantList selected;
    QVariant current;
    for (int i = 0; i < list->count(); ++i) {
        const QListWidgetItem* item = list->item(i);
        const QVariant key = byData ? item->data(Qt::UserRole) : QVariant(item->text());
        if (item->isSelected())
            selected << key;
        if (item == list->currentItem())
            current = key;
    }
    const QSignalBlocker blocker(list);
    list->clear();
    QListWidgetItem* first = nullptr;
    for (const auto& [text, data] : entries) {
        auto* item = new QListWidgetItem(text, list);
        item->setData(Qt::UserRole, data);
        const QVariant key = byData ? data : QVariant(text);
        if (key == current || (!current.isValid() && selected.contains(key)))
            list->setCurrentItem(item, QItemSelectionModel::NoUpdate);
        item->setSelected(selected.contains(key));
        if (!first && selected.contains(key))
            first = item;
    }
    if (!list->currentItem() && list->count() > 0)
        list->setCurrentRow(0);
    if (list->selectedItems().isEmpty() && list->currentItem())
        list->currentItem()->setSelected(true);
    return true;
}

// Walks the rows from top to bottom, because selectedItems() promises no order. The pointers
// belong to the list and die when it is cleared, so callers must finish with them before they
// refill it.
QList<QListWidgetItem*> selectedInOrder(QListWidget* list)
{
    QList<QListWidgetItem*> items;
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->isSelected())
            items << list->item(i);
    return items;
}

}  // namespace

frmUsers::frmUsers(Station& station, QWidget* parent) : QWidget(parent), m_st(station)
{
    m_openFolder = [](const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
    setObjectName(QStringLiteral("frmUsers"));
    setWindowTitle(QStringLiteral("Пользователи"));
    buildControls();
    resize(601, 373);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    // Load: the database's reports appear as message boxes while the window is open.
    guard("Load", [this] {
        m_savedEnabledMessages = m_st.rodi().EnabledMessages();
        m_st.rodi().setEnabledMessages(true);
        m_text1->setText(m_st.userData().Users()->Folder());
        m_command1->setText(withMnemonic(m_st.link.LinkMode == StatusTypes::Wait ? kCall : kHangUp));
        fillUserList();
        RefreshUsersWindow();
    });
    connect(&m_st.rodi(), &RodiZudedi::statusEvent, this, [this] { scheduleFollow(); });
}

frmUsers::~frmUsers()
{
    // The Station may be going away with its host: nothing reaches it from here on.
    m_busy = true;
    // The lists are destroyed after this body, by the QWidget base, when the members of this class
    // are already gone. A selection signal from a dying list would then run the connected lambdas
    // on dead members.
    for (QListWidget* list : findChildren<QListWidget*>())
        list->blockSignals(true);
}

void frmUsers::buildControls()
{
    auto named = [](QWidget* w, const char* name) {
        w->setObjectName(QLatin1String(name));
        return w;
    };
    auto label = [&](const char* name, const QString& caption) {
        return static_cast<QLabel*>(named(new QLabel(caption, this), name));
    };
    auto box = [&](const char* name, QWidget* parent) {
        auto* edit = new QLineEdit(parent);
        edit->setObjectName(QLatin1String(name));
        edit->setFrame(false);
        edit->setAutoFillBackground(true);
        edit->installEventFilter(this);
        setFlat(edit, true);
        return edit;
    };
    auto list = [&](const char* name, bool multi) {
        auto* l = new QListWidget(this);
        l->setObjectName(QLatin1String(name));
        l->setSelectionMode(multi ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
        return l;
    };
    // A caption's marked letter (Alt) takes the focus to its box or list.
    auto buddy = [](QLabel* caption, QWidget* target) {
        caption->setBuddy(target);
        return caption;
    };
    auto header = [&](QLabel* caption, std::initializer_list<QWidget*> buttons) {
        auto* row = new QHBoxLayout;
        row->setSpacing(2);
        row->addWidget(caption);
        row->addStretch();
        for (QWidget* b : buttons)
            row->addWidget(b);
        return row;
    };

    m_text1 = box("Text1", this);
    m_userFolder = box("UserFolder", this);
    m_phone = box("Phone", this);
    m_userPassword = box("UserPassword", this);
    m_userPassword->setEchoMode(QLineEdit::Password);
    m_cUsers = list("cUsers", false);
    m_filesToSend = list("FilesToSend", true);
    m_sessions = list("Sessions", true);
    m_cFilesSended = list("cFilesSended", true);
    m_cFilesReceived = list("cFilesReceived", true);

    m_label16 = labelButton(this, QStringLiteral("Label16"), QStringLiteral("+"),
                            QStringLiteral("Добавить пользователя"), &frmUsers::Label16);
    auto* label15 = labelButton(this, QStringLiteral("Label15"), QStringLiteral("x"),
                                QStringLiteral("Удалить пользователя"), &frmUsers::Label15);
    auto* label2 = labelButton(this, QStringLiteral("Label2"), QStringLiteral("..."), QString(), &frmUsers::Label2);
    auto* label25 = labelButton(this, QStringLiteral("Label25"), QStringLiteral("..."), QString(), &frmUsers::Label25);
    const QString openTip = QStringLiteral("Открыть каталог");
    auto* label29 = labelButton(this, QStringLiteral("Label29"), QStringLiteral(".\\"), openTip, &frmUsers::Label29);
    auto* label3 = labelButton(this, QStringLiteral("Label3"), QStringLiteral("+"),
                               QStringLiteral("Добавить файлы к отправке"), &frmUsers::Label3);
    auto* label4 = labelButton(this, QStringLiteral("Label4"), QStringLiteral("-"),
                               QStringLiteral("Удалить файлы из каталога для отправки"), &frmUsers::Label4);
    auto* label10 = labelButton(this, QStringLiteral("Label10"), QStringLiteral("x"), QStringLiteral("Удалить сеанс"),
                                &frmUsers::Label10);
    const QString removeFileTip = QStringLiteral("Удалить файл");
    auto* label26 = labelButton(this, QStringLiteral("Label26"), QStringLiteral(".\\"), openTip, &frmUsers::Label26);
    auto* label12 =
        labelButton(this, QStringLiteral("Label12"), QStringLiteral("x"), removeFileTip, &frmUsers::Label12);
    auto* label27 = labelButton(this, QStringLiteral("Label27"), QStringLiteral(".\\"), openTip, &frmUsers::Label27);
    auto* label14 =
        labelButton(this, QStringLiteral("Label14"), QStringLiteral("x"), removeFileTip, &frmUsers::Label14);

    auto button = [&](const char* name, const QString& caption, auto handler) {
        auto* b = new QPushButton(withMnemonic(caption), this);
        b->setObjectName(QLatin1String(name));
        connect(b, &QPushButton::clicked, this, handler);
        return b;
    };
    m_command1 = button("Command1", kCall, [this] { guard("Command1", [this] { Command1(); }); });
    m_command5 = button("Command5", QStringLiteral("Сохранить"), [this] { guard("Command5", [this] { Command5(); }); });
    m_command3 = button("Command3", QStringLiteral("Отменить"), [this] { guard("Command3", [this] { Command3(); }); });
    m_command4 = button("Command4", QStringLiteral("Закрыть"), [this] { close(); });
    m_command5->hide();
    m_command3->hide();

    // Folder of the user folders.
    auto* top = new QHBoxLayout;
    top->addWidget(buddy(label("Label1", QStringLiteral("&Каталог пользователей")), m_text1));
    top->addWidget(m_text1, 1);
    top->addWidget(label2);

    auto* usersColumn = new QVBoxLayout;
    usersColumn->addLayout(
        header(buddy(label("Label17", QStringLiteral("&Пользователи")), m_cUsers), {m_label16, label15}));
    usersColumn->addWidget(m_cUsers, 1);

    auto* userColumn = new QVBoxLayout;
    auto* fields = new QGridLayout;
    fields->addWidget(buddy(label("Label6", QStringLiteral("Кат&алог")), m_userFolder), 0, 0);
    fields->addWidget(m_userFolder, 0, 1);
    fields->addWidget(label25, 0, 2);
    fields->addWidget(buddy(label("Label7", QStringLiteral("&Телефон")), m_phone), 1, 0);
    fields->addWidget(m_phone, 1, 1, 1, 2);
    fields->addWidget(buddy(label("Label8", QStringLiteral("Па&роль")), m_userPassword), 2, 0);
    fields->addWidget(m_userPassword, 2, 1, 1, 2);
    userColumn->addLayout(fields);
    userColumn->addLayout(
        header(buddy(label("Label5", QStringLiteral("К &отправке")), m_filesToSend), {label29, label3, label4}));
    userColumn->addWidget(m_filesToSend, 1);

    // A short folder ("./branch") and a password's mask stay whole down to the window's
    // smallest size.
    for (QLineEdit* box : {m_userFolder, m_phone, m_userPassword})
        box->setMinimumWidth(box->fontMetrics().horizontalAdvance(QStringLiteral("./branch-office")) + 8);
    // A session's date and time fit without scrolling.
    m_sessions->setMinimumWidth(m_sessions->fontMetrics().horizontalAdvance(QStringLiteral("0000.00.00 00:00:00"))
                                + 28);
    auto* sessionsColumn = new QVBoxLayout;
    sessionsColumn->addLayout(header(buddy(label("Label9", QStringLiteral("&Сеансы")), m_sessions), {label10}));
    sessionsColumn->addWidget(m_sessions, 1);

    auto* filesColumn = new QVBoxLayout;
    filesColumn->addLayout(
        header(buddy(label("Label11", QStringLiteral("Отпра&вленные")), m_cFilesSended), {label26, label12}));
    filesColumn->addWidget(m_cFilesSended, 1);
    filesColumn->addLayout(
        header(buddy(label("Label13", QStringLiteral("Пр&инятые")), m_cFilesReceived), {label27, label14}));
    filesColumn->addWidget(m_cFilesReceived, 1);

    auto* middle = new QHBoxLayout;
    middle->addLayout(usersColumn, 3);
    middle->addLayout(userColumn, 5);
    middle->addLayout(sessionsColumn, 4);
    middle->addLayout(filesColumn, 4);

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(m_command1);
    bottom->addStretch();
    bottom->addWidget(m_command5);
    bottom->addWidget(m_command3);
    bottom->addWidget(m_command4);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(middle, 1);
    layout->addLayout(bottom);

    // The new-user panel floats over the window, below the "+" that opened it.
    m_pctNewUser = new QFrame(this);
    m_pctNewUser->setObjectName(QStringLiteral("pctNewUser"));
    m_pctNewUser->setFrameStyle(QFrame::Box | QFrame::Plain);
    m_pctNewUser->setAutoFillBackground(true);
    m_newUserName = box("NewUserName", m_pctNewUser);
    m_newUserFolder = box("NewUserFolder", m_pctNewUser);
    m_newUserPssw = box("NewUserPssw", m_pctNewUser);
    m_newUserPssw->setEchoMode(QLineEdit::Password);
    m_newUserPhone = box("NewUserPhone", m_pctNewUser);
    auto panelLabel = [this](const char* name, const QString& caption) {
        auto* l = new QLabel(caption, m_pctNewUser);
        l->setObjectName(QLatin1String(name));
        return l;
    };
    auto* label23 =
        labelButton(m_pctNewUser, QStringLiteral("Label23"), QStringLiteral("..."), QString(), &frmUsers::Label23);
    auto* label24 =
        labelButton(m_pctNewUser, QStringLiteral("Label24"), QStringLiteral("+"), QString(), &frmUsers::Label24);
    auto* label22 =
        labelButton(m_pctNewUser, QStringLiteral("Label22"), QStringLiteral("x"), QString(), &frmUsers::Label22);
    auto* panel = new QGridLayout(m_pctNewUser);
    panel->setContentsMargins(4, 4, 4, 4);
    panel->setSpacing(2);
    panel->addWidget(panelLabel("Label18", QStringLiteral("Имя")), 0, 0);
    panel->addWidget(m_newUserName, 0, 1, 1, 2);
    panel->addWidget(panelLabel("Label19", QStringLiteral("Каталог")), 1, 0);
    panel->addWidget(m_newUserFolder, 1, 1);
    panel->addWidget(label23, 1, 2);
    panel->addWidget(panelLabel("Label21", QStringLiteral("Пароль")), 2, 0);
    panel->addWidget(m_newUserPssw, 2, 1, 1, 2);
    panel->addWidget(panelLabel("Label20", QStringLiteral("Телефон")), 3, 0);
    panel->addWidget(m_newUserPhone, 3, 1, 1, 2);
    auto* panelButtons = new QHBoxLayout;
    panelButtons->addStretch();
    panelButtons->addWidget(label24);
    panelButtons->addWidget(label22);
    panel->addLayout(panelButtons, 4, 0, 1, 3);
    m_pctNewUser->setMinimumWidth(220);
    m_pctNewUser->hide();

    QWidget::setTabOrder(m_cUsers, m_userFolder);
    QWidget::setTabOrder(m_userFolder, m_phone);
    QWidget::setTabOrder(m_phone, m_userPassword);
    QWidget::setTabOrder(m_userPassword, m_filesToSend);
    QWidget::setTabOrder(m_filesToSend, m_sessions);
    QWidget::setTabOrder(m_sessions, m_cFilesSended);
    QWidget::setTabOrder(m_cFilesSended, m_cFilesReceived);
    QWidget::setTabOrder(m_cFilesReceived, m_text1);
    QWidget::setTabOrder(m_text1, m_command4);
    QWidget::setTabOrder(m_command4, m_command1);
    QWidget::setTabOrder(m_command1, m_command5);
    QWidget::setTabOrder(m_command5, m_command3);

    connect(m_cUsers, &QListWidget::currentItemChanged, this,
            [this] { guard("cUsers", [this] { showSelectedUser(); }); });
    connect(m_sessions, &QListWidget::itemSelectionChanged, this,
            [this] { guard("Sessions", [this] { showSessionFiles(); }); });

    // Pointer moves over the window outside the panel and the label-buttons refresh it.
    setMouseTracking(true);
    installEventFilter(this);
    for (QWidget* w : findChildren<QWidget*>()) {
        if (w == m_pctNewUser || m_pctNewUser->isAncestorOf(w) || m_labelButtons.contains(w))
            continue;
        w->setMouseTracking(true);
        w->installEventFilter(this);
    }
}

LabelButton* frmUsers::labelButton(QWidget* parent, const QString& name, const QString& caption, const QString& tip,
                                   void (frmUsers::*handler)())
{
    auto* b = new LabelButton(caption, parent);
    b->setObjectName(name);
    b->setToolTip(tip);
    // The tooltip says what it does; a button without one is named after its caption's role.
    static const QHash<QString, QString> roles{
        {QStringLiteral("Label2"), QStringLiteral("Выбрать каталог пользователей")},
        {QStringLiteral("Label25"), QStringLiteral("Выбрать каталог пользователя")},
        {QStringLiteral("Label23"), QStringLiteral("Выбрать каталог пользователя")},
        {QStringLiteral("Label24"), QStringLiteral("Добавить нового пользователя")},
        {QStringLiteral("Label22"), QStringLiteral("Отказаться от нового пользователя")}};
    b->setAccessibleName(tip.isEmpty() ? roles.value(name, caption) : tip);
    const QByteArray where = name.toLatin1();
    b->onClick = [this, handler, where] { guard(where.constData(), [this, handler] { (this->*handler)(); }); };
    b->entered = [this](LabelButton* lit) { lightOnly(lit); };
    m_labelButtons << b;
    return b;
}

void frmUsers::guard(const char* where, const std::function<void()>& action)
{
    guardEntry(action, [&](int number, const QString& description) {
        m_st.rodi().OptionalMsgBox(QStringLiteral("%1: (%2) %3").arg(QLatin1String(where)).arg(number).arg(description),
                                   QString(), StatusTypes::Error, qint16(number), description);
    });
}

QString frmUsers::appTitle() const
{
    return m_st.startup().applicationTitle();
}

int frmUsers::ask(const QString& text, int style, const QString& title)
{
    // The message box runs its own event loop, in which pointer and focus events still reach this
    // window. m_busy makes eventFilter and RefreshUsersWindow ignore them, so no second question
    // opens over the first. The former value is put back instead of false, so that an inner
    // question does not end the busy state of an outer one.
    const bool wasBusy = m_busy;
    m_busy = true;
    const int answer = m_st.dialogs().messageBox(text, style, title.isEmpty() ? appTitle() : title);
    m_busy = wasBusy;
    return answer;
}

TerminalView::Control frmUsers::control(const QString& name) const
{
    TerminalView::Control c;
    if (name == QLatin1String("Command1")) {
        c.caption = plainCaption(m_command1->text());
        c.enabled = m_command1->isEnabled();
        c.visible = !m_command1->isHidden();
    }
    return c;
}

void frmUsers::setControl(const QString& name, const TerminalView::Control& state)
{
    if (name != QLatin1String("Command1"))
        return;
    m_command1->setText(withMnemonic(state.caption));
    m_command1->setEnabled(state.enabled);
    m_command1->setVisible(state.visible);
}

// ---- showing the database

void frmUsers::fillUserList()
{
    std::vector<std::pair<QString, QVariant>> entries;
    for (const auto& user : m_st.userData().Users()->list())
        entries.emplace_back(user->UserName(), int(user->ID()));
    {
        // Clearing and refilling would each emit a change of the current item and run
        // showSelectedUser on a half-built list. The signals are held back and the method is
        // called once, after the block.
        const QSignalBlocker blocker(m_cUsers);
        m_cUsers->clear();
        fillSorted(m_cUsers, std::move(entries));
    }
    showSelectedUser();
}

void frmUsers::showSelectedUser()
{
    m_userFolder->clear();
    m_phone->clear();
    m_userPassword->clear();
    m_filesToSend->clear();
    {
        const QSignalBlocker blocker(m_sessions);
        m_sessions->clear();
    }
    m_cFilesSended->clear();
    m_cFilesReceived->clear();
    m_shownSessions.reset();
    m_selectedUser.reset();
    const QListWidgetItem* item = m_cUsers->currentItem();
    if (!item)
        return;
    m_selectedUser = m_st.userData().Users()->GetUserFromID(qint16(item->data(Qt::UserRole).toInt()));
    const auto user = m_selectedUser;
    if (!user)
        return;
    m_userFolder->setText(user->UserFolder());
    m_phone->setText(user->Phone());
    m_userPassword->setText(user->UserPassword());

    QStringList names;
    std::vector<std::pair<QString, QVariant>> files;
    if (user->FilesToSend(&names, false) > 0)
        for (const QString& name : names)
            if (!name.isEmpty())
                files.emplace_back(name, QVariant());
    fillSorted(m_filesToSend, std::move(files));

    m_shownSessions = user->Sessions();
    {
        const QSignalBlocker blocker(m_sessions);
        fillSorted(m_sessions, sessionEntries());
    }
    showSessionFiles();
}

void frmUsers::showSessionFiles()
{
    m_cFilesSended->clear();
    m_cFilesReceived->clear();
    std::vector<std::pair<QString, QVariant>> sent;
    std::vector<std::pair<QString, QVariant>> received;
    sessionFiles(sent, received);
    fillSorted(m_cFilesSended, std::move(sent));
    fillSorted(m_cFilesReceived, std::move(received));
}

void frmUsers::sessionFiles(std::vector<std::pair<QString, QVariant>>& sent,
                            std::vector<std::pair<QString, QVariant>>& received)
{
    if (!m_shownSessions)
        return;
    for (const QListWidgetItem* item : selectedInOrder(m_sessions)) {
        const auto session = m_shownSessions->Item(item->data(Qt::UserRole));
        // A folder whose name is no session date lists no files.
        if (session->DateConn() == Sessions::NoDate())
            continue;
        QStringList names;
        if (session->FilesSended(&names, false) > 0)
            for (const QString& name : names)
                if (!name.isEmpty())
                    sent.emplace_back(name, session->IDConn());
        names.clear();
        if (session->FilesReceived(&names, false) > 0)
            for (const QString& name : names)
                if (!name.isEmpty())
                    received.emplace_back(name, session->IDConn());
    }
}

std::vector<std::pair<QString, QVariant>> frmUsers::sessionEntries()
{
    std::vector<std::pair<QString, QVariant>> sessions;
    for (qint32 i = 1; i <= m_shownSessions->Count(); ++i)
        sessions.emplace_back(m_shownSessions->Item(i)->DateConn().toString(QStringLiteral("yyyy.MM.dd HH:mm:ss")),
                              int(i));
    return sessions;
}

void frmUsers::scheduleFollow()
{
    if (m_followPending)
        return;
    m_followPending = true;
    QTimer::singleShot(0, this, [this] {
        m_followPending = false;
        guard("Refresh", [this] { followStore(); });
    });
}

// A call adds sessions and files, an automation client users: what the window shows follows
// the store while it is open. Selections stay; the boxes being edited are left alone unless
// the user they show is gone.
void frmUsers::followStore()
{
    if (m_busy || !isVisible())
        return;
    std::vector<std::pair<QString, QVariant>> users;
    for (const auto& user : m_st.userData().Users()->list())
        users.emplace_back(user->UserName(), int(user->ID()));
    followSorted(m_cUsers, std::move(users), true);
    const QListWidgetItem* item = m_cUsers->currentItem();
    const auto shown =
        item ? m_st.userData().Users()->GetUserFromID(qint16(item->data(Qt::UserRole).toInt())) : nullptr;
    if (shown != m_selectedUser) {
        showSelectedUser();
        return;
    }
    const auto user = m_selectedUser;
    if (!user)
        return;
    QStringList names;
    std::vector<std::pair<QString, QVariant>> files;
    if (user->FilesToSend(&names, false) > 0)
        for (const QString& name : names)
            if (!name.isEmpty())
                files.emplace_back(name, QVariant());
    followSorted(m_filesToSend, std::move(files), false);
    m_shownSessions = user->Sessions();
    followSorted(m_sessions, sessionEntries(), false);
    std::vector<std::pair<QString, QVariant>> sent;
    std::vector<std::pair<QString, QVariant>> received;
    sessionFiles(sent, received);
    followSorted(m_cFilesSended, std::move(sent), false);
    followSorted(m_cFilesReceived, std::move(received), false);
}

void frmUsers::RefreshUsersWindow()
{
    if (m_busy)
        return;
    const bool changes = m_st.userData().Users()->ChangesExist();
    m_command5->setVisible(changes);
    m_command3->setVisible(changes);
    for (LabelButton* b : std::as_const(m_labelButtons))
        b->setLit(b == m_label16 && m_newUserPinned);
    if (m_pctNewUser->isHidden())
        return;
    if (!m_editedNewUser) {
        hideNewUserPanel();
    } else if (m_newUserPinned) {
        return;
    } else if (newUserPanelEdited()) {
        const int answer =
            ask(QStringLiteral("Сохранить пользователя?"),
                Dialogs::YesNoCancel | Dialogs::Question | Dialogs::SystemModal, QStringLiteral("Новый пользователь"));
        if (answer == Dialogs::Yes) {
            addEditedNewUser();
            hideNewUserPanel();
        } else if (answer == Dialogs::No) {
            hideNewUserPanel();
        } else {
            m_newUserPinned = true;
            m_label16->setLit(true);
        }
    } else {
        hideNewUserPanel();
    }
}

void frmUsers::lightOnly(LabelButton* lit)
{
    // The pinned "+" stays lit beside the label under the pointer, as the sign that the panel is
    // held open.
    for (LabelButton* b : std::as_const(m_labelButtons))
        b->setLit(b == lit || (b == m_label16 && m_newUserPinned));
}

void frmUsers::setFlat(QLineEdit* box, bool flat)
{
    QPalette p = box->palette();
    // Both colours come from the window's palette and not from the box's own, whose Base has been
    // overwritten by an earlier call and could not give the normal colour back.
    p.setColor(QPalette::Base, flat ? palette().color(QPalette::Button) : palette().color(QPalette::Base));
    box->setPalette(p);
}

// ---- edit fields

bool frmUsers::eventFilter(QObject* watched, QEvent* event)
{
    if (m_busy)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseMove: {
        // A move over a child that does not track the pointer reaches the window itself, so what
        // counts is the control under the pointer: the panel and the label-buttons keep their state.
        const QPointF global = static_cast<QMouseEvent*>(event)->globalPosition();
        const QWidget* under = childAt(mapFromGlobal(global.toPoint()));
        if (under
            && (under == m_pctNewUser || m_pctNewUser->isAncestorOf(under)
                || m_labelButtons.contains(const_cast<QWidget*>(under))))
            break;
        guard("MouseMove", [this] { RefreshUsersWindow(); });
        break;
    }
    case QEvent::FocusIn:
    case QEvent::FocusOut: {
        // Only a move of the focus within the window enters or leaves a box; a question box or a
        // file dialog taking the focus for a while does not.
        const auto reason = static_cast<QFocusEvent*>(event)->reason();
        if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason)
            break;
        if (auto* box = qobject_cast<QLineEdit*>(watched)) {
            if (event->type() == QEvent::FocusIn)
                guard("GotFocus", [this, box] { enteredBox(box); });
            else
                guard("LostFocus", [this, box] { leftBox(box); });
        }
        break;
    }
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void frmUsers::enteredBox(QLineEdit* box)
{
    // The boxes of the new-user panel also arrive here, but their texts are read together by
    // addEditedNewUser and not one at a time.
    if (box != m_text1 && box != m_userFolder && box != m_phone && box != m_userPassword)
        return;
    setFlat(box, false);
    if (box == m_text1) {
        // leftBox compares with this text, so passing through the box without a change applies
        // nothing.
        m_text1OnEntry = m_text1->text();
        // The text of the user folder box is resolved against the folder being typed here, so it
        // is locked until leftBox enables it again.
        m_userFolder->setEnabled(false);
    }
}

void frmUsers::leftBox(QLineEdit* box)
{
    if (box != m_text1 && box != m_userFolder && box != m_phone && box != m_userPassword)
        return;
    setFlat(box, true);
    if (box == m_text1) {
        // Comes before the folder is applied, so that the box is usable again even if applying it
        // throws.
        m_userFolder->setEnabled(true);
        if (m_text1->text() != m_text1OnEntry)
            applyUsersFolder(m_text1->text());
        return;
    }
    storeIntoUser(box);
}

void frmUsers::applyUsersFolder(const QString& text)
{
    const auto users = m_st.userData().Users();
    users->setFolder(text.trimmed());
    m_text1->setText(users->Folder());
    m_text1OnEntry = m_text1->text();
    RefreshUsersWindow();
    if (QFileInfo(m_st.userData().usersFile()).isFile()) {
        const int answer = ask(QStringLiteral("Загрузить пользователей?"),
                               Dialogs::YesNoCancel | Dialogs::Question | Dialogs::SystemModal);
        if (answer == Dialogs::Cancel)
            m_text1->setFocus();
        else if (answer == Dialogs::Yes)
            m_st.userData().LoadUsers();
    }
    m_selectedUser.reset();
    fillUserList();
    RefreshUsersWindow();
}

void frmUsers::storeIntoUser(QLineEdit* box)
{
    const auto user = selectedUser();
    if (!user)
        return;
    const QString text = box->text();
    if (box == m_userFolder) {
        // The comparisons in this method keep a mere visit to a box from writing to the user.
        if (text == user->UserFolder())
            return;
        user->setUserFolder(text);
        // Files to send and sessions are read from the user's folder, so a new folder means a full
        // reload and not just a new text in the box.
        showSelectedUser();
    } else if (box == m_phone) {
        if (text == user->Phone())
            return;
        user->setPhone(text);
        // Read back, so the box shows the value the user object actually kept.
        box->setText(user->Phone());
    } else {
        if (text == user->UserPassword())
            return;
        user->setUserPassword(text);
        box->setText(user->UserPassword());
    }
    RefreshUsersWindow();
}

// ---- folder browsing

QString frmUsers::browseStart(const QString& text, bool userFolder) const
{
    // A user's folder may be relative, so it is completed with the folder of the users; the other
    // boxes are taken as typed.
    QString start = userFolder ? MakeFullPath(m_st.userData().Users()->Folder(), text.trimmed()) : text.trimmed();
    if (start.isEmpty())
        return QDir::homePath();
    // Trailing slashes are cut one by one, but a lone "/" is kept: "/data/users//" becomes
    // "/data/users", while "/" stays the root.
    while (start.size() > 1 && start.endsWith(QLatin1Char('/')))
        start.chop(1);
    return start;
}

void frmUsers::Label2()
{
    const QString chosen = m_st.dialogs().browseFolder(QStringLiteral("Каталог, содержащий папки пользователей"),
                                                       browseStart(m_text1->text(), false));
    if (chosen.isEmpty())
        return;
    m_text1->setText(chosen);
    // Applied at once: the box may not have the focus, and then no leaving would apply it.
    applyUsersFolder(chosen);
}

void frmUsers::Label25()
{
    if (!selectedUser())
        return;
    const QString chosen =
        m_st.dialogs().browseFolder(QStringLiteral("Каталог пользователя"), browseStart(m_userFolder->text(), true));
    if (chosen.isEmpty())
        return;
    m_userFolder->setText(MakeRelativePath(m_st.userData().Users()->Folder(), chosen));
    // Setting the text by program moves no focus, so leftBox would not be triggered; the new
    // folder is stored here directly.
    storeIntoUser(m_userFolder);
}

void frmUsers::Label23()
{
    m_newUserPinned = true;
    m_label16->setLit(true);
    const QString chosen =
        m_st.dialogs().browseFolder(QStringLiteral("Каталог пользователя"), browseStart(m_newUserFolder->text(), true));
    if (!chosen.isEmpty())
        m_newUserFolder->setText(MakeRelativePath(m_st.userData().Users()->Folder(), chosen));
}

// ---- users

void frmUsers::Label16()
{
    const auto user = m_st.userData().Users()->Add(std::make_shared<User>(m_st), QString(), true);
    if (!user)
        return;
    // This object stays behind the panel until it is added or given up. Its values fill the boxes
    // and are also what newUserPanelEdited compares them with, so an untouched panel counts as
    // unedited.
    m_editedNewUser = user;
    m_newUserName->setText(user->UserName());
    m_newUserFolder->setText(user->UserFolder());
    m_newUserPssw->setText(user->UserPassword());
    m_newUserPhone->setText(user->Phone());
    m_pctNewUser->adjustSize();
    // The point below the label is converted from the label's coordinates to the window's, where
    // the panel lives. A label 16 high at (120, 40) puts the panel at (120, 56).
    m_pctNewUser->move(m_label16->mapTo(this, QPoint(0, m_label16->height())));
    m_pctNewUser->raise();
    m_pctNewUser->show();
}

bool frmUsers::newUserPanelEdited() const
{
    // m_editedNewUser must be set when this is called.
    const auto& u = m_editedNewUser;
    return m_newUserName->text() != u->UserName() || m_newUserFolder->text() != u->UserFolder()
           || m_newUserPssw->text() != u->UserPassword() || m_newUserPhone->text() != u->Phone();
}

void frmUsers::hideNewUserPanel()
{
    m_pctNewUser->hide();
    // The pin holds the panel open only until it closes; the next "+" starts unpinned.
    m_newUserPinned = false;
    m_label16->setLit(false);
}

bool frmUsers::addEditedNewUser()
{
    const auto user = m_editedNewUser;
    if (!user)
        return false;
    user->setUserName(m_newUserName->text());
    user->setUserFolder(m_newUserFolder->text());
    user->setUserPassword(m_newUserPssw->text());
    user->setPhone(m_newUserPhone->text());
    // The texts are already in the user object when Add judges it. On a refusal the method leaves
    // the panel and its object in place, and the caller decides whether the panel closes.
    if (!m_st.userData().Users()->Add(user, QString(), false))
        return false;
    // The object is let go and the panel hidden before the refresh, which then stops at the hidden
    // panel and does not ask about a user who has just been added.
    m_editedNewUser.reset();
    hideNewUserPanel();
    fillUserList();
    RefreshUsersWindow();
    return true;
}

void frmUsers::Label24()
{
    addEditedNewUser();
}

void frmUsers::Label22()
{
    // Dropped first: RefreshUsersWindow below then closes the panel without asking whether to save
    // what is being given up.
    m_editedNewUser.reset();
    fillUserList();
    RefreshUsersWindow();
    hideNewUserPanel();
}

void frmUsers::Label15()
{
    const auto user = selectedUser();
    if (!user) {
        ask(QStringLiteral("Не выбран пользователь!"), Dialogs::OkOnly);
        return;
    }
    if (ask(QStringLiteral("Удалить пользователя ") + user->UserName() + QStringLiteral("?"),
            Dialogs::YesNo | Dialogs::Question | Dialogs::SystemModal)
        != Dialogs::Yes)
        return;
    const auto users = m_st.userData().Users();
    // The position is looked up after the question has been answered, because Remove takes an
    // index and not the user itself.
    users->Remove(int(users->Index(user.get())));
    m_selectedUser.reset();
    fillUserList();
    RefreshUsersWindow();
}

// ---- OutBox

void frmUsers::openFolder(const QString& path)
{
    // A folder that cannot be opened is passed over in silence; nothing in the window depends on
    // it.
    try {
        if (m_openFolder)
            m_openFolder(path);
    } catch (...) {
        // A file manager that cannot be started leaves nothing to undo.
    }
}

void frmUsers::Label29()
{
    if (const auto user = selectedUser())
        openFolder(user->UserFolderFullPath() + QStringLiteral("/OutBox/"));
}

void frmUsers::Label3()
{
    const auto user = selectedUser();
    if (!user)
        return;
    try {
        const QString folder = user->UserFolderFullPath();
        QString start = m_lastAddFolder;
        if (start.isEmpty())
            start = m_filesToSend->count() > 0 ? folder + QStringLiteral("/OutBox") : folder;
        // The "o" after "копир" is a Latin o, as the operators know the title.
        const QStringList files = m_st.dialogs().openFiles(
            QStringLiteral("Выберите файлы для копир") + QLatin1Char('o') + QStringLiteral("вания в OutBox"), start);
        if (files.isEmpty())
            return;
        m_lastAddFolder = QFileInfo(files.first()).absolutePath();
        user->AddToSend(files, false, false);
        // Shown again either way: files placed before a refusal are in the OutBox too.
        showSelectedUser();
    } catch (const RunTimeError& e) {
        ask(QStringLiteral("Ошибка: ") + e.description(), Dialogs::SystemModal | Dialogs::Critical,
            QStringLiteral("Ошибка № %1").arg(e.number()));
    }
}

void frmUsers::Label4()
{
    const auto user = selectedUser();
    const auto items = selectedInOrder(m_filesToSend);
    if (!user || items.isEmpty())
        return;
    const QString text = QStringLiteral("Удалить выбранн")
                         + (items.size() > 1 ? QStringLiteral("ые файлы?") : QStringLiteral("ый файл?"));
    if (ask(text, Dialogs::YesNo | Dialogs::DefaultButton2 | Dialogs::SystemModal) != Dialogs::Yes)
        return;
    const QString outbox = user->UserFolderFullPath() + QStringLiteral("/OutBox/");
    for (const QListWidgetItem* item : items) {
        const QString path = outbox + item->text();
        // Each file has its own guard, so one that cannot be deleted is reported and the rest are
        // still tried. A file that has gone in the meantime is skipped without a message.
        guard("Label4", [&path] {
            if (fileops::isFile(path))
                fileops::removeFile(path);
        });
    }
    // Must follow the loop, because refilling the list destroys the items the loop walks over.
    showSelectedUser();
}

// ---- sessions and their files

void frmUsers::Label10()
{
    const auto items = selectedInOrder(m_sessions);
    if (!m_shownSessions || items.isEmpty())
        return;
    QString text = QStringLiteral("Удалить выбранн")
                   + (items.size() == 1 ? QStringLiteral("ую сессию?") : QStringLiteral("ые сессии?"));
    // The two file lists hold the files of the selected sessions, so their counts tell what would
    // be lost. With both filled the warning names received and sent files; with one filled it
    // names that kind alone.
    const bool received = m_cFilesReceived->count() > 0;
    const bool sent = m_cFilesSended->count() > 0;
    if (received || sent) {
        text += QLatin1Char('\n');
        if (received)
            text += QStringLiteral("Будут удалены принятые") + (sent ? QStringLiteral(" и отправленные") : QString());
        else
            text += QStringLiteral("Будут удалены отправленные");
        text += QStringLiteral(" файлы!");
    }
    if (ask(text, Dialogs::YesNo | Dialogs::Question | Dialogs::DefaultButton2, QStringLiteral("Удаление сессии"))
        != Dialogs::Yes)
        return;
    QStringList names;
    // The items hold positions in the collection, and a removal could shift them. The names are
    // therefore gathered first and handed to Remove together.
    for (const QListWidgetItem* item : items)
        names << m_shownSessions->Item(item->data(Qt::UserRole))->IDConn();
    m_shownSessions->Remove(names);
    showSelectedUser();
}

void frmUsers::deleteSelectedFiles(QListWidget* list, const QString& box)
{
    const auto user = selectedUser();
    const auto items = selectedInOrder(list);
    if (!user || items.isEmpty())
        return;
    const QString text = QStringLiteral("Удалить выбранн")
                         + (items.size() == 1 ? QStringLiteral("ый файл?") : QStringLiteral("ые файлы?"));
    if (ask(text, Dialogs::YesNo | Dialogs::Question | Dialogs::DefaultButton2) != Dialogs::Yes)
        return;
    const QString folder = user->UserFolderFullPath() + QLatin1Char('/') + box + QLatin1Char('/');
    for (const QListWidgetItem* item : items) {
        // The item's data is the session's IDConn, which is also the name of the folder between
        // the box and the file: Sent, then the session, then the file name.
        const QString path = folder + item->data(Qt::UserRole).toString() + QLatin1Char('/') + item->text();
        // The name reported with an error follows the box, so a failure appears under the label
        // that was clicked.
        guard(box == QLatin1String("Sent") ? "Label12" : "Label14", [&path] {
            if (fileops::isFile(path))
                fileops::removeFile(path);
        });
    }
    // Only the file lists are filled again, so the selected sessions stay selected.
    showSessionFiles();
}

void frmUsers::Label12()
{
    deleteSelectedFiles(m_cFilesSended, QStringLiteral("Sent"));
}

void frmUsers::Label14()
{
    deleteSelectedFiles(m_cFilesReceived, QStringLiteral("InBox"));
}

void frmUsers::openSessionFolder(const QString& box)
{
    const auto user = selectedUser();
    // With several sessions selected, the folder of the current row is the one opened.
    const QListWidgetItem* item = m_sessions->currentItem();
    if (!user || !m_shownSessions || !item)
        return;
    const QString name = m_shownSessions->Item(item->data(Qt::UserRole))->IDConn();
    openFolder(user->UserFolderFullPath() + QLatin1Char('/') + box + QLatin1Char('/') + name + QLatin1Char('/'));
}

void frmUsers::Label26()
{
    openSessionFolder(QStringLiteral("Sent"));
}

void frmUsers::Label27()
{
    openSessionFolder(QStringLiteral("InBox"));
}

// ---- buttons

void frmUsers::Command1()
{
    if (plainCaption(m_command1->text()) != kCall) {
        m_st.rodi().StopPort();
    } else if (const auto user = selectedUser()) {
        // The call logs on as the user it dials, not as whoever was current before.
        m_st.userData().AssignCurrentUser(user->ID(), QString(), true);
        m_st.rodi().CallPhone(user->Phone());
    } else {
        ask(QStringLiteral("Не выбран пользователь!"), Dialogs::OkOnly);
    }
    m_command1->setText(withMnemonic(m_st.link.LinkMode == StatusTypes::Wait ? kCall : kHangUp));
}

bool frmUsers::saveChanges()
{
    // USERS.ini edited by hand (or by another program) since it was read: overwriting it
    // silently would lose that edit, so the operator chooses.
    if (m_st.userData().usersFileChangedSinceRead()) {
        const int answer =
            ask(QStringLiteral("Файл USERS.ini изменён после того, как был прочитан.\n"
                               "Загрузить его заново? Изменения, сделанные в этом окне, будут потеряны.\n"
                               "«Нет» записывает список из окна поверх файла."),
                Dialogs::YesNoCancel | Dialogs::Exclamation | Dialogs::SystemModal);
        if (answer == Dialogs::Cancel)
            return false;
        if (answer == Dialogs::Yes) {
            m_st.userData().LoadUsers();
            return true;
        }
    }
    m_st.settings().WriteSetting(QStringLiteral("NELK"), QStringLiteral("Users"), QStringLiteral("UsersFolder"),
                                 m_st.userData().Users()->Folder());
    m_st.userData().SaveUsers();
    return true;
}

void frmUsers::discardChanges()
{
    const auto users = m_st.userData().Users();
    users->setFolder(
        m_st.settings().ReadSetting(QStringLiteral("NELK"), QStringLiteral("Users"), QStringLiteral("UsersFolder")));
    m_text1->setText(users->Folder());
    m_st.userData().LoadUsers();
}

void frmUsers::Command5()
{
    if (!saveChanges())
        return;
    fillUserList();
    m_cUsers->setFocus();
    RefreshUsersWindow();
}

void frmUsers::Command3()
{
    if (ask(QStringLiteral("Отменить изменения?"), Dialogs::YesNo | Dialogs::Question | Dialogs::SystemModal)
        != Dialogs::Yes)
        return;
    discardChanges();
    fillUserList();
    RefreshUsersWindow();
}

void frmUsers::restoreMessages()
{
    // Both ways of closing lead here. The value is put back once, so a later call cannot write
    // this old setting over a newer one.
    if (m_messagesRestored)
        return;
    m_messagesRestored = true;
    m_st.rodi().setEnabledMessages(m_savedEnabledMessages);
}

// Takes the window away without asking about unsaved changes and without saving them. It hides
// instead of closing, because close() would run closeEvent and its question.
void frmUsers::closeForShutdown()
{
    guard("Unload", [this] { restoreMessages(); });
    m_busy = true;
    hide();
}

void frmUsers::closeEvent(QCloseEvent* event)
{
    bool keepOpen = false;
    guard("Unload", [&] {
        if (!m_st.userData().Users()->ChangesExist())
            return;
        const int answer = ask(QStringLiteral("Сохранить изменения?"),
                               Dialogs::YesNoCancel | Dialogs::Question | Dialogs::SystemModal);
        if (answer == Dialogs::Cancel)
            keepOpen = true;
        else if (answer == Dialogs::Yes)
            keepOpen = !saveChanges();
        else
            discardChanges();
    });
    if (keepOpen) {
        event->ignore();
        return;
    }
    guard("Unload", [this] { restoreMessages(); });
    m_busy = true;
    event->accept();
}

// ---- the Station's view

UsersWindowHost::~UsersWindowHost()
{
    // Deleting null is harmless, which covers a window that was not opened or has already deleted
    // itself on closing.
    delete m_window.data();
}

void UsersWindowHost::open(Station& station)
{
    // A window that is still open is used again with its edits and selection intact. One that was
    // closed has deleted itself through WA_DeleteOnClose, m_window then tests as null, and a new
    // one is built.
    if (!m_window) {
        m_window = new frmUsers(station);
        m_window->setAttribute(Qt::WA_DeleteOnClose);
    }
    m_window->show();
    // show() does nothing for a window that is already visible, so raising and activating bring it
    // to the front from behind others.
    m_window->raise();
    m_window->activateWindow();
}

void UsersWindowHost::closeForShutdown()
{
    if (!m_window)
        return;
    m_window->closeForShutdown();
    // Later, not now: the end may have been asked for from inside one of its questions.
    m_window->deleteLater();
}

bool UsersWindowHost::isVisible() const
{
    return m_window && m_window->isVisible();
}

void UsersWindowHost::setControl(const QString& name, const TerminalView::Control& state)
{
    // With no window the state is dropped, and nothing is lost: a window opened later takes its
    // caption from the link's mode.
    if (m_window)
        m_window->setControl(name, state);
}

TerminalView::Control UsersWindowHost::control(const QString& name) const
{
    return m_window ? m_window->control(name) : TerminalView::Control{};
}

}  // namespace nelk
