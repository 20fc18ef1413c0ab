#pragma once

#include "connectionstate.h"
#include "plainlinkcreator.h"
#include "twksettings.h"

#include <QAbstractSocket>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSslError>
#include <QString>
#include <QTimer>

class HostResource;

class QSettings;

/**
 * The node's controller between the user-facing side (manager window, IPC
 * commands) and the cloud link client.
 *
 * It owns the published connection state and status text, retries failed
 * connections, loads, applies and saves the user's settings, keeps the list
 * of shares and owns the public-link creator. It never touches the network:
 * it asks the link client through its signals (connectCloud,
 * disconnectCloud, resetLink, forgetDeviceId, authRequired, shareAdded,
 * shareRemoved, cloudHostChanged) and follows the link client's reports
 * through its slots.
 *
 * A sign-in with credentials keeps the identity on disk: the link client
 * replaces it only once the cloud has accepted the credentials, and keeps
 * it when the sign-in fails. While a sign-in runs, settings that would
 * reset or replace the identity are refused with the status "A sign-in is
 * under way".
 * The node wires both directions once; this class does not know the link
 * client's type.
 *
 * Lives on the main thread. setState() is the only place the state changes.
 */
class TarnwickClient : public QObject
{
    Q_OBJECT

public:
    /** The device identity text that stands for "no device identity". */
    static const QString NoDeviceId;
    /** Pause between a failure and the next attempt unless a test asks for another. */
    static constexpr int DefaultRetryIntervalMs = 5000;
    /** How long quit() waits for the link to report its disconnection. */
    static constexpr int DefaultQuitTimeoutMs = 5000;

    /**
     * @p userSettings is the user settings store and @p host the root of the
     * shares; the node owns both. Loads nothing: the node calls
     * readSettings() once everything is wired.
     */
    TarnwickClient(QSettings* userSettings, HostResource* host, QObject* parent = nullptr);
    /** Saves the settings first. */
    ~TarnwickClient() override;

    /**
     * Loads Network/connect, the group "Settings" and the group "Shares"
     * (folders that no longer exist are skipped), applies the settings
     * (which signs in when Network/connect is set) and creates the link
     * creator. Called once at node start.
     */
    void readSettings();
    /** Writes the group "Settings" and the shares, emits settingsSaved() and syncs the store. */
    void writeSettings();
    /** Rewrites the group "Shares" with one key per share (name → path). */
    void saveShares();
    /**
     * Discards the device identity: retries off, state Disconnected, then
     * resetLink(), which the link client handles before this returns.
     */
    void doResetLink();
    /** Remembers the device id and its certificate's expiry and emits storageIdUpdated(). */
    void updateStorageId(const QString& deviceId, const QString& validTo);

    Tarnwick::ConnectionState state() const { return m_state; }
    QString statusMessage() const { return m_statusMessage; }
    /** A copy of the current settings; the password in it is always empty after applySettings(). */
    TarnwickSettings settings() const { return m_settings; }
    /** Share name → local folder, ordered by name. */
    QMap<QString, QString> shares() const { return m_shares; }
    QString commonName() const { return m_commonName; }
    QString deviceId() const { return m_deviceId; }
    QString validTo() const { return m_validTo; }
    bool retryEnabled() const { return m_retryEnabled; }
    bool isRetryScheduled() const { return m_retryTimer.isActive(); }
    bool isLoading() const { return m_loading; }
    bool isQuitting() const { return m_quitting; }
    /** True while the link client carries out a sign-in. */
    bool isSigningIn() const { return m_provisioning; }
    PlainLinkCreator* linkCreator() const { return m_linkCreator; }

    /**
     * Pause between a failed or lost connection and the next attempt; the
     * default is DefaultRetryIntervalMs. An attempt in progress is never
     * interrupted by a retry.
     */
    void setRetryInterval(int ms);
    int retryInterval() const { return m_retryIntervalMs; }
    /**
     * How long quit() waits for the link's disconnection before it ends the
     * event loop anyway, so a hung network cannot keep the process alive.
     */
    void setQuitTimeout(int ms) { m_quitTimeoutMs = ms; }
    int quitTimeout() const { return m_quitTimeoutMs; }
    /**
     * Whether the system configuration treats TLS errors as warnings
     * (Network/TreatSslErrorsAsWarnings). Only then does sslError() accept
     * the errors it is asked about.
     */
    void setTreatSslErrorsAsWarnings(bool on) { m_treatSslErrorsAsWarnings = on; }
    bool treatSslErrorsAsWarnings() const { return m_treatSslErrorsAsWarnings; }

signals:
    /** Asks the link client to connect (queued). */
    void connectCloud();
    /** Asks the link client to disconnect (queued). */
    void disconnectCloud();
    /** Asks the link client to discard the device identity (direct: done when the emission returns). */
    void resetLink();
    /**
     * Asks the link client to forget the device id in memory only (direct),
     * so that the sign-in that follows is a full one; the identity on disk
     * stays until the sign-in replaces it.
     */
    void forgetDeviceId();
    /** Asks the link client to provision the device with these credentials. */
    void authRequired(const QString& userName, const QString& password);
    void shareAdded(const QString& name, const QString& path);
    void shareRemoved(const QString& name);
    void stateChanged(Tarnwick::ConnectionState state, const QString& statusMessage);
    void storageIdUpdated(const QString& deviceId, const QString& validTo);
    void settingsLoaded(const TarnwickSettings& settings);
    void settingsSaved(const TarnwickSettings& settings);
    /** A collection of the cloud changed; relayed to the link client. Nothing here emits it yet. */
    void collectionChanged(const QString& collectionPath, const QString& localPath);
    /**
     * The cloud host the link client should talk to from now on; the node
     * connects it directly so the host is in place before the next connect.
     */
    void cloudHostChanged(const QString& host);

public slots:
    void setState(Tarnwick::ConnectionState state, const QString& statusMessage);
    void applySettings(const TarnwickSettings& settings);

    void linkConnected();
    void linkDisconnected();
    void linkConnecting();
    void certLoaded(const QString& commonName, const QString& deviceId, const QString& linkId, const QString& validFrom,
                    const QString& validTo);
    void connectionError(QAbstractSocket::SocketError error);
    /**
     * The link client's synchronous question about TLS errors. The errors
     * are accepted only when the system configuration treats TLS errors as
     * warnings; otherwise retries stop and the state shows the problem.
     */
    void sslError(const QList<QSslError>& errors, bool& ignore);
    void pkiStatusChange(const QString& statusMessage);
    void pkiError(const QString& errorMessage);
    /** The link client started a sign-in: until it has finished, nothing else may reset or replace the identity. */
    void provisioningStarted();
    /** The link client's sign-in has ended. */
    void provisioningFinished(bool succeeded);

    void signIn();
    void signOut();
    void reconnect();

    /** "Name:/path" adds the folder under that name; otherwise the folder's base name is the name. */
    void addShare(const QString& share);
    /** Adds nothing when the name or the folder is empty, or the name is taken. */
    void addNamedShare(const QString& shareName, const QString& sharePath);
    /** Removes the share of that name; an absolute path removes the shares of that folder. */
    void removeShare(const QString& shareName);

    void accountCreated(const QString& server, const QString& user);
    /** Saves the settings and ends the event loop; while connected, after the link has gone down. */
    void quit();
    void linkError(const QString& item);

private:
    void prepareSignIn();
    void removeNamedShare(const QString& name);
    void finishQuit();
    void writeStoredSettings();
    static bool isStoppedState(Tarnwick::ConnectionState state);

    QSettings* m_userSettings;
    HostResource* m_host;
    TarnwickSettings m_settings;
    QMap<QString, QString> m_shares;
    Tarnwick::ConnectionState m_state = Tarnwick::Disconnected;
    QString m_statusMessage;
    QString m_commonName;
    QString m_validTo;
    QString m_deviceId;
    bool m_retryEnabled = true;
    bool m_quitting = false;
    bool m_quitFinished = false;
    bool m_loading = true;
    bool m_autoConnect = true;
    bool m_treatSslErrorsAsWarnings = false;
    bool m_provisioning = false;
    int m_retryIntervalMs = DefaultRetryIntervalMs;
    int m_quitTimeoutMs = DefaultQuitTimeoutMs;
    QTimer m_retryTimer;
    QTimer m_quitGuard;
    QPointer<PlainLinkCreator> m_linkCreator;
};
