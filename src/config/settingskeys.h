#pragma once

#include <QString>
#include <QVariant>
#include <QVector>

class QSettings;

/**
 * The keys of the node's two settings stores and the default of each, in
 * one place. Readers take keys and defaults from here instead of repeating
 * literals:
 *
 *     const quint64 port = SettingsKeys::value(config, SettingsKeys::System::NetworkPort).toULongLong();
 *
 * A key written with a slash lies in the group named before the slash. Both
 * stores are INI files read with the UTF-8 codec.
 */
namespace SettingsKeys {

/** The system configuration file: connection, certificates, theme and logging. */
inline constexpr char SystemConfigFile[] = "/etc/tarnwick/tarnwick.conf";
/** Organisation and application that name the user settings store (~/.config/Quenza/Tarnwick.conf). */
inline constexpr char OrganizationName[] = "Quenza";
inline constexpr char ApplicationName[] = "Tarnwick";

/** The cloud the node talks to unless configured otherwise. */
inline constexpr char DefaultCloudHost[] = "cloud.tarnwick.example";
/** The cloud's REST interface unless configured otherwise; its host is replaced by the current cloud host. */
inline constexpr char DefaultRestUrl[] = "https://cloud.tarnwick.example/rest";
/** The web file manager's theme folder and document root unless configured otherwise. */
inline constexpr char DefaultTheme[] = ":/filemanage/customtheme";
inline constexpr char DefaultDocRoot[] = ":/filemanager";

/** Keys of the system configuration file, in the order of systemKeys(). */
enum class System {
    NetworkHost,
    NetworkPort,
    NetworkRestUrl,
    NetworkRestPort,
    NetworkMaxFileSize,
    NetworkTreatSslErrorsAsWarnings,
    NetworkCA,
    NetworkCert,
    NetworkPKey,
    /** Extra CAs trusted for the REST interface only (a private cloud's own CA); no default. */
    NetworkRestCA,
    NetworkConnect,
    FileNodeProfilePath,
    FileNodeTheme,
    FileNodeDocRoot,
    LoggingFileName,
    LoggingMaxSize,
    LoggingMaxBackups,
    LoggingMsgFormat,
    LoggingTimestampFormat,
    LoggingMinLevel,
    LoggingBufferSize,
};

/**
 * Single keys of the user settings store. Besides them the store has the
 * group SettingsGroup (one key per stored TarnwickSettings property, with
 * the defaults of settingsDefaults()) and the group SharesGroup (share
 * name → local folder, no default).
 */
enum class User {
    NetworkConnect,
    NetworkHost,
    Geometry,
};

inline constexpr char SettingsGroup[] = "Settings";
inline constexpr char SharesGroup[] = "Shares";

/** One key and the value a reader falls back to; a null default means the key has none. */
struct Entry
{
    QString key;
    QVariant defaultValue;
};

/** Every key of the system configuration file with its default, in enum order. */
QVector<Entry> systemKeys();
/** Every single key of the user settings store with its default, in enum order. */
QVector<Entry> userKeys();
/** The stored and unstored TarnwickSettings properties with their defaults, in declaration order. */
QVector<Entry> settingsDefaults();

QString key(System key);
QVariant defaultValue(System key);
/** The value of @p key in @p settings, or its default; relative to no group. */
QVariant value(const QSettings& settings, System key);

QString key(User key);
QVariant defaultValue(User key);
QVariant value(const QSettings& settings, User key);

/** The default of the TarnwickSettings property @p property; null for an unknown name. */
QVariant settingsDefault(const QString& property);

} // namespace SettingsKeys
