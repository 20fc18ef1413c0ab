#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QUrlQuery>

#include <functional>

class QTcpSocket;

/** One HTTP request as read from a connection. */
struct HttpRequest
{
    QByteArray method;
    QString path;
    QUrlQuery query;
    /** Header names in lower case. */
    QHash<QByteArray, QByteArray> headers;
    QByteArray body;
};

/**
 * The answer to one request. Either send() everything at once, or
 * startStream() and write() pieces (waiting for drained() when
 * pendingBytes() is high), then finish(). The connection closes after the
 * response; a client that goes away first emits clientGone().
 */
class HttpResponder : public QObject
{
    Q_OBJECT

public:
    explicit HttpResponder(QTcpSocket* socket);

    void send(int status, const QByteArray& body, const QByteArray& contentType = "application/json",
              const QList<QPair<QByteArray, QByteArray>>& headers = {});
    void startStream(int status, qint64 contentLength, const QByteArray& contentType,
                     const QList<QPair<QByteArray, QByteArray>>& headers = {});
    void write(const QByteArray& bytes);
    void finish();
    /** Drops the connection (a stream that cannot be completed). */
    void abort();
    qint64 pendingBytes() const;
    bool isGone() const { return m_gone; }

signals:
    void drained();
    void clientGone();

private:
    QByteArray head(int status, qint64 contentLength, const QByteArray& contentType,
                    const QList<QPair<QByteArray, QByteArray>>& headers) const;

    QPointer<QTcpSocket> m_socket;
    bool m_gone = false;
    bool m_done = false;
};

/**
 * A small HTTP/1.1 server: plain, or over TLS when given a configuration.
 * One request per connection; bodies need a Content-Length.
 */
class HttpServer : public QTcpServer
{
    Q_OBJECT

public:
    using Handler = std::function<void(const HttpRequest& request, HttpResponder* responder)>;

    /** Largest request body accepted. */
    static constexpr qint64 MaxBody = 1024LL * 1024 * 1024;

    explicit HttpServer(Handler handler, QObject* parent = nullptr);
    /** Serve HTTPS with @p configuration. */
    void setTls(const QSslConfiguration& configuration);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void readRequest(QTcpSocket* socket);

    Handler m_handler;
    QSslConfiguration m_tls;
    bool m_useTls = false;
};
