/*
 * Builds the key and default tables for the system configuration file, the user settings store and
 * the stored settings properties, and looks entries up in them. The System and User lookups index
 * a table by the enum's numeric value, so each table's row order must match its enum exactly;
 * settingsDefault() searches by name instead. Each lookup rebuilds its whole table.
 */
#include "settingskeys.h"

#include "logsettings.h"

#include <QByteArray>
#include <QSettings>
#include <QStandardPaths>

namespace SettingsKeys {

namespace {

QString loggingKey(const char* name)
{
    // Example: MaxSizeKey gives logging/maxSize, which puts the key in the logging group.
    return QLatin1String(LogSettings::Group) + QLatin1Char('/') + QLatin1String(name);
}

} // namespace

// Inserting or reordering a row here without the same change to System shifts the key and default
// of every later enum value.
QVector<Entry> systemKeys()
{
    // In the order of the enum System.
    return {
        {QStringLiteral("Network/host"), QString::fromLatin1(DefaultCloudHost)},
        {QStringLiteral("Network/port"), quint64(9000)},
        {QStringLiteral("Network/restUrl"), QString::fromLatin1(DefaultRestUrl)},
        {QStringLiteral("Network/restPort"), 443},
        {QStringLiteral("Network/maxFileSize"), quint64(2097152)},
        {QStringLiteral("Network/TreatSslErrorsAsWarnings"), false},
        {QStringLiteral("Network/CA"), QStringLiteral("ssl/rootCA.crt")},
        {QStringLiteral("Network/Cert"), QStringLiteral("ssl/user.crt")},
        {QStringLiteral("Network/pKey"), QStringLiteral("ssl/user.key")},
        {QStringLiteral("Network/restCA"), QVariant()},
        {QStringLiteral("Network/connect"), true},
        // Follows the application's names, so it is looked up when asked for.
        {QStringLiteral("FileNode/ProfilePath"),
         QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)},
        {QStringLiteral("FileNode/theme"), QString::fromLatin1(DefaultTheme)},
        {QStringLiteral("FileNode/docRoot"), QString::fromLatin1(DefaultDocRoot)},
        {loggingKey(LogSettings::FileNameKey), QString::fromLatin1(LogSettings::DefaultFileName)},
        {loggingKey(LogSettings::MaxSizeKey), qint64(LogSettings::DefaultMaxSize)},
        {loggingKey(LogSettings::MaxBackupsKey), LogSettings::DefaultMaxBackups},
        {loggingKey(LogSettings::MsgFormatKey), QString::fromLatin1(LogSettings::DefaultMsgFormat)},
        {loggingKey(LogSettings::TimestampFormatKey), QString::fromLatin1(LogSettings::DefaultTimestampFormat)},
        {loggingKey(LogSettings::MinLevelKey), LogSettings::DefaultMinLevel},
        {loggingKey(LogSettings::BufferSizeKey), LogSettings::DefaultBufferSize},
    };
}

// A null default, as for the host and geometry, makes value() return a null QVariant when the key
// is absent.
QVector<Entry> userKeys()
{
    // In the order of the enum User.
    return {
        {QStringLiteral("Network/connect"), true},
        // Written by the controller, never read back with a default.
        {QStringLiteral("Network/host"), QVariant()},
        {QStringLiteral("geometry"), QVariant()},
    };
}

// settingsDefault() matches these by name, so its result does not depend on the row order.
QVector<Entry> settingsDefaults()
{
    // In the declaration order of TarnwickSettings' properties.
    return {
        // A new record takes the cloud host the link talks to now instead.
        {QStringLiteral("server"), QString::fromLatin1(DefaultCloudHost)},
        {QStringLiteral("resetId"), false},
        {QStringLiteral("storageId"), QString()},
        {QStringLiteral("validTo"), QString()},
        {QStringLiteral("user"), QString()},
        {QStringLiteral("password"), QString()},
        {QStringLiteral("useProxy"), false},
        {QStringLiteral("proxyHost"), QString()},
        {QStringLiteral("proxyPort"), 1080},
        {QStringLiteral("proxyUser"), QString()},
        {QStringLiteral("proxyPassword"), QString()},
        {QStringLiteral("language"), QStringLiteral("en")},
        {QStringLiteral("generateThumbs"), true},
        {QStringLiteral("downscaleImages"), true},
        {QStringLiteral("scaleTo"), 960},
        {QStringLiteral("generateIconsFromVideos"), true},
        {QStringLiteral("autostart"), 1},
    };
}

QString key(System key)
{
    return systemKeys().at(int(key)).key;
}

QVariant defaultValue(System key)
{
    return systemKeys().at(int(key)).defaultValue;
}

QVariant value(const QSettings& settings, System key)
{
    // The table's default goes to QSettings, so a missing key yields it; the key already carries
    // its group prefix, so settings should have no group open.
    const Entry entry = systemKeys().at(int(key));
    return settings.value(entry.key, entry.defaultValue);
}

QString key(User key)
{
    return userKeys().at(int(key)).key;
}

QVariant defaultValue(User key)
{
    return userKeys().at(int(key)).defaultValue;
}

QVariant value(const QSettings& settings, User key)
{
    const Entry entry = userKeys().at(int(key));
    return settings.value(entry.key, entry.defaultValue);
}

QVariant settingsDefault(const QString& property)
{
    for (const Entry& entry : settingsDefaults()) {
        if (entry.key == property)
            return entry.defaultValue;
    }
    // An unknown name gives an invalid QVariant, which a caller can detect with isValid().
    return QVariant();
}

} // namespace SettingsKeys
