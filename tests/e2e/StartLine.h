#pragma once

#include <QByteArray>

namespace nelk::test {

// The program's start-up line, "NELK: started, ..." up to its line end, once all of it came
// in `output`; empty before.
inline QByteArray startLine(const QByteArray& output)
{
    const qsizetype at = output.indexOf("NELK: started");
    const qsizetype end = at < 0 ? -1 : output.indexOf('\n', at);
    return end < 0 ? QByteArray() : output.mid(at, end - at + 1);
}

// The line its virtual modem took, from "... virtual modem listening on host:port" in the
// start-up line (the program binds "Listen = host:0" to a port of the system's choosing);
// 0 without one.
inline quint16 listeningPort(const QByteArray& output)
{
    const QByteArray line = startLine(output);
    const qsizetype at = line.indexOf("listening on ");
    if (at < 0)
        return 0;
    const QByteArray address = line.mid(at + 13).trimmed();
    return quint16(address.mid(address.lastIndexOf(':') + 1).toUInt());
}

}  // namespace nelk::test
