#pragma once

#include "activityjournal.h"
#include "linkmessage.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>

class HostResource;

/**
 * Turns one data connection's requests and their replies into journal
 * entries. The worker tells it when a request begins, shows it the reply
 * before writing it and tells it when the request is handled. The entry is
 * made from the request and its first reply before that reply leaves, so
 * whoever has the answer finds the entry already there.
 *
 * Only items inside shares are recorded (theme items and the document root
 * are not the user's files), by their path below the host and without a
 * query. Reads and writes through one handle are one entry, from FileOpen to
 * FileClose. Request payloads and reply payloads are only ever counted.
 *
 * Lives on the worker's thread like the worker; without a journal every
 * call returns at once.
 */
class ActivityRecorder
{
public:
    explicit ActivityRecorder(HostResource* host);
    ~ActivityRecorder();
    ActivityRecorder(const ActivityRecorder&) = delete;
    ActivityRecorder& operator=(const ActivityRecorder&) = delete;

    /** Records into @p journal (which must outlive this recorder) as a new data connection. */
    void setJournal(ActivityJournal* journal);
    ActivityJournal* journal() const { return m_journal; }

    /** @p request, which must live until requestHandled(), is about to be handled. */
    void requestStarted(const LinkMessage& request);
    /**
     * The reply to the request being handled, whose payload holds
     * @p payloadSize bytes, is about to be written: the request is recorded.
     */
    void replyWritten(const LinkMessage& reply, qint64 payloadSize);
    /** The request has been handled; one whose handler gave up without a reply leaves nothing. */
    void requestHandled();
    /** The connection is over: handles still open end with it. */
    void connectionClosed();

private:
    /** The path below the host, "/share/..."; empty when it is not inside a share. */
    QString sharePath(const QString& requestPath) const;
    void record(const LinkMessage& request);
    void recordWholeItem(const LinkMessage& request, ActivityOperation operation, const QString& destinationKey);
    void recordOpen(const LinkMessage& request);
    QString replyError() const;

    HostResource* m_host = nullptr;
    ActivityJournal* m_journal = nullptr;
    int m_connection = 0;
    QHash<QString, ActivityJournal::Handle> m_handles;

    const LinkMessage* m_request = nullptr;
    LinkMessage::LinkMessageResult m_replyResult = LinkMessage::OK;
    QString m_replyError;
    QHash<QString, QVariant> m_replyData;
    qint64 m_replyPayloadSize = 0;
};
