#pragma once

#include "settingskeys.h"

#include <QHash>
#include <QSslConfiguration>
#include <QString>
#include <QtGlobal>

/**
 * Where the cloud is and how to reach it: the process-wide values that the
 * link client writes and every file worker reads when it opens its data
 * connection.
 *
 * - cloudHost: host name of the cloud (command socket, data sockets, REST host);
 *   DefaultCloudHost until set.
 * - cloudPort: TCP port of the link protocol; DefaultCloudPort (9000) until the
 *   cloud switches it.
 * - sslConfiguration: device key, device certificate and CA certificates,
 *   applied to the command socket and every data socket.
 * - shares: share name → absolute local path of every share announced.
 *
 * Every function may be called from any thread. Each value is copied in and
 * out under one lock, so a worker that connects while the link client
 * switches port or reloads its certificate sees either the old or the new
 * value, never a torn one; endpoint() reads host, port and TLS configuration
 * together.
 */
class CloudEndpoint
{
public:
    /** The cloud host used until the settings name another. */
    static constexpr const char* DefaultCloudHost = SettingsKeys::DefaultCloudHost;
    /** The link port used until the settings or the cloud name another. */
    static constexpr quint16 DefaultCloudPort = 9000;

    /** Host, port and TLS configuration read together. */
    struct Endpoint
    {
        QString host;
        quint16 port = DefaultCloudPort;
        QSslConfiguration sslConfiguration;
    };

    static QString cloudHost();
    static void setCloudHost(const QString& host);

    static quint16 cloudPort();
    static void setCloudPort(quint16 port);

    static QSslConfiguration sslConfiguration();
    static void setSslConfiguration(const QSslConfiguration& configuration);

    /** Host, port and TLS configuration as one consistent copy. */
    static Endpoint endpoint();

    /** Share name → absolute local path. */
    static QHash<QString, QString> shares();
    static void setShares(const QHash<QString, QString>& shares);
    /** Stores @p path under @p name; false, changing nothing, when the name is taken. */
    static bool insertShare(const QString& name, const QString& path);
    /** Removes @p name; false when it was not there. */
    static bool removeShare(const QString& name);
    static bool hasShare(const QString& name);

    /** Puts every value back to its initial state (default host and port, empty TLS configuration, no shares). */
    static void reset();

    CloudEndpoint() = delete;
};
