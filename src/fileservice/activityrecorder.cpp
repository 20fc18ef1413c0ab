/*
 * Turns a file link's requests and replies into activity journal entries. requestStarted remembers
 * the current request, replyWritten records it from its first reply, and requestHandled forgets
 * it. Whole-item operations become single records, while FileOpen opens a journal handle keyed by
 * the request ID that later reads, writes and closes update. Only paths inside the host's shares
 * are recorded, and handles left open are closed by connectionClosed, which also runs on journal
 * replacement and destruction.
 */
#include "activityrecorder.h"

#include "hostresource.h"

namespace {

const QString kShared = QStringLiteral("shared");
const QString kId = QStringLiteral("ID");
const QString kFilePath = QStringLiteral("filePath");

} // namespace

ActivityRecorder::ActivityRecorder(HostResource* host)
    : m_host(host)
{
}

ActivityRecorder::~ActivityRecorder()
{
    connectionClosed();
}

void ActivityRecorder::setJournal(ActivityJournal* journal)
{
    connectionClosed();
    m_journal = journal;
    // Each journal gives this recorder a fresh connection id for its records; without a journal it
    // is 0 and nothing is recorded.
    m_connection = journal ? journal->newConnection() : 0;
}

void ActivityRecorder::requestStarted(const LinkMessage& request)
{
    // Holds only a pointer, so the request must outlive its first reply unless requestHandled
    // clears it first.
    m_request = &request;
}

void ActivityRecorder::replyWritten(const LinkMessage& reply, qint64 payloadSize)
{
    // Only a request's first reply tells what became of it.
    if (!m_journal || !m_request)
        return;
    const LinkMessage& request = *m_request;
    // Clearing it here makes later replies to the same request return early.
    m_request = nullptr;
    m_replyResult = reply.getResultCode();
    m_replyPayloadSize = payloadSize;
    // A FileRead, by far the most frequent request, needs nothing more.
    const LinkMessage::LinkMessageType type = reply.getMessageType();
    m_replyError = m_replyResult == LinkMessage::OK ? QString() : reply.getErrorMsg();
    // Reply data is kept only for FileOpen, which reports size, and FileWrite, which reports
    // bytesWritten.
    m_replyData = type == LinkMessage::FileOpen || type == LinkMessage::FileWrite ? reply.getData()
                                                                                  : QHash<QString, QVariant>();
    record(request);
}

void ActivityRecorder::requestHandled()
{
    m_request = nullptr;
}

QString ActivityRecorder::replyError() const
{
    if (m_replyResult == LinkMessage::OK)
        return QString();
    // A failed reply without a message still yields a nonempty error, so the record is not
    // mistaken for a success.
    return m_replyError.isEmpty() ? QStringLiteral("Failed") : m_replyError;
}

void ActivityRecorder::record(const LinkMessage& request)
{
    switch (request.getMessageType()) {
    case LinkMessage::MkDir:
        recordWholeItem(request, ActivityOperation::Create, QString());
        return;
    case LinkMessage::Remove:
        recordWholeItem(request, ActivityOperation::Remove, QString());
        return;
    case LinkMessage::Copy:
        recordWholeItem(request, ActivityOperation::Copy, QStringLiteral("destPath"));
        return;
    case LinkMessage::Move:
        recordWholeItem(request, ActivityOperation::Move, QStringLiteral("destPath"));
        return;
    case LinkMessage::Rename:
        recordWholeItem(request, ActivityOperation::Rename, QStringLiteral("newName"));
        return;
    case LinkMessage::GetPublicLink:
        recordWholeItem(request, ActivityOperation::Publish, QString());
        return;
    case LinkMessage::RemovePublicLink:
        recordWholeItem(request, ActivityOperation::Unpublish, QString());
        return;
    case LinkMessage::FileOpen:
        recordOpen(request);
        return;
    default:
        break;
    }

    const LinkMessage::LinkMessageType type = request.getMessageType();
    if (type != LinkMessage::FileRead && type != LinkMessage::FileWrite && type != LinkMessage::FileClose)
        return;
    // Reads, writes and closes are tied to an open by the ID; an ID with no recorded open is
    // ignored.
    const auto handleIt = m_handles.constFind(request.getData().value(kId).toString());
    if (handleIt == m_handles.constEnd())
        return;
    const ActivityJournal::Handle handle = handleIt.value();
    if (type == LinkMessage::FileClose) {
        // The close ends the handle whatever the reply result.
        m_handles.remove(handleIt.key());
        m_journal->close(handle);
        return;
    }
    if (m_replyResult != LinkMessage::OK) {
        m_journal->fail(handle, replyError());
        return;
    }
    if (type == LinkMessage::FileRead) {
        m_journal->addBytes(handle, m_replyPayloadSize);
        return;
    }
    // A negative bytesWritten marks a failed write even under an OK result.
    const qint64 written = m_replyData.value(QStringLiteral("bytesWritten")).toLongLong();
    if (written < 0)
        m_journal->fail(handle, QStringLiteral("Error writing"));
    else
        m_journal->addBytes(handle, written);
}

void ActivityRecorder::connectionClosed()
{
    if (!m_journal)
        return;
    for (const ActivityJournal::Handle& handle : qAsConst(m_handles))
        m_journal->close(handle, QStringLiteral("Connection closed before FileClose"));
    m_handles.clear();
}

QString ActivityRecorder::sharePath(const QString& requestPath) const
{
    // With host name "h", "/h/docs/a.txt" becomes "/docs/a.txt" when "docs" is a share.
    // "/h/shared" alone is rejected, since the virtual folder needs an item below it, and
    // "/other/docs" is rejected for its first part.
    QStringList parts = requestPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() < 2 || parts.first() != m_host->hostName())
        return QString();
    parts.removeFirst();
    // The "shared" folder itself is virtual; its items lie in shares.
    const bool inside = parts.first() == kShared ? parts.size() >= 2 : m_host->share(parts.first()) != nullptr;
    if (!inside)
        return QString();
    return QLatin1Char('/') + parts.join(QLatin1Char('/'));
}

void ActivityRecorder::recordWholeItem(const LinkMessage& request, ActivityOperation operation,
                                       const QString& destinationKey)
{
    const QHash<QString, QVariant> data = request.getData();
    const QString path = sharePath(data.value(kFilePath).toString());
    const QString destination = destinationKey.isEmpty() ? QString() : sharePath(data.value(destinationKey).toString());
    // A copy out of a theme folder into a share still changes a share.
    if (path.isEmpty() && destination.isEmpty())
        return;
    m_journal->record(m_connection, operation, path, destination, replyError());
}

void ActivityRecorder::recordOpen(const LinkMessage& request)
{
    const QHash<QString, QVariant> data = request.getData();
    const QString id = data.value(kId).toString();
    // Any of the write, append or truncate keys makes it a write; their values are not read.
    const ActivityOperation operation = data.contains(QStringLiteral("write"))
                                             || data.contains(QStringLiteral("append"))
                                             || data.contains(QStringLiteral("truncate"))
                                          ? ActivityOperation::Write
                                          : ActivityOperation::Read;
    const QString path = sharePath(data.value(kFilePath).toString());

    // The worker forgets an ID's earlier item when it opens another under it,
    // and when a read of a missing item names it.
    const bool earlierDropped = m_replyResult == LinkMessage::OK
                             || m_replyError.startsWith(QStringLiteral("File doesn't exist "));
    // Runs before the path check, so even an open outside the shares closes the earlier handle
    // under this ID.
    if (earlierDropped && m_handles.contains(id))
        m_journal->close(m_handles.take(id));

    if (path.isEmpty())
        return;
    if (m_replyResult != LinkMessage::OK) {
        m_journal->recordFailedOpen(m_connection, operation, path, replyError());
        return;
    }
    bool sizeKnown = false;
    // A size that does not convert is passed as -1.
    const qint64 size = m_replyData.value(QStringLiteral("size")).toLongLong(&sizeKnown);
    m_handles.insert(id, m_journal->open(m_connection, operation, path, sizeKnown ? size : -1));
}
