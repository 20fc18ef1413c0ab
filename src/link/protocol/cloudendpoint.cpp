/*
 * Keeps the cloud's host, link port, TLS configuration and share table in one process-wide
 * EndpointState, reached only through state(). Every getter returns a copy and every setter stores
 * one, each under the same mutex, so readers on worker threads never hold a reference into shared
 * data. endpoint() takes the lock once for host, port and configuration, so the three cannot come
 * from different updates. reset() puts all four back to their starting values.
 */
#include "cloudendpoint.h"

#include <QMutex>
#include <QMutexLocker>

#include <optional>

namespace {

// One mutex guards all four fields, which is what lets endpoint() read several of them as one
// consistent set.
struct EndpointState
{
    QMutex mutex;
    QString host = QString::fromLatin1(CloudEndpoint::DefaultCloudHost);
    quint16 port = CloudEndpoint::DefaultCloudPort;
    // Empty until a device certificate is loaded: even a default
    // configuration would load and initialise the TLS library.
    std::optional<QSslConfiguration> sslConfiguration;
    QHash<QString, QString> shares;
};

// Built on first use, so that no thread can see it half-constructed and no
// other static's initialisation order matters.
EndpointState& state()
{
    static EndpointState s;
    return s;
}

} // namespace

QString CloudEndpoint::cloudHost()
{
    QMutexLocker lock(&state().mutex);
    return state().host;
}

void CloudEndpoint::setCloudHost(const QString& host)
{
    QMutexLocker lock(&state().mutex);
    state().host = host;
}

quint16 CloudEndpoint::cloudPort()
{
    QMutexLocker lock(&state().mutex);
    return state().port;
}

void CloudEndpoint::setCloudPort(quint16 port)
{
    QMutexLocker lock(&state().mutex);
    state().port = port;
}

QSslConfiguration CloudEndpoint::sslConfiguration()
{
    QMutexLocker lock(&state().mutex);
    // Before any setSslConfiguration() call, or after reset(), callers get a default-constructed
    // QSslConfiguration.
    return state().sslConfiguration.value_or(QSslConfiguration());
}

void CloudEndpoint::setSslConfiguration(const QSslConfiguration& configuration)
{
    QMutexLocker lock(&state().mutex);
    state().sslConfiguration = configuration;
}

CloudEndpoint::Endpoint CloudEndpoint::endpoint()
{
    QMutexLocker lock(&state().mutex);
    Endpoint e;
    e.host = state().host;
    e.port = state().port;
    e.sslConfiguration = state().sslConfiguration.value_or(QSslConfiguration());
    return e;
}

QHash<QString, QString> CloudEndpoint::shares()
{
    QMutexLocker lock(&state().mutex);
    return state().shares;
}

void CloudEndpoint::setShares(const QHash<QString, QString>& shares)
{
    QMutexLocker lock(&state().mutex);
    state().shares = shares;
}

bool CloudEndpoint::insertShare(const QString& name, const QString& path)
{
    QMutexLocker lock(&state().mutex);
    // The first path stored under a name wins: inserting "docs" a second time returns false and
    // keeps the earlier path.
    if (state().shares.contains(name))
        return false;
    state().shares.insert(name, path);
    return true;
}

bool CloudEndpoint::removeShare(const QString& name)
{
    QMutexLocker lock(&state().mutex);
    // QHash keys are unique, so remove() returns 0 or 1 and the result only says whether the name
    // was there.
    return state().shares.remove(name) > 0;
}

bool CloudEndpoint::hasShare(const QString& name)
{
    QMutexLocker lock(&state().mutex);
    return state().shares.contains(name);
}

void CloudEndpoint::reset()
{
    QMutexLocker lock(&state().mutex);
    state().host = QString::fromLatin1(DefaultCloudHost);
    state().port = DefaultCloudPort;
    // Emptying the optional makes sslConfiguration() and endpoint() fall back to a default
    // configuration until one is set again.
    state().sslConfiguration.reset();
    state().shares.clear();
}
