/*
 * Reads one HTTP/1.1 request per connection, over plain TCP or TLS, and passes it with a fresh
 * HttpResponder to the handler. Incoming bytes collect in a RequestBuffer, a child of the socket
 * found by object name, until the blank line after the head and then Content-Length body bytes
 * have arrived. Once a request has been handed over or rejected, the buffer is marked handled and
 * later bytes are discarded. Every response says Connection: close, and the socket closes once
 * finish() has been called and its write queue is empty. The socket deletes itself on disconnect,
 * taking its buffer, idle timer and responder with it.
 */
#include "httpserver.h"

#include <QSslSocket>
#include <QTimer>

namespace {

// Only the codes used here get a proper phrase; any other code still produces a valid status line,
// with the word "Status".
const char* reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 413:
        return "Payload Too Large";
    case 422:
        return "Unprocessable Entity";
    case 502:
        return "Bad Gateway";
    case 504:
        return "Gateway Timeout";
    default:
        return "Status";
    }
}

// If the head's terminating blank line has not appeared within this many bytes, the connection is
// aborted.
const int MaxHead = 64 * 1024;
// A client that sends nothing useful for this long is dropped.
const int IdleMs = 60000;

// What has arrived on one connection so far.
class RequestBuffer : public QObject
{
public:
    using QObject::QObject;
    // Everything read so far; headEnd stays -1 until "\r\n\r\n" is found.
    QByteArray bytes;
    int headEnd = -1;
    bool handled = false;
};

} // namespace

HttpResponder::HttpResponder(QTcpSocket* socket)
    : QObject(socket)
    , m_socket(socket)
{
    // With an empty write queue, the connection closes if finish() has already run; drained()
    // tells a streaming writer it may queue more.
    connect(socket, &QTcpSocket::bytesWritten, this, [this] {
        if (m_socket && m_socket->bytesToWrite() == 0) {
            if (m_done)
                m_socket->disconnectFromHost();
            emit drained();
        }
    });
    // A disconnect after finish() or abort() is expected; only an earlier one counts as the client
    // leaving.
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        if (!m_done) {
            m_gone = true;
            emit clientGone();
        }
    });
}

QByteArray HttpResponder::head(int status, qint64 contentLength, const QByteArray& contentType,
                               const QList<QPair<QByteArray, QByteArray>>& headers) const
{
    // For example, status 404 gives "HTTP/1.1 404 Not Found\r\n".
    QByteArray text = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
    text += "Content-Type: " + contentType + "\r\n";
    text += "Content-Length: " + QByteArray::number(contentLength) + "\r\n";
    text += "Connection: close\r\n";
    for (const auto& header : headers)
        text += header.first + ": " + header.second + "\r\n";
    return text + "\r\n";
}

void HttpResponder::send(int status, const QByteArray& body, const QByteArray& contentType,
                         const QList<QPair<QByteArray, QByteArray>>& headers)
{
    startStream(status, body.size(), contentType, headers);
    write(body);
    finish();
}

void HttpResponder::startStream(int status, qint64 contentLength, const QByteArray& contentType,
                                const QList<QPair<QByteArray, QByteArray>>& headers)
{
    if (m_socket)
        m_socket->write(head(status, contentLength, contentType, headers));
}

void HttpResponder::write(const QByteArray& bytes)
{
    if (m_socket && !bytes.isEmpty())
        m_socket->write(bytes);
}

void HttpResponder::finish()
{
    // If bytes are still queued, the bytesWritten handler closes the connection once they have
    // been flushed.
    m_done = true;
    if (m_socket && m_socket->bytesToWrite() == 0)
        m_socket->disconnectFromHost();
}

void HttpResponder::abort()
{
    m_done = true;
    if (m_socket)
        m_socket->abort();
}

qint64 HttpResponder::pendingBytes() const
{
    return m_socket ? m_socket->bytesToWrite() : 0;
}

HttpServer::HttpServer(Handler handler, QObject* parent)
    : QTcpServer(parent)
    , m_handler(std::move(handler))
{
}

void HttpServer::setTls(const QSslConfiguration& configuration)
{
    m_tls = configuration;
    m_useTls = true;
}

void HttpServer::incomingConnection(qintptr descriptor)
{
    QTcpSocket* socket = nullptr;
    if (m_useTls) {
        auto* tls = new QSslSocket(this);
        if (!tls->setSocketDescriptor(descriptor)) {
            delete tls;
            return;
        }
        tls->setSslConfiguration(m_tls);
        tls->startServerEncryption();
        socket = tls;
    } else {
        socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
    }
    // The timer is a child of the socket, so it is destroyed along with it.
    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    connect(idle, &QTimer::timeout, socket, &QTcpSocket::abort);
    idle->start(IdleMs);
    auto* buffer = new RequestBuffer(socket);
    buffer->setObjectName(QStringLiteral("twkRequestBuffer"));
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequest(socket); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

void HttpServer::readRequest(QTcpSocket* socket)
{
    // A missing buffer or a request already handled means extra bytes are read and dropped, so
    // readyRead does not keep firing.
    auto* state = socket->findChild<RequestBuffer*>(QStringLiteral("twkRequestBuffer"), Qt::FindDirectChildrenOnly);
    if (!state || state->handled) {
        socket->readAll();
        return;
    }
    state->bytes += socket->readAll();
    QByteArray& buffer = state->bytes;
    // The blank line is searched for only until it is found; its position is then reused while the
    // body arrives.
    if (state->headEnd < 0) {
        state->headEnd = buffer.indexOf("\r\n\r\n");
        if (state->headEnd < 0) {
            if (buffer.size() > MaxHead)
                socket->abort();
            return;
        }
    }
    const int headEnd = state->headEnd;
    // The head is split on '\n', and trimming strips each '\r'. For example, "GET /a?b=1 HTTP/1.1"
    // gives method GET, path "/a" and query b=1.
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
    HttpRequest request;
    request.method = start.value(0);
    const QUrl target(QString::fromUtf8(start.value(1)));
    request.path = target.path();
    request.query = QUrlQuery(target);
    for (int i = 1; i < lines.size(); ++i) {
        // Lines with no colon, or with a colon as the first character, are ignored.
        const int colon = lines.at(i).indexOf(':');
        if (colon > 0)
            request.headers.insert(lines.at(i).left(colon).trimmed().toLower(), lines.at(i).mid(colon + 1).trimmed());
    }
    bool ok = true;
    // A missing Content-Length means an empty body.
    const qint64 length = request.headers.value("content-length", "0").toLongLong(&ok);
    if (!ok || length < 0 || length > MaxBody) {
        state->handled = true;
        (new HttpResponder(socket))->send(413, "{\"error\":\"body too large or without length\"}");
        return;
    }
    // For example, with headEnd 100 the body starts at 104, so a length of 10 needs at least 114
    // buffered bytes.
    if (buffer.size() - headEnd - 4 < length)
        return;
    request.body = buffer.mid(headEnd + 4, int(length));
    state->handled = true;
    buffer.clear();
    m_handler(request, new HttpResponder(socket));
}
