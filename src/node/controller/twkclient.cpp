/*
 * Sits between the user-facing side and the cloud link client and turns the link's reports into
 * one published connection state. Every state change goes through setState(), which also turns a
 * failure into a single-shot retry while retries are on. readSettings() loads the stored record
 * and shares once at start, applySettings() decides whether to keep, reset or replace the device
 * identity and whether to connect, and writeSettings() and saveShares() write the record and the
 * name-to-path share map back to the settings store. quit() waits for the link's disconnection
 * report, with a guard timer in case it never comes.
 */
#include "twkclient.h"

#include "hostresource.h"
#include "localdb.h"
#include "localresource.h"
#include "plainlinkcreator.h"
#include "settingskeys.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QSettings>
#include <QStandardPaths>
#include <QTextCodec>

// A sentinel text compared against m_deviceId: applySettings() treats it as having no identity
// yet, so a password then forces a sign-in.
const QString TarnwickClient::NoDeviceId = QStringLiteral("(empty)");

TarnwickClient::TarnwickClient(QSettings* userSettings, HostResource* host, QObject* parent)
    : QObject(parent)
    , m_userSettings(userSettings)
    , m_host(host)
    , m_statusMessage(tr("Disconnected."))
    , m_deviceId(NoDeviceId)
{
    // Share names and folders may hold non-ASCII text; with this codec they survive a round trip
    // through the ini file.
    if (m_userSettings)
        m_userSettings->setIniCodec(QTextCodec::codecForName("UTF-8"));
    // Registered so that these types can cross queued connections, which can carry only types the
    // meta-type system knows.
    Tarnwick::registerConnectionStateMetaType();
    TarnwickSettings::registerMetaType();
    qRegisterMetaType<QtMsgType>("QtMsgType");

    // One retry per failure: a repeating timer would start a new attempt
    // while the last one is still being made, and connecting again aborts
    // it. The link client bounds an attempt and reports when it gives up.
    m_retryTimer.setSingleShot(true);
    // Set here as well as passed to each start() in setState(), so the timer never holds a stale
    // interval.
    m_retryTimer.setInterval(m_retryIntervalMs);
    connect(&m_retryTimer, &QTimer::timeout, this, &TarnwickClient::signIn);
    m_quitGuard.setSingleShot(true);
    // Ends the quit if linkDisconnected() never arrives; finishQuit() stops this timer, so a
    // report that does arrive ends it first.
    connect(&m_quitGuard, &QTimer::timeout, this, [this] {
        qWarning() << "Link did not report the disconnection in time, exiting anyway";
        finishQuit();
    });
    connect(LocalDB::instance(), &LocalDB::error, this, &TarnwickClient::linkError);
}

TarnwickClient::~TarnwickClient()
{
    writeSettings();
}

void TarnwickClient::setRetryInterval(int ms)
{
    m_retryIntervalMs = ms;
    m_retryTimer.setInterval(ms);
}

// The three states in which nothing is in progress; callers check it so that a late report does
// not overwrite one of them, for example a later link drop replacing the text of an
// AuthorizationError.
bool TarnwickClient::isStoppedState(Tarnwick::ConnectionState state)
{
    return state == Tarnwick::Disconnected || state == Tarnwick::ConnectionError
        || state == Tarnwick::AuthorizationError;
}

// Example: ConnectionError with retries on starts the timer and publishes Connecting with the text
// "Connection error"; Disconnected with retries on publishes Connecting with "Offline". With
// retries off, the failure state itself is published and any pending retry is cancelled.
void TarnwickClient::setState(Tarnwick::ConnectionState state, const QString& statusMessage)
{
    m_statusMessage = statusMessage;
    switch (state) {
    case Tarnwick::Disconnected:
        m_statusMessage = tr("Offline");
        Q_FALLTHROUGH();
    case Tarnwick::ConnectionError:
    case Tarnwick::AuthorizationError:
        if (m_retryEnabled) {
            // A failure while retries are on is only a pause before the next attempt.
            m_retryTimer.start(m_retryIntervalMs);
            state = Tarnwick::Connecting;
        } else {
            m_retryTimer.stop();
        }
        break;
    case Tarnwick::Connected:
        m_statusMessage = tr("Online");
        // A successful connection turns retries back on, even after pkiError() or sslError() had
        // switched them off.
        m_retryEnabled = true;
        m_retryTimer.stop();
        break;
    case Tarnwick::Authorization:
    case Tarnwick::Connecting:
        break;
    }
    // The substituted state is the one stored, so after a retried failure m_state is Connecting
    // and a later linkDisconnected() still publishes.
    m_state = state;
    emit stateChanged(m_state, m_statusMessage);
}

void TarnwickClient::linkConnecting()
{
    setState(Tarnwick::Connecting, tr("Connecting..."));
    qDebug() << "Link connecting";
}

void TarnwickClient::linkConnected()
{
    setState(Tarnwick::Connected, QString());
    qDebug() << "Link connected";
}

void TarnwickClient::linkDisconnected()
{
    if (!isStoppedState(m_state))
        setState(Tarnwick::Disconnected, QString());
    qDebug() << "Link disconnected";
    // After the state is published, so the last stateChanged() goes out before the loop ends.
    if (m_quitting)
        finishQuit();
}

void TarnwickClient::connectionError(QAbstractSocket::SocketError error)
{
    qDebug() << "Connection error:" << error;
    if (m_retryEnabled)
        qDebug() << "Reconnecting...";
    // Example: if a sign-out already published Disconnected, a socket error that follows leaves
    // that state in place.
    if (!isStoppedState(m_state))
        setState(Tarnwick::ConnectionError, tr("Connection error"));
}

void TarnwickClient::pkiStatusChange(const QString& statusMessage)
{
    setState(Tarnwick::Authorization, statusMessage);
}

void TarnwickClient::pkiError(const QString& errorMessage)
{
    // The user has to act on provisioning errors; retrying would only repeat them.
    m_retryEnabled = false;
    qDebug() << "PKI error:" << errorMessage << "Retrying:"
             << "false";
    setState(Tarnwick::AuthorizationError, errorMessage);
}

void TarnwickClient::provisioningStarted()
{
    m_provisioning = true;
}

void TarnwickClient::provisioningFinished(bool succeeded)
{
    // The outcome reaches the node through the state reports, not through this flag.
    Q_UNUSED(succeeded)
    m_provisioning = false;
}

void TarnwickClient::sslError(const QList<QSslError>& errors, bool& ignore)
{
    if (m_treatSslErrorsAsWarnings) {
        for (const QSslError& error : errors)
            qWarning().noquote() << "SSL warning:" << error.errorString();
        // The link client reads this out parameter once the direct call returns.
        ignore = true;
        return;
    }
    // A certificate the node cannot trust is never waved through, retries
    // or not: connecting anyway would hand the shares to whoever answers.
    ignore = false;
    // Only the first error goes into the status text; every error is logged.
    const QString detail = errors.isEmpty() ? tr("unknown TLS error") : errors.first().errorString();
    for (const QSslError& error : errors)
        qWarning().noquote() << "SSL error:" << error.errorString();
    // Retries are turned off before setState(), so ConnectionError stays published and no retry
    // starts.
    m_retryEnabled = false;
    setState(Tarnwick::ConnectionError, tr("Certificate error: %1").arg(detail));
}

void TarnwickClient::certLoaded(const QString& commonName, const QString& deviceId, const QString& linkId,
                                const QString& validFrom, const QString& validTo)
{
    // The certificate's device id goes into the settings and the controller's identity, while the
    // link creator gets the separate link id; the state then shows Connecting, because the
    // connection goes on after the certificate.
    Q_UNUSED(validFrom)
    m_commonName = commonName;
    m_settings.setUser(commonName);
    m_settings.setStorageId(deviceId);
    m_settings.setValidTo(validTo);
    emit settingsLoaded(m_settings);
    updateStorageId(deviceId, validTo);
    if (m_linkCreator)
        m_linkCreator->updateStorageId(linkId, validTo);
    qDebug().noquote() << "Certificate loaded for" << commonName << "valid to" << validTo;
    linkConnecting();
}

void TarnwickClient::accountCreated(const QString& server, const QString& user)
{
    m_settings.setUser(user);
    m_settings.setServer(server);
    if (m_userSettings)
        m_userSettings->setValue(SettingsKeys::key(SettingsKeys::User::NetworkHost), server);
    emit cloudHostChanged(server);
    // With no settings store this stays true, so a new account always gets at least the download
    // folder as its share.
    bool noShares = true;
    if (m_userSettings) {
        m_userSettings->beginGroup(QLatin1String(SettingsKeys::SharesGroup));
        noShares = m_userSettings->childKeys().isEmpty();
        m_userSettings->endGroup();
    }
    if (noShares)
        addShare(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
    // Cleared before saving, so the stored record does not ask for an identity reset.
    m_settings.setResetId(false);
    writeSettings();
    emit settingsLoaded(m_settings);
}

void TarnwickClient::linkError(const QString& item)
{
    qCritical().noquote() << "Link error:" << item;
}

void TarnwickClient::signIn()
{
    // Any pending retry is dropped, so only this attempt runs; connectCloud is queued to the link
    // client.
    m_retryTimer.stop();
    m_retryEnabled = true;
    setState(Tarnwick::Connecting, tr("Connecting..."));
    qDebug() << "Connecting...";
    emit connectCloud();
}

void TarnwickClient::signOut()
{
    m_retryTimer.stop();
    // Retries go off before setState(), so Disconnected is published as "Offline" instead of being
    // turned into Connecting.
    m_retryEnabled = false;
    setState(Tarnwick::Disconnected, QString());
    emit disconnectCloud();
}

void TarnwickClient::reconnect()
{
    // In applySettings() this is followed by signIn(); both requests go through queued
    // connections, so the link gets the disconnect before the connect.
    setState(Tarnwick::Disconnected, QString());
    qDebug() << "Reconnecting...";
    m_retryEnabled = true;
    emit disconnectCloud();
}

void TarnwickClient::quit()
{
    m_quitting = true;
    if (m_state == Tarnwick::Connected) {
        // linkDisconnected() finishes the quit once the link is down; the
        // guard ends it anyway if the network hangs and that never comes.
        m_quitGuard.start(m_quitTimeoutMs);
        signOut();
    } else {
        // Not connected: this call publishes Disconnected if needed and, since m_quitting is set,
        // finishes the quit right away.
        linkDisconnected();
    }
}

void TarnwickClient::finishQuit()
{
    m_quitGuard.stop();
    // The guard and the link's report can both arrive; the flag makes sure settings are written
    // once, while exit is requested each time.
    if (!m_quitFinished) {
        m_quitFinished = true;
        qDebug() << "Exiting";
        writeSettings();
    }
    QCoreApplication::exit(0);
}

void TarnwickClient::doResetLink()
{
    qDebug() << "Device id reset requested";
    m_validTo.clear();
    m_deviceId = NoDeviceId;
    m_retryTimer.stop();
    m_retryEnabled = false;
    if (!isStoppedState(m_state))
        setState(Tarnwick::Disconnected, QString());
    // The connection is direct, so the identity is gone when this returns.
    emit resetLink();
}

void TarnwickClient::prepareSignIn()
{
    m_retryTimer.stop();
    // Retries go off, so the old link going down during the sign-in does not start a connect of
    // its own.
    m_retryEnabled = false;
    setState(Tarnwick::Authorization, tr("Signing in"));
    emit forgetDeviceId();
}

void TarnwickClient::updateStorageId(const QString& deviceId, const QString& validTo)
{
    m_deviceId = deviceId;
    m_validTo = validTo;
    emit storageIdUpdated(deviceId, validTo);
}

void TarnwickClient::addShare(const QString& share)
{
    QString name;
    QString path;
    const int colon = share.indexOf(QLatin1Char(':'));
    // A colon at index 0 is not a separator. Example: "Music:/data/m" gives name "Music" and path
    // "/data/m"; "/srv/my.files" gives name "my", because completeBaseName() drops the last
    // suffix.
    if (colon >= 1) {
        name = share.left(colon);
        path = share.mid(colon + 1);
    } else {
        // Cleaned first: "/home/u/Music/" has no base name, "/home/u/Music" has.
        path = share.isEmpty() ? share : QDir::cleanPath(share);
        name = QFileInfo(path).completeBaseName();
    }
    addNamedShare(name, path);
}

void TarnwickClient::addNamedShare(const QString& shareName, const QString& sharePath)
{
    if (shareName.isEmpty() || sharePath.isEmpty()) {
        // The cloud cannot address a share without a name.
        qWarning().noquote() << "Not adding a share without a name or folder:" << shareName << sharePath;
        return;
    }
    // A name that is taken keeps its first folder; the new path is ignored without a warning.
    if (m_shares.contains(shareName))
        return;
    qDebug().noquote() << "Adding share" << shareName << "path:" << sharePath;
    m_shares.insert(shareName, sharePath);
    emit shareAdded(shareName, sharePath);
    // While loading, the stored shares are being read back, so they are not rewritten one at a
    // time.
    if (!m_loading)
        saveShares();
}

void TarnwickClient::removeShare(const QString& name)
{
    // A share may also be named by its folder: the command line takes
    // either, and only the service knows which name a folder was shared under.
    if (!m_shares.contains(name) && QDir::isAbsolutePath(name)) {
        const QString path = QDir::cleanPath(name);
        // A copy of the keys, because removeNamedShare() changes m_shares during the loop.
        // Example: "/home/u/Music/" removes every share whose cleaned folder is "/home/u/Music".
        const QStringList names = m_shares.keys();
        for (const QString& shareName : names) {
            if (QDir::cleanPath(m_shares.value(shareName)) == path)
                removeNamedShare(shareName);
        }
        return;
    }
    removeNamedShare(name);
}

void TarnwickClient::removeNamedShare(const QString& name)
{
    // A copy: the caller's string may be held by a receiver of shareRemoved().
    const QString shareName = name; // NOLINT(performance-unnecessary-copy-initialization): a copy on purpose
    if (!m_shares.contains(shareName))
        return;
    qDebug().noquote() << "Removing share" << shareName;
    m_shares.remove(shareName);
    // The host drops the share before any receiver of shareRemoved() reacts.
    if (m_host)
        m_host->removeShare(shareName);
    emit shareRemoved(shareName);
    saveShares();
}

void TarnwickClient::saveShares()
{
    if (!m_userSettings)
        return;
    m_userSettings->beginGroup(QLatin1String(SettingsKeys::SharesGroup));
    // An empty key removes every key in the group, so removed shares do not survive the rewrite.
    m_userSettings->remove(QString());
    for (auto it = m_shares.constBegin(); it != m_shares.constEnd(); ++it)
        m_userSettings->setValue(it.key(), it.value());
    m_userSettings->endGroup();
}

void TarnwickClient::writeStoredSettings()
{
    if (!m_userSettings)
        return;
    m_userSettings->beginGroup(QLatin1String(SettingsKeys::SettingsGroup));
    m_settings.writeSettings(m_userSettings);
    m_userSettings->endGroup();
}

void TarnwickClient::readSettings()
{
    m_shares.clear();
    if (m_userSettings) {
        m_autoConnect = SettingsKeys::value(*m_userSettings, SettingsKeys::User::NetworkConnect).toBool();
        m_userSettings->beginGroup(QLatin1String(SettingsKeys::SettingsGroup));
        m_settings.readSettings(m_userSettings);
        m_userSettings->endGroup();
    }
    qDebug() << "Adding static shares";
    if (m_userSettings) {
        m_userSettings->beginGroup(QLatin1String(SettingsKeys::SharesGroup));
        const QStringList keys = m_userSettings->childKeys();
        QMap<QString, QString> stored;
        // Collected first, so the group is closed before addNamedShare() runs; m_loading is still
        // true, so nothing is saved yet.
        for (const QString& key : keys)
            stored.insert(key, m_userSettings->value(key).toString());
        m_userSettings->endGroup();
        for (auto it = stored.constBegin(); it != stored.constEnd(); ++it) {
            // A folder that went away is dropped at the next save.
            if (!it.key().isEmpty() && !it.value().isEmpty() && QFileInfo::exists(it.value()))
                addNamedShare(it.key(), it.value());
        }
    }
    // Cleared so that the stored flag alone never discards the identity at start.
    m_settings.setResetId(false);
    applySettings(m_settings);
    // Set only after applySettings(), which used m_autoConnect instead of always connecting.
    m_loading = false;
    emit settingsLoaded(m_settings);
    qDebug() << "Link backend created";
    // Made last, from the storage id that was just loaded; an earlier creator is deleted first.
    delete m_linkCreator;
    m_linkCreator = new PlainLinkCreator(m_settings.storageId(), this);
}

void TarnwickClient::writeSettings()
{
    writeStoredSettings();
    saveShares();
    emit settingsSaved(m_settings);
    if (m_userSettings)
        m_userSettings->sync();
}

void TarnwickClient::applySettings(const TarnwickSettings& settings)
{
    // A copy first: the caller may hand in our own record (readSettings does).
    TarnwickSettings incoming(settings);

    // Example: the user changes from "a" to "b", so the identity must go.
    bool reset = incoming.resetId() || incoming.server() != m_settings.server() || incoming.user() != m_settings.user();
    if (m_deviceId == NoDeviceId && !incoming.password().isEmpty())
        reset = true;
    // Nothing is adopted, not even the proxy or other fields.
    if (reset && m_provisioning) {
        // The running sign-in owns the identity; this one is turned away whole.
        qDebug() << "A sign-in is under way";
        setState(Tarnwick::Authorization, tr("A sign-in is under way"));
        return;
    }

    // Switching the proxy off or changing it must reach the connection too;
    // otherwise the old proxy would stay in force until some later apply.
    const bool proxyChanged = incoming.useProxy() != m_settings.useProxy()
                           || (incoming.useProxy()
                               && (incoming.proxyHost() != m_settings.proxyHost()
                                   || incoming.proxyPort() != m_settings.proxyPort()
                                   || incoming.proxyUser() != m_settings.proxyUser()
                                   || incoming.proxyPassword() != m_settings.proxyPassword()));
    bool connectNow = false;
    // Example: already Connected, same server and user, no proxy before or now: connectNow stays
    // false and the link is left alone. Any proxy in use forces a reconnect.
    if (reset || m_state != Tarnwick::Connected || incoming.useProxy() || proxyChanged)
        connectNow = m_loading ? m_autoConnect : true;
    // The running sign-in connects when it ends.
    if (m_provisioning)
        connectNow = false;

    // Takes effect at once, whether or not a connection follows.
    LocalResource::generateVidoCovers.store(incoming.generateIconsFromVideos());
    // The password stays out of the adopted record; it lives in `incoming`
    // for the duration of this call only.
    const QString password = incoming.password();
    incoming.setResetId(false);
    incoming.setPassword(QString());
    m_settings = incoming;

    // The server is also stored under the network host key, next to the record.
    if (m_userSettings) {
        m_userSettings->setValue(SettingsKeys::key(SettingsKeys::User::NetworkHost), m_settings.server());
        writeStoredSettings();
        m_userSettings->sync();
    }

    // With credentials at hand the identity is replaced by the sign-in,
    // and only once it has succeeded; without them it is discarded now.
    const bool signInFollows = reset && connectNow && !m_settings.user().isEmpty() && !password.isEmpty();
    // A reset without credentials discards the identity now, and nothing connects until
    // credentials come.
    if (signInFollows)
        prepareSignIn();
    else if (reset)
        doResetLink();

    emit cloudHostChanged(m_settings.server());

    if (connectNow) {
        if (m_state == Tarnwick::Connected)
            reconnect();
        // The application proxy is the default for every socket in the process that uses
        // QNetworkProxy, so it is set before the sign-in or connect below.
        if (m_settings.useProxy()) {
            QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, m_settings.proxyHost(),
                                                             quint16(m_settings.proxyPort()), m_settings.proxyUser(),
                                                             m_settings.proxyPassword()));
        } else {
            QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        }
        if (reset) {
            if (!m_settings.user().isEmpty() && !password.isEmpty())
                emit authRequired(m_settings.user(), password);
        } else {
            signIn();
        }
    }
    incoming.setPassword(QString());
}
