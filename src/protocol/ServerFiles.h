#pragma once

#include <QString>

namespace nelk {

class Station;

// The answering side's file transfer commands: GETFILE, GETALLFILES, FILE= and FILES.
class ServerFiles {
public:
    explicit ServerFiles(Station& station) : m_st(station) {}

    bool CheckFile(const QString& name);
    // Offers the next entry of GiveList.
    bool GetFile();
    bool GetAllFiles();
    // FILE=: the caller announces an upload (the command line upper-cased).
    void ReceiveFile(const QString& upper);
    // The caller answered the offer with AGAIN (it reached it damaged): the same offer goes
    // again; false when the call does not check offers or it went often enough.
    bool offerAgain();
    bool ParseFileHeader(const QString& header);
    // Why the last header was refused: "BAD_FILENAME" or "BAD_FILE_SIZE>" and the size's text.
    const QString& refusal() const { return m_refusal; }
    QString MakeInBoxPath(QString& name, const QString& folder);
    void ListFolder(const QString& path, bool fullPaths, bool withSubfolders);
    // Hands a non-empty SentList to the session, which moves the files to its Sent folder.
    void TakeAwaySended();

    // CurrentFolder, or the current user's OutBox when it is empty.
    QString currentFolderPath();

private:
    // The session's folder below the user's InBox.
    QString inBoxFolder();
    QString temporaryName(const QString& folder);
    bool isGuarded(const QString& path);
    void expectAnswer(bool nextOfSeries);
    // Sends the offer of the file in Transfer, once its CRC field (if the call carries one) is known.
    void makeOffer(const QString& crc);

    Station& m_st;
    QString m_refusal;
    QString m_offer;  // the last offer's line, without its CR LF and colon
    int m_offerRepeats = 0;
    int m_headerRepeats = 0;
};

}  // namespace nelk
