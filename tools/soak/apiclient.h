#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <functional>

class QNetworkAccessManager;

/** How one call of the cloud's JSON API ended. */
struct ApiResult
{
    enum Outcome {
        Answered, ///< a complete HTTP answer (any status)
        Closed,   ///< the connection was refused, closed or cut before the answer was complete
        Hung      ///< nothing moved for longer than the reply time-out
    };
    Outcome outcome = Closed;
    int status = 0;
    QByteArray body;  ///< the body; only its first 4 KiB when it was hashed
    QByteArray sha1;  ///< of the body, when hashing was asked for
    qint64 bytes = 0; ///< body bytes received
    QString error;

    bool ok() const { return outcome == Answered && status >= 200 && status < 300; }
    QJsonObject json() const;
    /** The error text of a refusal, as the cloud passed it on. */
    QString refusal() const;
};

using QueryItems = QList<QPair<QString, QString>>;

/**
 * Calls of the reference cloud's JSON API on 127.0.0.1. A call that sees
 * no progress for the stall limit is cut and reported as hung.
 */
class ApiClient : public QObject
{
    Q_OBJECT

public:
    ApiClient(quint16 port, int stallLimitMs, QObject* parent = nullptr);

    /** @p hashOnly: the body is hashed as it arrives instead of kept (downloads). */
    void call(const QByteArray& verb, const QString& path, const QueryItems& query, const QByteArray& body,
              bool hashOnly, std::function<void(const ApiResult&)> done);

private:
    QNetworkAccessManager* m_network;
    quint16 m_port;
    int m_stallLimitMs;
};
