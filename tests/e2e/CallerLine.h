#pragma once

#include "support/ManualClock.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>

#include <functional>

namespace nelk::test {

// The calling side of a call, played by a plain TCP client on the line of a virtual modem:
// it writes the caller's lines and frames and reads what the station sends, on the station's
// manual clock (every pump lets the sockets move and advances the clock one step).
class CallerLine {
public:
    explicit CallerLine(ManualClock& clock) : m_clock(clock) {}

    bool dial(quint16 port)
    {
        m_sock.connectToHost(QHostAddress::LocalHost, port);
        return pumpUntil([this] { return m_sock.state() == QAbstractSocket::ConnectedState; });
    }
    bool connected() const { return m_sock.state() == QAbstractSocket::ConnectedState; }
    // Hangs up from this end.
    void drop() { m_sock.abort(); }

    bool pumpUntil(const std::function<bool()>& done, int maxPumps = 20000)
    {
        for (int i = 0; i < maxPumps; ++i) {
            if (done())
                return true;
            settle();
            m_clock.pump();
            m_in += m_sock.readAll();
        }
        return done();
    }
    void pump(int times)
    {
        for (int i = 0; i < times; ++i) {
            settle();
            m_clock.pump();
            m_in += m_sock.readAll();
        }
    }

    void write(const QByteArray& bytes)
    {
        const int before = m_stationHolds ? m_stationHolds() : 0;
        m_sock.write(bytes);
        m_sock.flush();
        // The clock stands still until the station has received the bytes, however long the line
        // takes in real time, so no time limit of the station runs out meanwhile.
        if (m_stationHolds) {
            // A line that loses bytes never delivers them all: then the count stops growing.
            QDeadlineTimer limit(10000);
            QDeadlineTimer still(m_lossy ? 30 : 10000);
            int held = m_stationHolds();
            while (held < before + bytes.size() && !limit.hasExpired() && !still.hasExpired()) {
                QTest::qWait(1);
                if (const int now = m_stationHolds(); now != held) {
                    held = now;
                    still.setRemainingTime(m_lossy ? 30 : 10000);
                }
            }
        }
    }
    // One byte per write, the line moving in between.
    void type(const QByteArray& bytes)
    {
        for (char c : bytes) {
            write(QByteArray(1, c));
            pump(1);
        }
    }

    // Everything up to and including text; empty when it did not come.
    QByteArray take(const QByteArray& text, int maxPumps = 20000)
    {
        if (!pumpUntil([&] { return m_in.contains(text); }, maxPumps))
            return {};
        const qsizetype end = m_in.indexOf(text) + text.size();
        const QByteArray taken = m_in.left(end);
        m_in.remove(0, end);
        return taken;
    }
    QByteArray& pending() { return m_in; }

    // Packs a frame as the link carries it.
    static QByteArray frame(const QByteArray& data, quint8 type)
    {
        const quint8 len = type == 4 ? 0 : quint8(data.size());
        int sum = len + type;
        QByteArray f;
        f.append(char(0x01)).append(char(len)).append(char(type));
        if (type != 4) {
            f.append(data);
            for (char c : data)
                sum += quint8(c);
        }
        f.append(QByteArray::number(sum, 16).toUpper().rightJustified(4, '0'));
        f.append(char(0x03));
        return f;
    }

    // Accepts an offer just read and receives the file; the ACK and "OK" after its last frame
    // go out in one write or in two, pausePumps apart. Null when a frame was bad or did not come.
    QByteArray receiveFile(bool ackAndOkTogether = true, int pausePumps = 25)
    {
        write("\r");
        QByteArray data;
        for (;;) {
            if (!pumpUntil([this] { return frameReady(); }))
                return QByteArray();
            const quint8 len = quint8(m_in.at(1));
            const quint8 type = quint8(m_in.at(2));
            const qsizetype total = (type == 4 ? 0 : len) + 8;
            const QByteArray f = m_in.left(total);
            m_in.remove(0, total);
            if (f != frame(f.mid(3, type == 4 ? 0 : len), type))
                return QByteArray();
            data += f.mid(3, type == 4 ? 0 : len);
            if (type == 0 || type == 1) {
                write("\x06");
                continue;
            }
            if (ackAndOkTogether) {
                write("\x06OK");
            } else {
                write("\x06");
                pump(pausePumps);  // the sender reads the ACK on its own
                write("OK");
            }
            return data.isNull() ? QByteArray("") : data;
        }
    }

    // Announces a file and sends it frame by frame (each frame byte by byte when asked);
    // true when every frame was acknowledged and the station answered "OK".
    bool sendFile(const QByteArray& name, const QByteArray& data, bool byteByByte)
    {
        type("FILE=" + name + "|SIZE=" + QByteArray::number(data.size()) + "\r");
        if (take("\x10").isEmpty())  // the station polls: it is ready
            return false;
        qsizetype at = 0;
        do {
            const qsizetype n = std::min<qsizetype>(255, data.size() - at);
            const bool first = at == 0;
            const bool last = at + n == data.size();
            const quint8 t = data.isEmpty() ? 4 : first && last ? 3 : first ? 0 : last ? 2 : 1;
            const QByteArray f = frame(data.mid(at, n), t);
            if (byteByByte)
                type(f);
            else
                write(f);
            if (take("\x06").isEmpty())
                return false;
            at += n;
        } while (at < data.size());
        return !take("OK").isEmpty();
    }

    // How many bytes the station's port has received so far; lossy: the line may drop some.
    void setStationHolds(std::function<int()> count, bool lossy = false)
    {
        m_stationHolds = std::move(count);
        m_lossy = lossy;
    }

    // On a damaged line: accepts the offer just read and receives the file, asking for every
    // damaged or incomplete frame again. Null when the station gave up on the file.
    QByteArray receiveFileOnBadLine(int& repeats)
    {
        write("\r");
        QByteArray data;
        qint64 quietSince = m_clock.elapsedMs();
        qsizetype seen = m_in.size();
        for (int i = 0; i < 20000; ++i) {
            pump(1);
            if (m_in.size() != seen) {
                seen = m_in.size();
                quietSince = m_clock.elapsedMs();
            }
            if (m_in.contains("COMMAND:"))
                return QByteArray();
            while (!m_in.isEmpty() && m_in.at(0) != char(0x01))
                m_in.remove(0, 1);
            if (m_in.size() >= 3) {
                const quint8 type = quint8(m_in.at(2));
                const int len = type == 4 ? 0 : quint8(m_in.at(1));
                if (m_in.size() >= len + 8) {
                    const QByteArray f = m_in.left(len + 8);
                    if (type <= 4 && f == frame(f.mid(3, len), type)) {
                        m_in.remove(0, len + 8);
                        data += f.mid(3, len);
                        if (type == 0 || type == 1) {
                            write("\x06");
                        } else {
                            write("\x06OK");
                            return data.isNull() ? QByteArray("") : data;
                        }
                    } else {
                        m_in.clear();
                        write("\x0f");
                        ++repeats;
                    }
                    seen = m_in.size();
                    quietSince = m_clock.elapsedMs();
                    continue;
                }
            }
            if (!m_in.isEmpty() && m_clock.elapsedMs() - quietSince >= 300) {
                m_in.clear();  // the rest of this frame was lost
                write("\x0f");
                ++repeats;
                seen = 0;
                quietSince = m_clock.elapsedMs();
            }
        }
        return QByteArray();
    }

    // On a damaged line: announces and sends a file, sending a frame again when the station
    // asks or keeps polling without acknowledging it. True when its last frame was acknowledged.
    bool sendFileOnBadLine(const QByteArray& name, const QByteArray& data, int& repeats)
    {
        write("FILE=" + name + "|SIZE=" + QByteArray::number(data.size()) + "\r");
        if (!pumpUntil([this] { return m_in.contains('\x10') || m_in.contains('\x1b') || m_in.contains("COMMAND:"); },
                       3000)
            || !m_in.contains('\x10'))
            return false;
        m_in.clear();
        qsizetype at = 0;
        do {
            const qsizetype n = std::min<qsizetype>(255, data.size() - at);
            const bool first = at == 0;
            const bool last = at + n == data.size();
            const quint8 t = data.isEmpty() ? 4 : first && last ? 3 : first ? 0 : last ? 2 : 1;
            const QByteArray f = frame(data.mid(at, n), t);
            write(f);
            qint64 sentAt = m_clock.elapsedMs();
            for (int i = 0;; ++i) {
                if (i > 20000)
                    return false;
                pump(1);
                if (m_in.contains('\x06')) {
                    m_in.clear();
                    break;
                }
                if (m_in.contains("COMMAND:"))
                    return false;
                if (m_in.contains('\x0f') || m_clock.elapsedMs() - sentAt >= 1000) {
                    m_in.clear();
                    write(f);
                    ++repeats;
                    sentAt = m_clock.elapsedMs();
                }
            }
            at += n;
        } while (at < data.size());
        return true;
    }

private:
    // Lets bytes the station wrote arrive before its clock moves on.
    void settle()
    {
        QCoreApplication::processEvents();
        if (m_sock.bytesAvailable() == 0)
            m_sock.waitForReadyRead(1);
    }

    bool frameReady()
    {
        while (!m_in.isEmpty() && m_in.at(0) != char(0x01))
            m_in.remove(0, 1);  // the station's line ends and control bytes between frames
        if (m_in.size() < 3)
            return false;
        const quint8 type = quint8(m_in.at(2));
        return m_in.size() >= (type == 4 ? 0 : quint8(m_in.at(1))) + 8;
    }

    ManualClock& m_clock;
    std::function<int()> m_stationHolds;
    bool m_lossy = false;
    QTcpSocket m_sock;
    QByteArray m_in;
};

}  // namespace nelk::test
