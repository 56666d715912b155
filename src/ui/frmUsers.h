#pragma once

#include "platform/Views.h"

#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QFrame;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace nelk {

class Station;
class User;
class Sessions;
class LabelButton;

// The Users window: the operator keeps the user database by hand. The users folder,
// the users with their folder, phone and password, each user's OutBox, his sessions and the
// files sent and received in them; it can also dial the selected user. Every question goes
// through the Station's dialogs service; while the window is open the database's reports are
// shown as message boxes.
class frmUsers final : public QWidget {
    Q_OBJECT
public:
    explicit frmUsers(Station& station, QWidget* parent = nullptr);
    ~frmUsers() override;

    // Opens a folder in the desktop's file manager; failures are ignored. Tests replace it.
    void setFolderOpener(std::function<void(const QString&)> open) { m_openFolder = std::move(open); }

    // Command1 as the link core sees it (RefreshTerminalButtons sets its caption).
    TerminalView::Control control(const QString& name) const;
    void setControl(const QString& name, const TerminalView::Control& state);

    // Shows Command5/Command3 while changes exist, puts the label-buttons back to flat and
    // closes the new-user panel when the pointer left it (asking first when it holds edits).
    // Run on pointer moves: it reads nothing from disk.
    void RefreshUsersWindow();

    // The end of the program: gives back the message setting and closes without questions
    // (the user database saves what is unsaved as it is released).
    void closeForShutdown();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // The operator's actions, named after the control that starts them.
    void Label2();   // "..." of Text1
    void Label25();  // "..." of UserFolder
    void Label23();  // "..." of NewUserFolder
    void Label16();  // "+" user
    void Label15();  // "x" user
    void Label24();  // "+" of the new-user panel
    void Label22();  // "x" of the new-user panel
    void Label29();  // ".\" OutBox
    void Label3();   // "+" files to send
    void Label4();   // "-" files to send
    void Label10();  // "x" sessions
    void Label12();  // "x" sent files
    void Label14();  // "x" received files
    void Label26();  // ".\" sent files
    void Label27();  // ".\" received files
    void Command1();
    void Command5();
    void Command3();

    void buildControls();
    LabelButton* labelButton(QWidget* parent, const QString& name, const QString& caption, const QString& tip,
                             void (frmUsers::*handler)());
    // Runs an operator action; a failure is reported, never thrown into Qt.
    void guard(const char* where, const std::function<void()>& action);

    void fillUserList();
    void showSelectedUser();
    void showSessionFiles();
    void sessionFiles(std::vector<std::pair<QString, QVariant>>& sent,
                      std::vector<std::pair<QString, QVariant>>& received);
    std::vector<std::pair<QString, QVariant>> sessionEntries();
    void scheduleFollow();
    void followStore();
    std::shared_ptr<User> selectedUser() const { return m_selectedUser; }
    // A label-button under the pointer: lit, every other one flat.
    void lightOnly(LabelButton* lit);
    void setFlat(QLineEdit* box, bool flat);

    void enteredBox(QLineEdit* box);
    void leftBox(QLineEdit* box);
    void applyUsersFolder(const QString& text);
    void storeIntoUser(QLineEdit* box);
    QString browseStart(const QString& text, bool userFolder) const;

    bool newUserPanelEdited() const;
    void hideNewUserPanel();
    bool addEditedNewUser();
    void deleteSelectedFiles(QListWidget* list, const QString& box);
    void openSessionFolder(const QString& box);
    void openFolder(const QString& path);
    QString appTitle() const;
    int ask(const QString& text, int style, const QString& title = QString());
    // False when the operator kept the changes unsaved after all.
    bool saveChanges();
    void discardChanges();
    void restoreMessages();

    Station& m_st;
    std::function<void(const QString&)> m_openFolder;

    QLineEdit* m_text1 = nullptr;
    QLineEdit* m_userFolder = nullptr;
    QLineEdit* m_phone = nullptr;
    QLineEdit* m_userPassword = nullptr;
    QListWidget* m_cUsers = nullptr;
    QListWidget* m_filesToSend = nullptr;
    QListWidget* m_sessions = nullptr;
    QListWidget* m_cFilesSended = nullptr;
    QListWidget* m_cFilesReceived = nullptr;
    QPushButton* m_command1 = nullptr;
    QPushButton* m_command5 = nullptr;
    QPushButton* m_command3 = nullptr;
    QPushButton* m_command4 = nullptr;
    LabelButton* m_label16 = nullptr;
    QFrame* m_pctNewUser = nullptr;
    QLineEdit* m_newUserName = nullptr;
    QLineEdit* m_newUserFolder = nullptr;
    QLineEdit* m_newUserPssw = nullptr;
    QLineEdit* m_newUserPhone = nullptr;
    QList<LabelButton*> m_labelButtons;

    std::shared_ptr<User> m_selectedUser;
    std::shared_ptr<nelk::Sessions> m_shownSessions;
    std::shared_ptr<User> m_editedNewUser;
    bool m_newUserPinned = false;
    QString m_lastAddFolder;
    bool m_savedEnabledMessages = false;
    bool m_messagesRestored = false;
    QString m_text1OnEntry;
    // A question is open: pointer moves and focus changes meanwhile are not the operator's.
    bool m_busy = false;
    bool m_followPending = false;
};

// The Station's view of the Users window: the window while one is open, nothing otherwise.
// The tray item "Пользователи" opens it (or raises the open one); closing it loses its state.
class UsersWindowHost final : public UsersWindowView {
public:
    UsersWindowHost() = default;
    ~UsersWindowHost() override;
    UsersWindowHost(const UsersWindowHost&) = delete;
    UsersWindowHost& operator=(const UsersWindowHost&) = delete;

    void open(Station& station);
    void closeForShutdown();
    frmUsers* window() const { return m_window; }

    bool isVisible() const override;
    void setControl(const QString& name, const TerminalView::Control& state) override;
    TerminalView::Control control(const QString& name) const override;

private:
    QPointer<frmUsers> m_window;
};

}  // namespace nelk
