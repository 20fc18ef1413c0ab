#pragma once

#include "connectionstate.h"
#include "hostresource.h"

#include <QObject>
#include <QSettings>
#include <QString>

/**
 * The base of a running service: the two settings stores, the host root of
 * the resource tree with the web file manager's theme items, and the relay
 * signals through which outside commands (the IPC server, the start-up
 * code) reach the working objects that a derived node wires to them.
 *
 * Emitting a relay signal is how a caller commands the node; this class
 * has no slots of its own.
 */
class TarnwickNode : public QObject
{
    Q_OBJECT

public:
    /** Theme folder used when the configuration names none. */
    static const QString DefaultTheme;
    /** Document root used when the configuration names none. */
    static const QString DefaultDocRoot;

    /**
     * Opens the system configuration over @p configPath (INI, UTF-8) and the
     * user settings store at its default location, builds the host root
     * from FileNode/theme and FileNode/docRoot and registers the six theme
     * items.
     */
    explicit TarnwickNode(const QString& configPath, QObject* parent = nullptr);
    ~TarnwickNode() override;

    QSettings* systemConfigStore() { return &systemConfig; }
    QSettings* userSettingsStore() { return &userSettings; }
    HostResource* host() { return &hostResource; }

signals:
    void addShare(QString share);
    void removeShare(QString share);
    void showShare(QString share);
    void connectCloud();
    void disconnectCloud();
    void showStorage();
    void showCloud();
    void linkStorage();
    void resetLink();
    /** @p share is the text of a twk:// URL. */
    void parseUrl(QString share);
    void authRequest(QString user, QString password);
    void stateChanged(Tarnwick::ConnectionState status, QString statusMessage);
    void certLoaded(QString userName, QString deviceId, QString linkId, QString validFrom, QString validTo);
    void quit();
    /** A sign-in started (by authRequest or from the window); another one is refused until it has settled. */
    void signInStarted();
    /** The sign-in has come to an end; the state says how. */
    void signInSettled();

protected:
    // Declaration order is construction order: the stores exist before the
    // host root reads the theme from one of them.
    QSettings systemConfig;
    QSettings userSettings;
    HostResource hostResource;
};
