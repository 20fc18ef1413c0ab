/*
 * Calls the local JSON API over plain HTTP and reduces each call to an ApiResult with its status,
 * outcome, byte count and body, plus a SHA-1 of the body in hash-only mode. Each call keeps its
 * own shared State alive through the reply's lambdas, feeds it from readyRead and finished, and
 * hands the result to done when the reply finishes. A watchdog timer is restarted whenever data
 * moves. It aborts a call that stays silent for the stall limit, and such a call is reported as
 * Hung rather than Closed.
 */
#include "apiclient.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <limits>
#include <memory>

QJsonObject ApiResult::json() const
{
    // A body that is empty or not JSON gives an empty object, so refusal() then returns an empty
    // string.
    return QJsonDocument::fromJson(body).object();
}

QString ApiResult::refusal() const
{
    const QJsonObject object = json();
    return object.value(QStringLiteral("error")).toString();
}

ApiClient::ApiClient(quint16 port, int stallLimitMs, QObject* parent)
    : QObject(parent)
    , m_network(new QNetworkAccessManager(this))
    , m_port(port)
    , m_stallLimitMs(stallLimitMs)
{
}

void ApiClient::call(const QByteArray& verb, const QString& path, const QueryItems& query, const QByteArray& body,
                     bool hashOnly, std::function<void(const ApiResult&)> done)
{
    QUrl url(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path));
    QUrlQuery items;
    for (const auto& item : query)
        items.addQueryItem(item.first, QString::fromUtf8(QUrl::toPercentEncoding(item.second)));
    url.setQuery(items);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
    QNetworkReply* reply = m_network->sendCustomRequest(request, verb, body);

    struct State
    {
        ApiResult result;
        QCryptographicHash hash{QCryptographicHash::Sha1};
        bool hung = false;

        // bytes counts everything received. Without hashOnly the whole body is kept; with it, only
        // the first 4096 bytes are kept, next to the hash.
        void take(const QByteArray& bytes, bool hashOnly)
        {
            result.bytes += bytes.size();
            if (!hashOnly) {
                result.body += bytes;
                return;
            }
            hash.addData(bytes);
            // The start is kept: a refusal's reason is in it.
            if (result.body.size() < 4096)
                result.body += bytes.left(4096 - result.body.size());
        }
    };
    auto state = std::make_shared<State>();
    auto* watchdog = new QTimer(reply);
    watchdog->setSingleShot(true);
    watchdog->start(m_stallLimitMs);
    const auto moved = [watchdog, this] { watchdog->start(m_stallLimitMs); };
    connect(reply, &QNetworkReply::uploadProgress, watchdog, [watchdog, this](qint64 sent, qint64 total) {
        // Once the body is with the cloud it goes on to the node in 1 MiB
        // requests, each bounded by the reply time-out, and nothing shows
        // here until the answer.
        const qint64 parts = total > 0 && sent >= total ? total / (qint64(1024) * 1024) + 2 : 1;
        watchdog->start(int(qMin<qint64>(m_stallLimitMs * parts, std::numeric_limits<int>::max())));
    });
    connect(reply, &QNetworkReply::downloadProgress, watchdog, moved);
    connect(watchdog, &QTimer::timeout, reply, [state, reply] {
        state->hung = true;
        reply->abort();
    });
    connect(reply, &QIODevice::readyRead, reply, [state, reply, hashOnly] {
        const QByteArray bytes = reply->readAll();
        state->take(bytes, hashOnly);
    });
    connect(reply, &QNetworkReply::finished, this, [state, reply, hashOnly, done] {
        state->take(reply->readAll(), hashOnly);
        ApiResult& result = state->result;
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QNetworkReply::NetworkError error = reply->error();
        // An HTTP error status is an answer; a transport error is not.
        const bool transportFailed = error != QNetworkReply::NoError
                                  && (error < QNetworkReply::ContentAccessDenied || result.status == 0);
        // Hung is checked first because the watchdog's abort() also sets a transport error.
        if (state->hung)
            result.outcome = ApiResult::Hung;
        else if (transportFailed)
            result.outcome = ApiResult::Closed;
        else
            result.outcome = ApiResult::Answered;
        result.error = reply->errorString();
        if (hashOnly)
            result.sha1 = state->hash.result();
        reply->deleteLater();
        done(result);
    });
}
