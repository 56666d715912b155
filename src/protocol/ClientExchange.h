#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace nelk {

class Station;
class User;
namespace Ext {
struct Agreement;
}

// The calling side's exchange: answers to the server's prompts, fetching and delivering files.
class ClientExchange {
public:
    explicit ClientExchange(Station& station) : m_st(station) {}

    void TreatReturn(const QString& line);
    // The server refused our logon: its "USER:" again after our password, or its refusal
    // after the third. Reported as (Error 11, 42, "LOGON REFUSED " + user name); the call
    // ends and a task that placed it is held (Sheduler::TaskLogonRefused).
    void LogonRefused();
    static constexpr qint16 LogonRefusedNumber = 42;
    void NextClientStep();
    bool GiveFile(bool quiet);
    bool FindOutgoingFile(const QString& text, QString& name, QString& path, qint32& size);
    // Accepts the offer read last (the header is in Transfer): DataMode, CR to the server.
    // Called for the automatic exchange and by the Terminal window for a pending offer.
    void AcceptPendingOffer();

    // How long the call-back request waits for the server to hang up before this side goes on.
    static constexpr int CallBackPauseMs = 3000;

    // Whether the open "FILES /CNT" question got a number for its answer (a time-out also
    // leaves RemoteFileCount at 0, which must not read as "no files").
    bool remoteCountAnswered() const { return m_remoteCountAnswered; }
    void resetRemoteCount() { m_remoteCountAnswered = false; }

private:
    // The user this side works for; without one the exchange cannot go on (error 91).
    std::shared_ptr<User> currentUser();
    void completeLogon();
    bool proposeExtensions();
    void extensionsAgreed(const Ext::Agreement& answer);
    void requestCallBack(User& user);
    void offerReceived(const QString& received);
    void peerReady(const QString& line);
    void exchangeEnded();
    // The upload header of the file in Transfer, once its CRC field (if the call carries one)
    // is known.
    void sendHeader(const QString& crc);

    Station& m_st;
    bool m_remoteCountAnswered = false;
    // The checks of the extension's lines: proposals made, prompts that close an answer found
    // damaged, the repeats asked of an offer, our last upload header and its repeats.
    int m_proposals = 0;
    int m_promptsToSkip = 0;
    int m_offerRepeats = 0;
    QString m_header;
    int m_headerRepeats = 0;
};

}  // namespace nelk
