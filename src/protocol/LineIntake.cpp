#include "protocol/LineIntake.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace nelk {

namespace {

constexpr QChar kCR = QLatin1Char('\r');
constexpr QChar kLF = QLatin1Char('\n');
constexpr QChar kBS = QLatin1Char('\x08');
constexpr QChar kESC = QLatin1Char('\x1b');

bool isLineEnd(QChar c)
{
    return c == kCR || c == kLF;
}

int capOf(LineIntake::Role role)
{
    return role == LineIntake::Role::Command ? LineIntake::CommandCap : LineIntake::LogonCap;
}

// What became of one character of the chunk.
enum Fate : qint64 {
    Dropped = -1,    // past its line's cap: neither kept, echoed nor shown
    Literal = -2,    // echoed as it is (a backspace that erased, CR, LF)
    Silent = -3,     // not echoed (ESC, a backspace that emptied the buffer)
    LostPlain = -4,  // echoed, but the buffer had been emptied before it
    LostMasked = -5,
};

}  // namespace

QString LineIntake::RemoveBackspaces(const QString& line)
{
    QString out;
    out.reserve(line.size());
    for (QChar c : line) {
        if (c == kBS)
            out.chop(1);
        else
            out += c;
    }
    return out;
}

qsizetype LineIntake::CutLineEnd(const QString& text, qsizetype at)
{
    qsizetype n = 1;
    if (at + n < text.size() && text.at(at + n) == kCR)
        ++n;
    if (at + n < text.size() && text.at(at + n) == kLF)
        ++n;
    return n;
}

LineIntake::Role LineIntake::next(Role role, QString& name, const QString& line, const LogonCheck& check)
{
    // An empty line is no name, and no password unless it logs on: the dialogue skips it.
    const bool empty = RemoveBackspaces(line).trimmed().isEmpty();
    switch (role) {
    case Role::Name:
        if (empty)
            return Role::Name;
        name = RemoveBackspaces(line);
        return Role::Password;
    case Role::Password: {
        const bool logsOn = !line.contains(Overlong) && check && check(name, RemoveBackspaces(line));
        if (empty && !logsOn)
            return Role::Password;
        return logsOn ? Role::Command : Role::Name;
    }
    case Role::Command: {
        QString upper = RemoveBackspaces(line).toUpper();
        if (upper.startsWith(QLatin1String("COMMAND:")))
            upper.remove(0, 8);
        return upper.startsWith(QLatin1String("LOGOFF")) ? Role::Name : Role::Command;
    }
    }
    return role;
}

LineIntake::Result LineIntake::take(const QString& buffer, const QString& chunk, const Start& start,
                                    const LogonCheck& check)
{
    Result r;
    // The buffer holds the line not yet complete; it had its backspaces applied as it came.
    QString stack = RemoveBackspaces(buffer);
    qsizetype lineStart = 0;
    for (qsizetype i = stack.size() - 1; i >= 0; --i) {
        if (isLineEnd(stack.at(i)) || stack.at(i) == kESC) {
            lineStart = i + 1;
            break;
        }
    }
    bool overlong = stack.indexOf(Overlong, lineStart) >= 0;

    // First the chunk is applied to the buffer: a backspace erases the character before it,
    // whichever line that is in. Each line end that starts a line remembers the line before it,
    // so that erasing it joins the two again in constant time.
    struct Joined {
        qsizetype at;
        qsizetype lineStart;
        bool overlong;
    };
    std::vector<Joined> ends;
    std::vector<qint64> fate(size_t(chunk.size()), Dropped);
    // Typed where a password was due: masked even if a backspace takes it out of every line.
    std::vector<bool> typedAsPassword(size_t(chunk.size()), false);
    Role role = start.role;  // what the line being taken in is for; decides its cap
    QString name = start.name;
    int endState = 0;  // 2: just after a line end (a CR may follow, then an LF), 1: after its CR
    bool emptied = false;
    qsizetype lostLength = 0;
    const bool loneBackspace = buffer.isEmpty() && chunk.size() == 1;

    for (qsizetype i = 0; i < chunk.size(); ++i) {
        const QChar c = chunk.at(i);
        qint64& f = fate[size_t(i)];
        if (c == kBS) {
            endState = 0;
            if (emptied || loneBackspace) {
                emptied = true;
                stack.clear();
                f = Silent;
                continue;
            }
            if (overlong)
                continue;
            if (!stack.isEmpty()) {
                const qsizetype at = stack.size() - 1;
                stack.chop(1);
                if (at < lineStart) {
                    if (!ends.empty() && ends.back().at == at) {
                        lineStart = ends.back().lineStart;
                        overlong = ends.back().overlong;
                        ends.pop_back();
                    } else {
                        lineStart = at;
                    }
                }
            }
            f = Literal;
        } else if (isLineEnd(c)) {
            f = Literal;
            lostLength = 0;
            if (emptied)
                continue;
            const bool sameEnd = (endState == 2 && c == kCR) || (endState >= 1 && c == kLF);
            if (sameEnd) {
                endState = c == kCR ? 1 : 0;
            } else {
                ends.push_back({stack.size(), lineStart, overlong});
                role = next(role, name, stack.mid(lineStart), check);
                endState = 2;
                overlong = false;
            }
            stack += c;
            lineStart = stack.size();
        } else if (c == kESC) {
            // The splitter discards the whole buffer for it; it ends a line only for the cap.
            endState = 0;
            f = Silent;
            lostLength = 0;
            if (emptied)
                continue;
            ends.push_back({stack.size(), lineStart, overlong});
            overlong = false;
            stack += c;
            lineStart = stack.size();
        } else {
            endState = 0;
            if (emptied) {
                if (lostLength >= capOf(role))
                    continue;
                ++lostLength;
                f = (start.maskAll || role == Role::Password) ? LostMasked : LostPlain;
                continue;
            }
            if (overlong)
                continue;
            if (stack.size() - lineStart >= capOf(role)) {
                overlong = true;
                stack += Overlong;
                ++r.overlongLines;
                continue;
            }
            f = stack.size();
            typedAsPassword[size_t(i)] = role == Role::Password;
            stack += c;
        }
    }

    // Then the lines are found in the result as the splitter will cut them, each with its role.
    std::vector<qsizetype> bounds;  // line i covers [bounds[i-1], bounds[i]), its line end included
    std::vector<Role> roles;
    role = start.role;
    name = start.name;
    qsizetype pos = 0;
    for (qsizetype j = pos; j < stack.size(); ++j) {
        if (!isLineEnd(stack.at(j)))
            continue;
        const qsizetype end = j + CutLineEnd(stack, j);
        bounds.push_back(end);
        roles.push_back(role);
        role = next(role, name, stack.mid(pos, j - pos), check);
        pos = end;
        j = end - 1;
    }
    bounds.push_back(std::numeric_limits<qsizetype>::max());
    roles.push_back(role);
    // With an ESC the splitter takes the whole buffer for one line, a password when one is due;
    // the lines it discards are masked as they would have been without it.
    const bool escapedPassword = start.role == Role::Password && stack.contains(kESC);
    const auto masked = [&](qsizetype at) {
        if (start.maskAll || escapedPassword)
            return true;
        const auto it = std::upper_bound(bounds.begin(), bounds.end(), at);
        return roles[size_t(it - bounds.begin())] == Role::Password;
    };

    r.echo.reserve(chunk.size());
    r.shown.reserve(chunk.size());
    for (qsizetype i = 0; i < chunk.size(); ++i) {
        const QChar c = chunk.at(i);
        const qint64 f = fate[size_t(i)];
        switch (f) {
        case Dropped:
            break;
        case Literal:
            r.echo += c;
            r.shown += c;
            break;
        case Silent:
            r.shown += c;
            break;
        case LostPlain:
            r.echo += c;
            r.shown += c;
            break;
        case LostMasked:
            r.echo += QLatin1Char('*');
            r.shown += QLatin1Char('*');
            break;
        default: {
            const QChar out = (typedAsPassword[size_t(i)] || masked(f)) ? QLatin1Char('*') : c;
            r.echo += out;
            r.shown += out;
        }
        }
    }
    r.buffer = std::move(stack);
    return r;
}

}  // namespace nelk
