/*
 * Serves one encrypted data connection to the cloud on its own thread. startInThread moves the
 * worker onto a new thread, threadStarted opens the LinkSocket, and each message that arrives
 * while the socket is connected is dispatched by type to a handler. The handler checks the path
 * below the host, acts on a CloudResource and, for most types, answers with one reply. Every reply
 * passes through writeReply, which first shows it to the ActivityRecorder and then writes the
 * header, the payload in slices and the tail, waiting in pushOut while too much is buffered. Open
 * file handles live in m_openResources, keyed by the request's "ID", and are released on
 * FileClose, when that ID is opened again, or in finish(), which stop() and the socket reaching
 * the unconnected state both lead to.
 */
#include "tarnwickfileworker.h"

#include "cloudendpoint.h"
#include "cloudresource.h"
#include "hostresource.h"
#include "linksocket.h"
#include "linkwire.h"
#include "processallocator.h"

#include <QDataStream>
#include <QDebug>
#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QThread>
#include <QTimer>

#include <limits>

namespace {

// First element below the host that names the virtual folder holding shares; insideShare treats it
// apart from real share names.
const QString kShared = QStringLiteral("shared");

// Empty elements are dropped, so "/h1//docs/" gives ["h1", "docs"] and a path made only of slashes
// gives an empty list, which checkPath reports as Empty.
QStringList splitPath(const QString& path)
{
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

// Sizes and positions go into replies as qlonglong so values beyond the int range are not
// narrowed.
QVariant int64Value(qint64 value)
{
    return QVariant(qlonglong(value));
}

// A number in the request, or nothing: absent keys and values that do not
// convert (a text that is not a number) count alike.
bool numberValue(const QHash<QString, QVariant>& data, const QString& key, qint64* value)
{
    const auto it = data.constFind(key);
    if (it == data.constEnd())
        return false;
    bool ok = false;
    const qint64 v = it.value().toLongLong(&ok);
    // On failure *value is left untouched, so a caller can preset a default and keep it, as
    // handleFileRead does with DefaultReadSize.
    if (ok)
        *value = v;
    return ok;
}

// Passing the text as the argument of "%s" keeps any percent sign in paths or IDs from being read
// as a format directive. Types other than debug, info and warning, fatal included, go out through
// qCritical.
void logLine(QtMsgType type, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    switch (type) {
    case QtDebugMsg:
        qDebug("%s", bytes.constData());
        break;
    case QtInfoMsg:
        qInfo("%s", bytes.constData());
        break;
    case QtWarningMsg:
        qWarning("%s", bytes.constData());
        break;
    default:
        qCritical("%s", bytes.constData());
        break;
    }
}

} // namespace

/** A looked-up resource that is deleted with this holder when it is a private copy, unless taken. */
class TarnwickFileWorker::Resolved
{
public:
    Resolved() = default;
    Resolved(const Resolved&) = delete;
    Resolved& operator=(const Resolved&) = delete;
    ~Resolved()
    {
        // Only a private copy is owned by the holder; a resource that is not a copy is left alone.
        // After take() the pointer is null and nothing is deleted.
        if (resource && resource->isCopy())
            delete resource;
    }

    // Hands ownership to the caller, as handleFileOpen does when it keeps the resource in
    // m_openResources.
    CloudResource* take()
    {
        CloudResource* r = resource;
        resource = nullptr;
        return r;
    }

    CloudResource* resource = nullptr;
    /** The path's elements below the host name. */
    QStringList parts;
};

// The parent argument is not used and the QObject gets no parent, since Qt refuses to move an
// object with a parent to another thread, and startInThread must move it.
TarnwickFileWorker::TarnwickFileWorker(HostResource* host, QObject*)
    : QObject(nullptr)
    , m_host(host)
    , m_closeTimer(new QTimer(this))
    , m_activity(host)
{
    // Single shot: stop() arms it after a graceful disconnect, and finish() stops it.
    m_closeTimer->setSingleShot(true);
    connect(m_closeTimer, &QTimer::timeout, this, [this] {
        // A peer that never takes the last bytes must not keep the
        // connection, and with it the worker's thread, alive.
        if (m_socket && m_socket->state() != QAbstractSocket::UnconnectedState)
            m_socket->abort();
    });
}

TarnwickFileWorker::~TarnwickFileWorker()
{
    // Handles are released before the socket goes, and its signals are cut first so that tearing
    // the socket down queues no call to onSocketClosed on a worker being destroyed.
    releaseAllHandles();
    if (m_socket) {
        disconnect(m_socket, nullptr, this, nullptr);
        delete m_socket;
        m_socket = nullptr;
    }
}

// The thread is parented to threadParent and returned, so ending it is up to the caller.
// threadStarted is queued and runs on the new thread once its event loop is running.
QThread* TarnwickFileWorker::startInThread(TarnwickFileWorker* worker, QObject* threadParent)
{
    auto* thread = new QThread(threadParent);
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &TarnwickFileWorker::threadStarted, Qt::QueuedConnection);
    // The worker goes with its thread, on its thread: whoever ends the thread
    // need not reach into the worker's event queue from outside.
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    thread->start(QThread::InheritPriority);
    return thread;
}

void TarnwickFileWorker::setReplyTimeout(int msec)
{
    // Values below 1, such as 0 or -5, become 1. The value bounds both pushOut's wait without
    // progress and the close timer armed by stop().
    m_replyTimeoutMs = qMax(1, msec);
}

void TarnwickFileWorker::threadStarted()
{
    // Opens at most one connection: a worker stopped before its thread started, or one that
    // already has a socket, does nothing here.
    if (m_stopped || m_socket)
        return;
    const CloudEndpoint::Endpoint endpoint = CloudEndpoint::endpoint();

    m_socket = new LinkSocket(true);
    // A child moves and dies with the worker; it is created on the worker's
    // thread, so both already live there.
    m_socket->setParent(this);
    // Verification follows the endpoint's configuration. onSslError only logs and never ignores
    // the errors, so a failed check ends the handshake.
    m_socket->setSslConfiguration(endpoint.sslConfiguration);
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);

    connect(m_socket, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), this,
            &TarnwickFileWorker::onSslError);
    connect(m_socket, &LinkSocket::newMessage, this, &TarnwickFileWorker::messageRecieved);
    // The worker counts as connected only once the TLS handshake is done; encrypted() is forwarded
    // straight on as linkConnected.
    connect(m_socket, &QSslSocket::encrypted, this, &TarnwickFileWorker::linkConnected);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &TarnwickFileWorker::onSocketError);
    // Every way a connection ends passes through the unconnected state, also
    // a connection that never came up (which emits no disconnected()). The
    // end is handled from the event loop, never inside a request handler
    // that is still using an open handle while its reply is written.
    connect(m_socket, &QAbstractSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
        // onSocketClosed checks the state again when it runs, so a socket that has left the
        // unconnected state by then is not finished.
        if (state == QAbstractSocket::UnconnectedState)
            QMetaObject::invokeMethod(this, &TarnwickFileWorker::onSocketClosed, Qt::QueuedConnection);
    });

    // The data connection uses the application-wide proxy setting, not a proxy of its own.
    m_socket->setProxy(QNetworkProxy::applicationProxy());
    m_socket->connectToHostEncrypted(endpoint.host, endpoint.port, QIODevice::ReadWrite,
                                     QAbstractSocket::AnyIPProtocol);
}

void TarnwickFileWorker::stop()
{
    // Callable from any thread: from another thread it posts itself by name to the worker's thread
    // and returns at once, so stop has to be invokable through the meta-object system.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, "stop", Qt::QueuedConnection);
        return;
    }
    // Set before anything else so that a threadStarted still waiting in the queue opens no socket.
    m_stopped = true;
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState) {
        // A connection still being made would otherwise come up after its
        // worker was declared gone.
        if (m_socket && m_socket->state() != QAbstractSocket::UnconnectedState)
            m_socket->abort();
        finish();
        return;
    }
    // A connected socket is closed gracefully so that replies already buffered can still leave;
    // finish() then follows through the unconnected state and onSocketClosed.
    m_socket->disconnectFromHost();
    // When the close completes at once no timer is needed; otherwise the close timer aborts the
    // socket after m_replyTimeoutMs.
    if (m_socket->state() != QAbstractSocket::UnconnectedState)
        m_closeTimer->start(m_replyTimeoutMs);
}

void TarnwickFileWorker::onSslError(QList<QSslError> errorList)
{
    // A data connection carries the user's files: a peer that fails
    // verification is not the cloud, and the handshake is refused. The link
    // client hands out a configuration without verification only when the
    // settings explicitly accept such a cloud (TreatSslErrorsAsWarnings).
    for (const QSslError& error : qAsConst(errorList))
        qWarning().noquote() << "FileWorker: cloud certificate refused:" << error.errorString();
}

void TarnwickFileWorker::onSocketError()
{
    // Only logged and signalled here; the end of the connection is handled once the socket reaches
    // the unconnected state.
    if (m_socket)
        qDebug().noquote() << "FileWorker: data connection error:" << m_socket->errorString();
    emit linkError();
}

void TarnwickFileWorker::onSocketClosed()
{
    // Queued from the stateChanged lambda, so the state is checked again in case it changed
    // between the signal and this call.
    if (m_socket && m_socket->state() == QAbstractSocket::UnconnectedState)
        finish();
}

void TarnwickFileWorker::finish()
{
    // After the first call it returns at once, so stop() and onSocketClosed can both reach it and
    // linkDisconnected goes out once per worker.
    if (m_finished)
        return;
    m_finished = true;
    m_closeTimer->stop();
    releaseAllHandles();
    emit linkDisconnected();
}

void TarnwickFileWorker::release(CloudResource* resource)
{
    // A null pointer, as m_openResources.value() gives for an unknown ID, is ignored. An open
    // resource is closed either way, but deleted only when it is a private copy.
    if (!resource)
        return;
    if (resource->isOpen())
        resource->close();
    if (resource->isCopy())
        delete resource;
}

void TarnwickFileWorker::releaseAllHandles()
{
    // The recorder ends the entries of handles still open before the handles themselves are
    // released.
    m_activity.connectionClosed();
    // The map is copied and cleared before any release, so it never holds a pointer to a resource
    // already deleted.
    const QList<CloudResource*> resources = m_openResources.values();
    m_openResources.clear();
    for (CloudResource* resource : resources)
        release(resource);
}

// --- dispatch ------------------------------------------------------------------

void TarnwickFileWorker::messageRecieved(LinkSocket* serverSocket, LinkMessage* message)
{
    if (!message)
        return;
    // Requests still queued behind a connection the worker gave up on have
    // nobody to answer; carrying them out would change files unseen.
    if (serverSocket && serverSocket->state() == QAbstractSocket::ConnectedState) {
        // requestHandled() runs on both paths, so the recorder never keeps the pointer to this
        // message past its handling. An exception is logged and not let out into Qt's event loop.
        try {
            m_activity.requestStarted(*message);
            handle(serverSocket, *message);
            m_activity.requestHandled();
        } catch (...) {
            m_activity.requestHandled();
            logLine(QtCriticalMsg, QStringLiteral("Critical error during handling message with type ")
                                       + message->messageTypeString() + QStringLiteral(" from ")
                                       + message->getSenderID());
        }
    }
    // Deleted through the event loop in every case: when handled, when skipped because the socket
    // is no longer connected, and when its handler threw.
    message->deleteLater();
}

void TarnwickFileWorker::handle(LinkSocket* socket, const LinkMessage& message)
{
    // Each known type goes to exactly one handler. UpdateShare is accepted but gets no reply.
    switch (message.getMessageType()) {
    case LinkMessage::Ping:
        handlePing(socket, message);
        return;
    case LinkMessage::FileInfo:
        handleFileInfo(socket, message);
        return;
    case LinkMessage::MkDir:
        handleMkDir(socket, message);
        return;
    case LinkMessage::Remove:
        handleRemove(socket, message);
        return;
    case LinkMessage::Copy:
    case LinkMessage::Move:
    case LinkMessage::Rename:
        handleCopyOrMove(socket, message);
        return;
    case LinkMessage::GetPublicLink:
        handleGetPublicLink(socket, message);
        return;
    case LinkMessage::RemovePublicLink:
        handleRemovePublicLink(socket, message);
        return;
    case LinkMessage::FileOpen:
        handleFileOpen(socket, message);
        return;
    case LinkMessage::FileClose:
        handleFileClose(socket, message);
        return;
    case LinkMessage::FilePos:
        handleFilePos(socket, message);
        return;
    case LinkMessage::FileSeek:
        handleFileSeek(socket, message);
        return;
    case LinkMessage::FileRead:
        handleFileRead(socket, message);
        return;
    case LinkMessage::FileWrite:
        handleFileWrite(socket, message);
        return;
    case LinkMessage::UpdateShare:
        return;
    default:
        break;
    }
    const qint32 type = message.getMessageType();
    // Types whose numeric value lies from Null to Rename but that no case took are logged as
    // misrouted; values outside that range are dropped without a word. Neither kind gets a reply.
    if (type >= LinkMessage::Null && type <= LinkMessage::Rename) {
        logLine(QtWarningMsg, QStringLiteral("FileWorker: you sent it to wrong guy: ") + message.messageTypeString()
                                  + QStringLiteral(" from ") + message.getSenderID());
    }
}

// --- replies -------------------------------------------------------------------

bool TarnwickFileWorker::sendOk(LinkSocket* socket, const LinkMessage& request, const QHash<QString, QVariant>& data,
                                const QHash<QString, QHash<QString, QVariant>>& entryData, const QByteArray& payload)
{
    LinkMessage reply;
    // The reply carries the request's type so the peer can pair it with its request. Callers that
    // leave out data, entries and payload send a bare OK.
    reply.setMessageType(request.getMessageType());
    reply.setResultCode(LinkMessage::OK);
    reply.setData(data);
    reply.setEntryData(entryData);
    reply.setPayLoad(payload);
    return writeReply(socket, reply);
}

bool TarnwickFileWorker::sendError(LinkSocket* socket, const LinkMessage& request,
                                   LinkMessage::LinkMessageResult result, const QString& text)
{
    // An error reply carries only the result code and the text, never data or payload.
    LinkMessage reply;
    reply.setMessageType(request.getMessageType());
    reply.setResultCode(result);
    reply.setErrorMsg(text);
    return writeReply(socket, reply);
}

bool TarnwickFileWorker::writeReply(LinkSocket* socket, const LinkMessage& reply)
{
    const QByteArray payload = reply.getPayLoad();
    // Recorded even when the reply can't go out: the request was carried out.
    m_activity.replyWritten(reply, payload.size());
    // A reply to a connection that is already gone is dropped after being recorded, and false
    // tells the caller that nothing left.
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return false;
    // The bytes on the wire are those of the socket's own writeMessage(); the
    // writing differs in two ways. A large payload goes out in slices, each
    // encrypted and handed to the network before the next is copied in, so
    // the peer decrypts one slice while this thread encrypts the next instead
    // of waiting for the whole reply. And the bytes waiting in the socket's
    // buffers are held below ReplyHighWater (the whole reply has left before
    // the call returns), giving up after replyTimeout() without progress: a
    // peer that stops reading costs at most one reply's memory and loses its
    // connection instead of blocking the worker forever. Waiting only above
    // the mark, not after every slice, keeps the kernel's send queue full
    // while the next slice is encrypted.
    QByteArray tail;
    {
        // The tail is serialised before anything is written, because the header is built from the
        // tail's size along with the type, result and payload.
        QDataStream stream(&tail, QIODevice::WriteOnly);
        stream.setVersion(LinkWire::StreamVersion);
        LinkWire::writeTail(stream, reply);
    }
    // A failed header write skips both the slice loop and the tail.
    bool written = socket->write(LinkWire::header(reply.getMessageType(), reply.getResultCode(), payload, tail.size()))
                != -1;
    // With a payload of two and a half slices of size S, offsets 0, S and 2S write S, S and S/2
    // bytes, each followed by pushOut down to ReplyHighWater. An empty payload skips the loop and
    // goes straight to the tail.
    for (qint64 offset = 0; written && offset < payload.size(); offset += ReplySliceSize) {
        const qint64 slice = qMin<qint64>(ReplySliceSize, payload.size() - offset);
        written = socket->write(payload.constData() + offset, slice) == slice && pushOut(socket, reply, ReplyHighWater);
    }
    if (written)
        written = socket->write(tail) != -1 && pushOut(socket, reply, 0);
    // Nothing more is logged when the connection is already down; pushOut has logged a timeout
    // itself before aborting.
    if (!written && socket->state() == QAbstractSocket::ConnectedState)
        qWarning("FileWorker: reply of type %s could not be written", qPrintable(reply.messageTypeString()));
    return written;
}

// The timeout measures time without progress, not the total time: each pass that lowers the
// pending count restarts the clock. With a 30000 ms timeout a slow but steady peer may take
// minutes to take a large reply, and only 30000 ms in which the count never falls aborts the
// socket.
bool TarnwickFileWorker::pushOut(LinkSocket* socket, const LinkMessage& reply, qint64 highWater)
{
    socket->flush();
    QElapsedTimer sinceProgress;
    sinceProgress.start();
    // Counts both plain bytes not yet encrypted and encrypted bytes not yet sent, so data buffered
    // on either side of the TLS layer keeps the loop waiting.
    qint64 pending = socket->bytesToWrite() + socket->encryptedBytesToWrite();
    while (pending > highWater) {
        if (socket->state() != QAbstractSocket::ConnectedState)
            return false;
        const qint64 left = m_replyTimeoutMs - sinceProgress.elapsed();
        if (left <= 0) {
            qWarning("FileWorker: reply of type %s not written within %d ms, closing the connection",
                     qPrintable(reply.messageTypeString()), m_replyTimeoutMs);
            socket->abort();
            return false;
        }
        // Blocks the worker's thread for at most the time left, and no other request is handled
        // meanwhile; flush() then hands on whatever the wait made ready to go.
        socket->waitForBytesWritten(int(left));
        socket->flush();
        const qint64 now = socket->bytesToWrite() + socket->encryptedBytesToWrite();
        // Only a fall counts as progress; a count that stays the same or grows leaves the clock
        // running.
        if (now < pending)
            sinceProgress.restart();
        pending = now;
    }
    return true;
}

// --- path resolution -----------------------------------------------------------

TarnwickFileWorker::PathCheck TarnwickFileWorker::checkPath(const QString& path, QStringList* partsBelowHost) const
{
    // The first element must equal the host name. On host "h1", "/h1/docs/a.txt" gives ["docs",
    // "a.txt"], "/h1" gives Ok with an empty list, and "/h2/docs" gives OtherHost. partsBelowHost
    // is written only on Ok.
    QStringList parts = splitPath(path);
    if (parts.isEmpty())
        return PathCheck::Empty;
    if (parts.first() != m_host->hostName())
        return PathCheck::OtherHost;
    parts.removeFirst();
    *partsBelowHost = parts;
    return PathCheck::Ok;
}

bool TarnwickFileWorker::answerPathCheck(LinkSocket* socket, const LinkMessage& request, PathCheck check,
                                         const QString& path)
{
    // Returns true only for Ok. In every other case the CantHandle reply has already been sent and
    // the handler must just return.
    switch (check) {
    case PathCheck::Ok:
        return true;
    case PathCheck::Empty:
        qDebug("Empty path");
        sendError(socket, request, LinkMessage::CantHandle, QStringLiteral("Empty path"));
        return false;
    case PathCheck::OtherHost:
        qDebug().noquote() << "Request to invalid node:" << path;
        sendError(socket, request, LinkMessage::CantHandle, QStringLiteral("Invalid node: ") + path);
        return false;
    }
    return false;
}

bool TarnwickFileWorker::lookUp(LinkSocket* socket, const LinkMessage& request, const QString& path,
                                const QString& query, bool useOrigin, const char* notFoundLog, Resolved* resolved)
{
    // resolved->parts must already hold the path below the host. If the resource that comes back
    // is a copy that no one takes, the holder deletes it at the end of the handler.
    resolved->resource = m_host->getChildClone(resolved->parts, query, useOrigin);
    if (!resolved->resource) {
        qDebug().noquote() << notFoundLog << path;
        sendError(socket, request, LinkMessage::CantHandle, QStringLiteral("Not found: ") + path);
        return false;
    }
    return true;
}

bool TarnwickFileWorker::resolve(LinkSocket* socket, const LinkMessage& request, const QString& path,
                                 const QString& query, bool useOrigin, const char* notFoundLog, Resolved* resolved)
{
    // The checked parts land in the holder itself, so lookUp and later insideShare work from the
    // same list.
    if (!answerPathCheck(socket, request, checkPath(path, &resolved->parts), path))
        return false;
    return lookUp(socket, request, path, query, useOrigin, notFoundLog, resolved);
}

bool TarnwickFileWorker::insideShare(const QStringList& partsBelowHost) const
{
    // The host root itself is not inside a share. ["shared"] alone is false and ["shared", "x"]
    // true; ["docs", ...] is true only if the host has a share called "docs".
    if (partsBelowHost.isEmpty())
        return false;
    // The "shared" folder itself is virtual; its items lie in shares.
    if (partsBelowHost.first() == kShared)
        return partsBelowHost.size() >= 2;
    return m_host->share(partsBelowHost.first()) != nullptr;
}

// --- whole-item requests -------------------------------------------------------

void TarnwickFileWorker::handlePing(LinkSocket* socket, const LinkMessage& message)
{
    qint64 counter = 0;
    QVariant value = 0;
    if (numberValue(message.getData(), QStringLiteral("ping"), &counter)) {
        // An absent or non-numeric counter answers 0. A number n answers n + 1, and the largest
        // qint64 wraps to 0 instead of overflowing.
        const qint64 next = counter == std::numeric_limits<qint64>::max() ? 0 : counter + 1;
        // The answer stays an int when it fits: 41 answers 42 as int, and 2147483647 answers
        // 2147483648 as qlonglong.
        if (next >= std::numeric_limits<int>::min() && next <= std::numeric_limits<int>::max())
            value = int(next);
        else
            value = qlonglong(next);
    }
    // Built by hand rather than through sendOk, because the reply type is PingReply and not the
    // request's own type.
    LinkMessage reply;
    reply.setMessageType(LinkMessage::PingReply);
    reply.setResultCode(LinkMessage::OK);
    reply.insertDataValue(QStringLiteral("ping"), value);
    writeReply(socket, reply);
}

void TarnwickFileWorker::handleFileInfo(LinkSocket* socket, const LinkMessage& message)
{
    const QHash<QString, QVariant> data = message.getData();
    if (!data.contains(QStringLiteral("fullpath"))) {
        sendError(socket, message, LinkMessage::BadData, QStringLiteral("Missing 'fullpath' attribute"));
        return;
    }
    const QString path = data.value(QStringLiteral("fullpath")).toString();
    const QString query = data.value(QStringLiteral("query")).toString();
    const bool children = data.value(QStringLiteral("children")).toBool();

    Resolved item;
    // Looked up with useOrigin false, as FileOpen does; the requests that change whole items pass
    // true.
    if (!resolve(socket, message, path, query, false, "File not found:", &item))
        return;
    // A successful lookup can still give a resource that does not exist, so existence is checked
    // on its own.
    if (!item.resource->exists()) {
        qDebug().noquote() << "File not found:" << path;
        sendError(socket, message, LinkMessage::CantHandle, QStringLiteral("Not found: ") + path);
        return;
    }
    int entryCount = 0;
    {
        const QHash<QString, QHash<QString, QVariant>> entries = children ? item.resource->getEntryData()
                                                                          : QHash<QString, QHash<QString, QVariant>>();
        entryCount = entries.size();
        sendOk(socket, message, item.resource->getData(), entries);
    }
    if (entryCount >= LargeListingEntries)
        ProcessAllocator::returnFreedPages();
}

void TarnwickFileWorker::handleMkDir(LinkSocket* socket, const LinkMessage& message)
{
    const QHash<QString, QVariant> data = message.getData();
    if (!data.contains(QStringLiteral("filePath"))) {
        sendError(socket, message, LinkMessage::BadData, QStringLiteral("Param 'filePath' needed"));
        return;
    }
    const QString path = data.value(QStringLiteral("filePath")).toString();
    Resolved item;
    if (!resolve(socket, message, path, QString(), true, "File not found:", &item))
        return;
    // Short-circuit: outside a share mkcol is never called, and the reply is the same as for a
    // failed mkcol.
    if (!insideShare(item.parts) || !item.resource->mkcol()) {
        sendError(socket, message, LinkMessage::CantHandle,
                  QStringLiteral("Can't create: ") + item.resource->fileName());
        return;
    }
    // The reply describes the directory just made, with its data and its entries.
    sendOk(socket, message, item.resource->getData(), item.resource->getEntryData());
}

void TarnwickFileWorker::handleRemove(LinkSocket* socket, const LinkMessage& message)
{
    const QHash<QString, QVariant> data = message.getData();
    if (!data.contains(QStringLiteral("filePath"))) {
        sendError(socket, message, LinkMessage::BadData, QStringLiteral("Param 'filePath' needed"));
        return;
    }
    const QString path = data.value(QStringLiteral("filePath")).toString();
    Resolved item;
    if (!resolve(socket, message, path, QString(), true, "Not found:", &item))
        return;
    // Flags count by value here, unlike FileOpen: "forced": false is not forced.
    const bool forced = data.value(QStringLiteral("forced")).toBool();
    // A non-empty directory is refused before the share check, so one outside a share also reports
    // "Not empty directory". With "forced" the removal is left to remove(true).
    if (!forced && item.resource->isDir() && !item.resource->entryList().isEmpty()) {
        qDebug().noquote() << "Directory not empty:" << path;
        sendError(socket, message, LinkMessage::CantHandle, QStringLiteral("Not empty directory"));
        return;
    }
    if (!insideShare(item.parts) || !item.resource->remove(forced)) {
        sendError(socket, message, LinkMessage::CantHandle, QStringLiteral("Unable to delete: ") + path);
        return;
    }
    sendOk(socket, message);
}

void TarnwickFileWorker::handleCopyOrMove(LinkSocket* socket, const LinkMessage& message)
{
    const LinkMessage::LinkMessageType type = message.getMessageType();
    // Rename reads its target from "newName", Copy and Move from "destPath". Each target is a full
    // path that must lie on this host.
    const bool rename = type == LinkMessage::Rename;
    const QString targetKey = rename ? QStringLiteral("newName") : QStringLiteral("destPath");
    const QHash<QString, QVariant> data = message.getData();
    if (!data.contains(QStringLiteral("filePath"))) {
        sendError(socket, message, LinkMessage::BadData,
                  rename ? QStringLiteral("Param 'filePath' is missing") : QStringLiteral("Param 'filePath' needed"));
        return;
    }
    if (!data.contains(targetKey)) {
        sendError(socket, message, LinkMessage::BadData,
                  rename ? QStringLiteral("Param 'newName' is missing") : QStringLiteral("Param 'destPath' needed"));
        return;
    }
    const QString sourcePath = data.value(QStringLiteral("filePath")).toString();
    const QString targetPath = data.value(targetKey).toString();
    Resolved source;
    QStringList targetParts;
    const PathCheck sourceCheck = checkPath(sourcePath, &source.parts);
    const PathCheck targetCheck = checkPath(targetPath, &targetParts);
    // An empty path on either side is answered before a wrong host on either.
    if (sourceCheck == PathCheck::Empty || targetCheck == PathCheck::Empty) {
        answerPathCheck(socket, message, PathCheck::Empty, sourcePath);
        return;
    }
    if (!answerPathCheck(socket, message, sourceCheck, sourcePath)
        || !answerPathCheck(socket, message, targetCheck, targetPath))
        return;
    // The source is looked up only after both paths have passed, so no copy of it is made for a
    // request that is refused.
    if (!lookUp(socket, message, sourcePath, QString(), true, "Not found:", &source))
        return;
    // Only a share maps to a local destination; anything else yields "/",
    // which no operation accepts.
    const QString target = m_host->getLocalPath(targetParts);

    bool done = false;
    QString failure;
    // Copy asks only that the destination map to a share, so items outside shares can be copied
    // into one. Move and Rename also require the source to be inside a share.
    if (type == LinkMessage::Copy) {
        done = source.resource->copy(target);
        failure = tr("Unable to copy '%1' to '%2'");
    } else if (type == LinkMessage::Move) {
        // A move takes the item away from where it was: that place must be a share too.
        done = insideShare(source.parts) && source.resource->move(target);
        failure = tr("Unable to move '%1' to '%2'");
    } else {
        done = insideShare(source.parts) && source.resource->rename(target);
        failure = tr("Unable to rename '%1' to '%2'");
    }
    if (!done) {
        // Both paths appear in the error text as the peer sent them, not as local paths.
        sendError(socket, message, LinkMessage::CantHandle, failure.arg(sourcePath, targetPath));
        return;
    }
    sendOk(socket, message);
}

void TarnwickFileWorker::handleGetPublicLink(LinkSocket* socket, const LinkMessage& message)
{
    const QHash<QString, QVariant> data = message.getData();
    if (!data.contains(QStringLiteral("filePath"))) {
        sendError(socket, message, LinkMessage::BadData, QStringLiteral("Missing 'filePath' attribute"));
        return;
    }
    const QString path = data.value(QStringLiteral("filePath")).toString();
    const auto linkDataIt = data.constFind(QStringLiteral("linkData"));
    // An absent "linkData" counts as an empty hash. The reply echoes the value as it came, not the
    // converted hash.
    const QVariant linkDataValue = linkDataIt != data.constEnd() ? linkDataIt.value() : QVariant(QVariantHash());
    const QHash<QString, QVariant> linkData = linkDataValue.toHash();
    logLine(QtInfoMsg, QStringLiteral("[GetPublicLink] Request for ") + path);

    Resolved item;
    if (!resolve(socket, message, path, QString(), true, "File not found:", &item))
        return;
    item.resource->updateUrl();
    const QString link = item.resource->getPublicLink(linkData);
    // The share database had no link made (its creator failed or did not
    // answer in time, or the link could not be stored): the cloud must not
    // hand out an empty link as if it were one.
    if (link.isEmpty() && item.resource->makesPublicLinks()) {
        sendError(socket, message, LinkMessage::CantHandle, QStringLiteral("Unable to create public link: ") + path);
        return;
    }
    // An empty link from a resource that does not make public links is still answered OK.
    sendOk(socket, message, {{QStringLiteral("link"), link}, {QStringLiteral("linkData"), linkDataValue}});
}

void TarnwickFileWorker::handleRemovePublicLink(LinkSocket* socket, const LinkMessage& message)
{
    const QHash<QString, QVariant> data = message.getData();
    if (!data.contains(QStringLiteral("filePath"))) {
        sendError(socket, message, LinkMessage::BadData, QStringLiteral("Missing 'filePath' attribute"));
        return;
    }
    const QString path = data.value(QStringLiteral("filePath")).toString();
    logLine(QtInfoMsg, QStringLiteral("[RemovePublicLink] Request for ") + path);

    Resolved item;
    if (!resolve(socket, message, path, QString(), true, "File not found:", &item))
        return;
    // removePublicLink returns nothing, so success is judged by asking for the link again
    // afterwards.
    item.resource->removePublicLink();
    // The share database could not let go of it: the link still works.
    if (item.resource->makesPublicLinks() && !item.resource->getPublicLink().isEmpty()) {
        sendError(socket, message, LinkMessage::CantHandle, QStringLiteral("Unable to remove public link: ") + path);
        return;
    }
    sendOk(socket, message);
}

// --- handle requests -----------------------------------------------------------

CloudResource* TarnwickFileWorker::handleFor(LinkSocket* socket, const LinkMessage& request, const char* missingText)
{
    // Shared by FilePos, FileSeek and FileRead. It sends the error itself, BadData when "ID" is
    // missing and CantHandle when no handle has that ID, and returns null so the caller just
    // returns.
    const QHash<QString, QVariant> data = request.getData();
    if (!data.contains(QStringLiteral("ID"))) {
        sendError(socket, request, LinkMessage::BadData, QString::fromLatin1(missingText));
        return nullptr;
    }
    const QString id = data.value(QStringLiteral("ID")).toString();
    CloudResource* resource = m_openResources.value(id);
    if (!resource)
        sendError(socket, request, LinkMessage::CantHandle, QStringLiteral("Unknown fileHandle ") + id);
    return resource;
}

void TarnwickFileWorker::handleFileOpen(LinkSocket* socket, const LinkMessage& message)
{
    const QHash<QString, QVariant> data = message.getData();
    if (!data.contains(QStringLiteral("filePath"))) {
        sendError(socket, message, LinkMessage::BadData, QStringLiteral("Missing 'filePath' attribute"));
        return;
    }
    if (!data.contains(QStringLiteral("ID"))) {
        qCritical("[FileOpen]: Missing 'ID' attribute");
        sendError(socket, message, LinkMessage::BadData, QStringLiteral("Missing 'ID' attribute"));
        return;
    }
    const QString path = data.value(QStringLiteral("filePath")).toString();
    const QString id = data.value(QStringLiteral("ID")).toString();
    const QString query = data.value(QStringLiteral("query")).toString();

    QIODevice::OpenMode mode = QIODevice::NotOpen;
    // Flags count by presence alone: "read": false still asks for reading.
    if (data.contains(QStringLiteral("read")))
        mode |= QIODevice::ReadOnly;
    if (data.contains(QStringLiteral("write")))
        mode |= QIODevice::WriteOnly;
    if (data.contains(QStringLiteral("append")))
        mode |= QIODevice::Append;
    if (data.contains(QStringLiteral("truncate")))
        mode |= QIODevice::Truncate;
    // Examples: no flags give ReadOnly; {truncate} gives WriteOnly|Truncate; {read, write} is not
    // read-only and stays ReadWrite; {append} stays Append.
    const bool readOnly = !(mode & (QIODevice::WriteOnly | QIODevice::Append | QIODevice::Truncate));
    // A request without any flag is a read, as its classification says; a
    // truncation without an access flag is a write. Neither would open otherwise.
    if (readOnly)
        mode |= QIODevice::ReadOnly;
    else if (!(mode & (QIODevice::WriteOnly | QIODevice::Append)))
        mode |= QIODevice::WriteOnly;

    Resolved item;
    if (!resolve(socket, message, path, query, false, "File not found:", &item))
        return;
    CloudResource* resource = item.resource;
    // Only a read needs the file to exist; a write may create it. A failed read also drops the
    // handle kept under that ID, if any.
    if (!resource->exists() && readOnly) {
        qDebug().noquote() << "File not exists:" << path;
        CloudResource* earlier = m_openResources.take(id);
        if (earlier != resource)
            release(earlier);
        sendError(socket, message, LinkMessage::CantHandle,
                  QStringLiteral("File doesn't exist ") + resource->fileName());
        return;
    }
    // Writes open only inside a share, reads wherever the lookup succeeds. A -1 from openResource
    // and the -1 given outside a share both answer "Can't open", and any handle already kept under
    // this ID stays as it was.
    const qint64 handle = (readOnly || insideShare(item.parts)) ? resource->openResource(mode) : -1;
    if (handle == -1) {
        qDebug().noquote() << "Can not open:" << path;
        sendError(socket, message, LinkMessage::CantHandle, QStringLiteral("Can't open: ") + resource->fileName());
        return;
    }
    // An ID opened again names the new item from now on; the earlier one is
    // unreachable and would otherwise hold its file open until the worker ends.
    CloudResource* earlier = m_openResources.value(id);
    if (earlier && earlier != resource)
        release(earlier);
    // Ownership passes from the holder to the map, so the holder's destructor deletes nothing.
    m_openResources.insert(id, item.take());
    // The reply carries the handle number and the item's size at opening.
    sendOk(socket, message,
           {{QStringLiteral("fh"), int64Value(handle)}, {QStringLiteral("size"), int64Value(resource->size())}});
}

void TarnwickFileWorker::handleFileClose(LinkSocket* socket, const LinkMessage& message)
{
    const QHash<QString, QVariant> data = message.getData();
    if (!data.contains(QStringLiteral("ID"))) {
        sendError(socket, message, LinkMessage::BadData, QStringLiteral("Missing 'ID' or 'fh' attribute"));
        return;
    }
    const QString id = data.value(QStringLiteral("ID")).toString();
    // Taken out of the map first, so the ID is free again whatever release does.
    CloudResource* resource = m_openResources.take(id);
    if (!resource) {
        // An unknown or already closed ID is still answered OK, so a repeated FileClose does not
        // fail.
        qWarning().noquote() << "File not found or already closed" << id;
        sendOk(socket, message);
        return;
    }
    // Closed before the answer, so that what was written is on disk when the cloud hears OK.
    release(resource);
    sendOk(socket, message);
}

void TarnwickFileWorker::handleFilePos(LinkSocket* socket, const LinkMessage& message)
{
    CloudResource* resource = handleFor(socket, message, "Missing 'ID' attribute");
    if (!resource)
        return;
    // A handle can stay in the map while no longer open; it answers "File is closed" instead of a
    // position.
    if (!resource->isOpen()) {
        sendError(socket, message, LinkMessage::CantHandle, QStringLiteral("File is closed"));
        return;
    }
    sendOk(socket, message, {{QStringLiteral("pos"), int64Value(resource->pos())}});
}

void TarnwickFileWorker::handleFileSeek(LinkSocket* socket, const LinkMessage& message)
{
    CloudResource* resource = handleFor(socket, message, "Missing 'ID' attribute");
    if (!resource)
        return;
    qint64 pos = 0;
    // Seeking needs a numeric "pos": a missing or non-numeric value is BadData. The reply gives
    // the position reached after the seek.
    if (!numberValue(message.getData(), QStringLiteral("pos"), &pos)) {
        sendError(socket, message, LinkMessage::BadData, QStringLiteral("Bad pos value"));
        return;
    }
    if (!resource->seek(pos)) {
        sendError(socket, message, LinkMessage::CantHandle, QStringLiteral("Seek failed"));
        return;
    }
    sendOk(socket, message, {{QStringLiteral("pos"), int64Value(resource->pos())}});
}

void TarnwickFileWorker::handleFileRead(LinkSocket* socket, const LinkMessage& message)
{
    const QHash<QString, QVariant> data = message.getData();
    if (!data.contains(QStringLiteral("ID")))
        qDebug("no id");
    CloudResource* resource = handleFor(socket, message, "Missing 'ID' attribute");
    if (!resource)
        return;
    if (!resource->isReadable()) {
        sendError(socket, message, LinkMessage::CantHandle, QStringLiteral("File is not readble"));
        return;
    }
    qint64 pos = 0;
    // "pos" is optional: when present the read starts there, otherwise at the position left by
    // earlier reads, writes or seeks.
    if (numberValue(data, QStringLiteral("pos"), &pos) && !resource->seek(pos)) {
        sendError(socket, message, LinkMessage::CantHandle, QStringLiteral("Can't seek before read."));
        return;
    }
    // Without "maxReadSize" DefaultReadSize bytes are read, a larger request is cut to
    // MaxReadSize, and 0 or a negative size reads nothing but still answers the position.
    qint64 limit = DefaultReadSize;
    numberValue(data, QStringLiteral("maxReadSize"), &limit);
    limit = qMin(limit, MaxReadSize);
    const QByteArray bytes = limit > 0 ? resource->read(limit) : QByteArray();

    QHash<QString, QVariant> reply{{QStringLiteral("pos"), int64Value(resource->pos())}};
    // "atEnd" is sent only when true; the key is simply absent otherwise.
    if (resource->atEnd())
        reply.insert(QStringLiteral("atEnd"), true);
    sendOk(socket, message, reply, {}, bytes);
}

void TarnwickFileWorker::handleFileWrite(LinkSocket* socket, const LinkMessage& message)
{
    const QHash<QString, QVariant> data = message.getData();
    if (!data.contains(QStringLiteral("ID"))) {
        sendError(socket, message, LinkMessage::BadData, QStringLiteral("Missing 'ID' attribute"));
        return;
    }
    const QString id = data.value(QStringLiteral("ID")).toString();
    // Looks the handle up itself rather than through handleFor, so each refusal can be logged at
    // info level with its ID.
    CloudResource* resource = m_openResources.value(id);
    if (!resource) {
        logLine(QtInfoMsg, QStringLiteral("Not found ") + id);
        sendError(socket, message, LinkMessage::CantHandle, QStringLiteral("Unknown fileHandle ") + id);
        return;
    }
    if (!resource->isWritable()) {
        logLine(QtInfoMsg, QStringLiteral("Not writable ") + id);
        sendError(socket, message, LinkMessage::CantHandle, QStringLiteral("File is not writable"));
        return;
    }
    qint64 pos = 0;
    // As for reads, "pos" is optional; without it the write goes to the current position.
    if (numberValue(data, QStringLiteral("pos"), &pos) && !resource->seek(pos)) {
        logLine(QtInfoMsg, QStringLiteral("Can't seek before write ") + id);
        sendError(socket, message, LinkMessage::CantHandle, QStringLiteral("Can't seek before write."));
        return;
    }
    // The whole payload of the request goes to the file in one call.
    const qint64 written = resource->write(message.getPayLoad());
    // A failed write is logged but still answered OK; the reply's "bytesWritten" then holds -1.
    if (written == -1)
        qCritical().noquote() << "Error writing" << resource->fileName();
    sendOk(
        socket, message,
        {{QStringLiteral("pos"), int64Value(resource->pos())}, {QStringLiteral("bytesWritten"), int64Value(written)}});
}
