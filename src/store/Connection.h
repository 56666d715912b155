#pragma once

#include "store/Sessions.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace nelk {

// How far the files a request sends have got; the automation's long members wait on it.
enum class SendProgress : quint8 {
    Idle = 0,
    SingleFile = 1,  // the only file, or the last of a series, is offered or on its way
    Series = 2,      // a file of a series is offered or on its way
    Delivered = 4,   // the series has gone out whole
};

// How far a fetch of the server's files has got.
enum class ReceiveProgress : quint8 {
    Idle = 0,          // nothing asked for, or the fetch is over
    Requested = 1,     // the calling side has asked for every file waiting for it
    LastFileSent = 3,  // serving side: the only or last file has gone out whole
    SeriesSent = 4,    // serving side: a series has gone out and nothing is left to offer
};

class StoreServices;

// One session of a user, named by the moment the link was established ("yyyy.mm.dd hhmmss"),
// with a folder of that name below the user's InBox and below his Sent. The call in progress
// (Station::LinkSession) is one too and carries the link's run-time state.
class Connection : public QObject {
    Q_OBJECT
    Q_PROPERTY(qint16 Index READ Index)
    Q_PROPERTY(QString IDConn READ IDConn)
    Q_PROPERTY(QDateTime DateConn READ DateConn)
    Q_PROPERTY(QString TimeConn READ TimeConn)
    Q_PROPERTY(qint32 Status READ status)
    Q_PROPERTY(qint32 WaitTime READ waitTime)
    Q_PROPERTY(bool CurrentRunTimeIsNew MEMBER CurrentRunTimeIsNew)

public:
    explicit Connection(StoreServices& station);
    ~Connection() override;

    nelk::Sessions* Parent() const { return m_parent; }
    // The user of the parent list, if any.
    User* user() const;
    qint16 Index() const { return m_index; }
    QString IDConn() const { return m_idConn; }
    QDateTime DateConn() const { return m_dateConn; }
    QString TimeConn() const { return m_timeConn; }

    // Names the session after the date (to the second); false when the name is not valid or,
    // with a user, already has a folder.
    bool SetIDConn(const QDateTime& date);
    // Plain setters.
    void setIDConnName(const QString& name) { m_idConn = name; }
    void setDateConn(const QDateTime& date) { m_dateConn = date; }
    void setTimeConn(const QString& time) { m_timeConn = time; }

    // Puts the files sent in the session into its Sent folder: no argument moves the whole
    // OutBox; a list (emptied to one "" entry afterwards) or one path moves files of the OutBox
    // and copies others.
    bool TakeAwaySended();
    bool TakeAwaySended(QStringList& PathArray);
    bool TakeAwaySended(const QString& path);

    qint16 FilesReceived(QStringList* PathArray = nullptr, bool FullPath = true);
    qint16 FilesSended(QStringList* PathArray = nullptr, bool FullPath = true);
    Q_INVOKABLE bool SelectFiles(qint32 Location = 0);
    Q_INVOKABLE bool GetFilesProperties();
    Q_INVOKABLE QVariant CurrentFileProperties(qint32 CurrentProperty = 7);

    // Run-time state of the link in progress, written by the link code.
    qint32 Status = 0;       // a StatusTypes value
    qint32 SessionMode = 0;  // Server 1 or Client 2
    nelk::SendProgress SendProgress = nelk::SendProgress::Idle;
    nelk::ReceiveProgress ReceiveProgress = nelk::ReceiveProgress::Idle;
    quint8 ExchangeStep = 0;  // 0, Send 6, Receive 8, Complete 13, Unknown 14
    // What this call agreed on beyond the classic link (the calling side's proposal), and
    // whether that proposal still waits for its answer.
    quint32 Extensions = 0;
    qint32 ExtensionWindow = 0;     // frames in flight, with sequenced frames
    qint32 ExtensionFrameSize = 0;  // data bytes of the largest sequenced frame
    bool ExtensionAsked = false;
    // A proposal went out (calling side) or was taken (answering side): the line may have
    // damaged its answer on the way, so each side's receiver follows the frames it is sent.
    bool ExtensionProposed = false;
    // Answering side: proposals answered in this call (a caller asks again when the answer
    // reached it damaged).
    int ExtensionAnswers = 0;
    qint32 WaitTime = 0;  // ms waited on the line
    // Names of the files of this call that did not cross, each reported once.
    QStringList FailedFiles;
    bool CurrentRunTimeIsNew = false;
    // The calling side's fetch: what the server offered (bare name, announced size), and
    // whether it said that nothing waits.
    QList<QPair<QString, qint64>> Offers;
    // Offered files this side already held whole from an earlier call: the sender had not
    // heard their last acknowledgement, and they were closed at their end, not stored again.
    QStringList StoredBefore;
    bool NothingWaiting = false;

    qint32 status() const { return Status; }
    // The session's folder below the user's InBox or Sent ("" without a user).
    QString sessionFolder(const QString& box) const;
    qint32 waitTime() const { return WaitTime; }

private:
    friend class Sessions;

    // Joins the list unless a session of that name is already in it.
    void attachTo(nelk::Sessions& list);
    bool takeAway(const QStringList& paths, bool oneByOne);

    StoreServices& m_st;
    QPointer<nelk::Sessions> m_parent;
    qint16 m_index = 0;
    QString m_idConn;
    QDateTime m_dateConn;
    QString m_timeConn;
};

}  // namespace nelk
