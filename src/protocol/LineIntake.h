#pragma once

#include <QString>

#include <functional>

namespace nelk {

// How the answering side takes in a received chunk before its lines are split: backspaces
// applied to the buffer, the echo with the password masked, and every line held to a cap.
//
// The echo and the splitter must agree on where each line ends, or a password typed ahead
// would be echoed as if it were a name; so the chunk is first applied to the buffer and the
// lines are then found in the result by the splitter's own rule (CutLineEnd), each given the
// role the logon dialogue will give it. Everything is one pass over the text, however many
// backspaces it holds.
class LineIntake {
public:
    // What a line will be taken for when it is dispatched.
    enum class Role { Name, Password, Command };

    // Whether this name and password log on; the logon's own check.
    using LogonCheck = std::function<bool(const QString& name, const QString& password)>;

    struct Start {
        Role role = Role::Command;
        QString name;          // the user name already given, when the next line is a password
        bool maskAll = false;  // every character is masked (a chunk known to be a password)
    };

    struct Result {
        QString buffer;         // the receive buffer with the chunk taken in
        QString echo;           // what goes back to the caller
        QString shown;          // the chunk as this side's Terminal window may show it
        int overlongLines = 0;  // lines of this chunk that passed their cap
    };

    // Longest command line; longest user name or password. What passes the cap is dropped and
    // the line is marked with Overlong, which no name, password or command holds.
    static constexpr int CommandCap = 64 * 1024;
    static constexpr int LogonCap = 256;
    static constexpr QChar Overlong = QChar(0xFFFF);

    static Result take(const QString& buffer, const QString& chunk, const Start& start, const LogonCheck& check);

    // Removes backspaces from a line: each takes the character before it along (one in first
    // place only itself).
    static QString RemoveBackspaces(const QString& line);

    // The length of the line end that starts at text[at] (a CR or LF): that character, then one
    // CR and then one LF directly behind it, so CR LF, LF CR, CR CR and LF LF are one line end.
    static qsizetype CutLineEnd(const QString& text, qsizetype at);

    // The role of the line after this one, as the logon dialogue goes on.
    static Role next(Role role, QString& name, const QString& line, const LogonCheck& check);
};

}  // namespace nelk
