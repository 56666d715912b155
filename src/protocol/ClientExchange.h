#pragma once


#include <QByteArray>
#include <QString>

namespace nelk {

class Station;
struct Frame;

// The calling side's exchange: answers to the server's prompts, fetching and delivering files.
class ClientExchange {
public:
    explicit ClientExchange(Station& station) : m_st(station) {}

    void TreatReturn(const QString& line);
    void NextClientStep();
    bool GiveFile(bool quiet);
    bool FindOutgoingFile(const QString& text, QString& name, QString& path, qint32& size);

private:
    Station& m_st;
};

}  // namespace nelk
