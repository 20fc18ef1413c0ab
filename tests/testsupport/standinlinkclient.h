#pragma once

#include <QAbstractSocket>
#include <QList>
#include <QObject>
#include <QSslError>
#include <QString>
#include <QStringList>
#include <QVariantHash>

#include <functional>

/**
 * Stands in for the cloud link client: the same signals and slots by name
 * and signature, no network. The slots count their calls and run an
 * optional script, so a test decides how "the cloud" answers a connect.
 */
class StandInLinkClient : public QObject
{
    Q_OBJECT

public:
    using Script = std::function<void()>;

    int connectCalls = 0;
    int disconnectCalls = 0;
    int resetCalls = 0;
    int clearCalls = 0;
    QStringList authRequests; ///< "user" of every authRequested(); passwords are checked through lastPassword
    QString lastPassword;
    QStringList addedShares; ///< "name=path"
    QStringList removedShares;
    QStringList cloudHosts;

    /** Run by ConnectToCloud() / DisconnectFromCloud() after counting. */
    Script onConnect;
    Script onDisconnect;

signals:
    void linkConnected();
    void linkDisconnected();
    void sslError(QList<QSslError> errorList, bool& ignore);
    void sslWarning(QList<QSslError> errorList);
    void connectionError(QAbstractSocket::SocketError socketError);
    void PrivateKeyStatus(QString statusString);
    void PrivateKeyError(QString errorString);
    void SslOK(QString commonName, QString givenName, QString certhash, QString validFrom, QString validTo);
    void NoSslSupport();
    void accountCreated(QString commonName, QString givenName);
    void signInStarted();
    void signInFinished(bool succeeded);

public slots:
    void ConnectToCloud()
    {
        ++connectCalls;
        if (onConnect)
            onConnect();
    }
    void DisconnectFromCloud()
    {
        ++disconnectCalls;
        if (onDisconnect)
            onDisconnect();
    }
    void clearDeviceId() { ++clearCalls; }
    void ResetDeviceId() { ++resetCalls; }
    void AddLocalShare(QString shareName, QString sharePath)
    {
        addedShares << shareName + QLatin1Char('=') + sharePath;
    }
    void RemoveLocalShare(QString shareName) { removedShares << shareName; }
    bool authRequested(QString userName, QString password)
    {
        authRequests << userName;
        lastPassword = password;
        return true;
    }
    void collectionChanged(QString collectionPath, QString localPath)
    {
        Q_UNUSED(collectionPath)
        Q_UNUSED(localPath)
    }
    void publicLinkAdded(QString itemPath, QString link, QVariantHash linkData)
    {
        Q_UNUSED(itemPath)
        Q_UNUSED(link)
        Q_UNUSED(linkData)
    }
    void setCloudHost(const QString& host) { cloudHosts << host; }
};
