#pragma once

#include "devca.h"
#include "httpserver.h"
#include "linkserver.h"

#include <QDateTime>
#include <QJsonObject>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

/** How the reference cloud is started. */
struct DevCloudOptions
{
    QString dataDir;
    QString hostName = QStringLiteral("localhost");
    QString listen = QStringLiteral("127.0.0.1");
    quint16 linkPort = 9000;
    quint16 restPort = 8443;
    quint16 apiPort = 8080;
    int maxConnections = 5;
    int pingIntervalMs = 10000;
    int replyTimeoutMs = 30000;
    /** Every REST answer is held back this long. */
    int restDelayMs = 0;
    QString usersFile;
    /** user:password pairs given on the command line (kept in memory only). */
    QStringList users;
};

/**
 * The reference cloud: its CA, the REST interface over HTTPS, the link
 * server and the JSON API on 127.0.0.1 that drives connected nodes. Keeps
 * nothing on disk but its CA and the users added through /rest/adduser.
 */
class DevCloud : public QObject
{
    Q_OBJECT

public:
    explicit DevCloud(const DevCloudOptions& options, QObject* parent = nullptr);

    /** Opens the CA and starts listening; false with @p error set on failure. */
    bool start(QString* error);

    quint16 linkPort() const { return m_link ? m_link->serverPort() : 0; }
    quint16 restPort() const { return m_rest ? m_rest->serverPort() : 0; }
    quint16 apiPort() const { return m_api ? m_api->serverPort() : 0; }
    /** The link server, for tools that make the cloud misbehave on purpose; null before start(). */
    LinkServer* linkServer() const { return m_link; }

private:
    struct User
    {
        QByteArray salt;
        QByteArray hash;
    };

    bool loadUsers(QString* error);
    bool saveUser(const QString& name, const User& user);
    bool addUser(const QString& name, const QString& password, bool persist);
    bool checkPassword(const QString& name, const QString& password) const;

    void handleRest(const HttpRequest& request, HttpResponder* out);
    void handleApi(const HttpRequest& request, HttpResponder* out);

    /** One request on a lent data connection, answered as JSON. */
    void simpleRequest(const CloudNode* node, const LinkMessage& message, HttpResponder* out,
                       const std::function<QJsonObject(const LinkMessage&)>& describe = nullptr);
    void download(const CloudNode* node, const QString& path, const QString& query, HttpResponder* out);
    void upload(const CloudNode* node, const QString& path, const QByteArray& body, HttpResponder* out);

    DevCloudOptions m_options;
    DevCa m_ca;
    HttpServer* m_rest = nullptr;
    HttpServer* m_api = nullptr;
    LinkServer* m_link = nullptr;
    QHash<QString, User> m_users;
    // Who passed the credentials check lately may have a certificate signed.
    QHash<QString, QDateTime> m_authorized;
    QSet<QString> m_removedDevices;
    quint64 m_handles = 0;
};
