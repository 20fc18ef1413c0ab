/*
 * Checks the settings key table: each system and user key's name, its default value and that
 * value's exact type, and that the system table has one entry per enumerator with no name used
 * twice. It also checks that reading through a QSettings file returns stored values and falls back
 * to the default for missing keys. initTestCase must run first. It puts QStandardPaths into test
 * mode and sets the organisation and application names that the profile path default and the user
 * settings file name are derived from. Configuration files are built under a TestSupport::FileTree
 * in each test.
 */
#include "settingskeys.h"

#include "filetree.h"

#include <QCoreApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

using SettingsKeys::System;
using SettingsKeys::User;

// QTest data columns need a registered metatype, so the key enums must be declared before
// addColumn can use them.
Q_DECLARE_METATYPE(SettingsKeys::System)
Q_DECLARE_METATYPE(SettingsKeys::User)

class TestSettingsKeys : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void systemKeys_haveTheirDefaults_data();
    void systemKeys_haveTheirDefaults();
    void systemKeys_tableFollowsTheEnum();
    void profilePathDefault_isTheWritableApplicationDataLocation();
    void value_readsTheFileAndFallsBackToTheDefault();

    void userKeys_haveTheirDefaults_data();
    void userKeys_haveTheirDefaults();
    void userStore_namesAndGroups();
};

void TestSettingsKeys::initTestCase()
{
    // Test mode sends standard locations to test directories, so the writable data location
    // checked below is not the user's real one.
    QStandardPaths::setTestModeEnabled(true);
    // This has to happen before any call of defaultValue(FileNodeProfilePath), because that path
    // is built from these names.
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::OrganizationName));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::ApplicationName));
}

void TestSettingsKeys::systemKeys_haveTheirDefaults_data()
{
    QTest::addColumn<System>("key");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("host") << System::NetworkHost << "Network/host"
                          << QVariant(QStringLiteral("cloud.tarnwick.example"));
    // The type matters as well as the value: the test compares userType, so this default must be a
    // quint64, not an int.
    QTest::newRow("port") << System::NetworkPort << "Network/port" << QVariant(quint64(9000));
    QTest::newRow("restUrl") << System::NetworkRestUrl << "Network/restUrl"
                             << QVariant(QStringLiteral("https://cloud.tarnwick.example/rest"));
    QTest::newRow("restPort") << System::NetworkRestPort << "Network/restPort" << QVariant(443);
    QTest::newRow("maxFileSize") << System::NetworkMaxFileSize << "Network/maxFileSize" << QVariant(quint64(2097152));
    QTest::newRow("sslWarnings") << System::NetworkTreatSslErrorsAsWarnings << "Network/TreatSslErrorsAsWarnings"
                                 << QVariant(false);
    QTest::newRow("CA") << System::NetworkCA << "Network/CA" << QVariant(QStringLiteral("ssl/rootCA.crt"));
    QTest::newRow("Cert") << System::NetworkCert << "Network/Cert" << QVariant(QStringLiteral("ssl/user.crt"));
    QTest::newRow("pKey") << System::NetworkPKey << "Network/pKey" << QVariant(QStringLiteral("ssl/user.key"));
    // restCA has no default at all, an invalid QVariant. LoggingFileName below has a valid empty
    // QString instead.
    QTest::newRow("restCA") << System::NetworkRestCA << "Network/restCA" << QVariant();
    QTest::newRow("connect") << System::NetworkConnect << "Network/connect" << QVariant(true);
    QTest::newRow("theme") << System::FileNodeTheme << "FileNode/theme"
                           << QVariant(QStringLiteral(":/filemanage/customtheme"));
    QTest::newRow("docRoot") << System::FileNodeDocRoot << "FileNode/docRoot"
                             << QVariant(QStringLiteral(":/filemanager"));
    QTest::newRow("log fileName") << System::LoggingFileName << "logging/fileName" << QVariant(QString());
    QTest::newRow("log maxSize") << System::LoggingMaxSize << "logging/maxSize" << QVariant(qint64(1000000));
    QTest::newRow("log maxBackups") << System::LoggingMaxBackups << "logging/maxBackups" << QVariant(2);
    QTest::newRow("log msgFormat") << System::LoggingMsgFormat << "logging/msgFormat"
                                   << QVariant(QStringLiteral("{timestamp} {type} {msg}"));
    QTest::newRow("log timestampFormat") << System::LoggingTimestampFormat << "logging/timestampFormat"
                                         << QVariant(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    QTest::newRow("log minLevel") << System::LoggingMinLevel << "logging/minLevel" << QVariant(5);
    QTest::newRow("log bufferSize") << System::LoggingBufferSize << "logging/bufferSize" << QVariant(100);
}

void TestSettingsKeys::systemKeys_haveTheirDefaults()
{
    QFETCH(System, key);
    QFETCH(QString, name);
    QFETCH(QVariant, expected);
    QCOMPARE(SettingsKeys::key(key), name);
    const QVariant actual = SettingsKeys::defaultValue(key);
    QCOMPARE(actual, expected);
    // QVariant comparison can treat numbers of different types as equal, for example int 443 and
    // quint64 443, so the type is checked on its own.
    QCOMPARE(actual.userType(), expected.userType());

    // A configuration file without the key yields the default, with the key its value.
    TestSupport::FileTree tree;
    // The file is only named, never written, so every key is missing and value() must return the
    // default.
    QSettings empty(tree.path(QStringLiteral("none.conf")), QSettings::IniFormat);
    QCOMPARE(SettingsKeys::value(empty, key), expected);
}

void TestSettingsKeys::systemKeys_tableFollowsTheEnum()
{
    const QVector<SettingsKeys::Entry> table = SettingsKeys::systemKeys();
    // The table is indexed by enum value, from 0 to LoggingBufferSize. The ProfilePath lookup by
    // index relies on that.
    QCOMPARE(table.size(), int(System::LoggingBufferSize) + 1);
    QCOMPARE(table.at(int(System::FileNodeProfilePath)).key, QStringLiteral("FileNode/ProfilePath"));
    QStringList names;
    for (const SettingsKeys::Entry& entry : table)
        names.append(entry.key);
    // If a name appeared twice, removing duplicates would make the list shorter than the table.
    names.removeDuplicates();
    QCOMPARE(names.size(), table.size());
}

void TestSettingsKeys::profilePathDefault_isTheWritableApplicationDataLocation()
{
    // Computed when called, so it reflects the test mode and the names set in initTestCase.
    const QString path = SettingsKeys::defaultValue(System::FileNodeProfilePath).toString();
    // The path must end with the organisation and application names set in initTestCase.
    QVERIFY2(path.endsWith(QLatin1String("/Quenza/Tarnwick")), qPrintable(path));
    QCOMPARE(path, QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
}

void TestSettingsKeys::value_readsTheFileAndFallsBackToTheDefault()
{
    TestSupport::FileTree tree;
    // Only some keys are stored. restPort and bufferSize are missing, so they must fall back to
    // 443 and 100.
    tree.addFile(QStringLiteral("tarnwick.conf"),
                 "[Network]\nport=9100\nhost=cloud.lan\n[logging]\nminLevel=1\nfileName=node.log\n");
    QSettings config(tree.path(QStringLiteral("tarnwick.conf")), QSettings::IniFormat);
    // INI values come back as strings, so they are converted before comparison.
    QCOMPARE(SettingsKeys::value(config, System::NetworkPort).toULongLong(), quint64(9100));
    QCOMPARE(SettingsKeys::value(config, System::NetworkHost).toString(), QStringLiteral("cloud.lan"));
    QCOMPARE(SettingsKeys::value(config, System::LoggingMinLevel).toInt(), 1);
    QCOMPARE(SettingsKeys::value(config, System::LoggingFileName).toString(), QStringLiteral("node.log"));
    QCOMPARE(SettingsKeys::value(config, System::NetworkRestPort).toInt(), 443);
    QCOMPARE(SettingsKeys::value(config, System::LoggingBufferSize).toInt(), 100);
}

void TestSettingsKeys::userKeys_haveTheirDefaults_data()
{
    QTest::addColumn<User>("key");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVariant>("expected");
    // Unlike their system counterparts, the user host and geometry keys have no default.
    QTest::newRow("connect") << User::NetworkConnect << "Network/connect" << QVariant(true);
    QTest::newRow("host") << User::NetworkHost << "Network/host" << QVariant();
    QTest::newRow("geometry") << User::Geometry << "geometry" << QVariant();
}

void TestSettingsKeys::userKeys_haveTheirDefaults()
{
    QFETCH(User, key);
    QFETCH(QString, name);
    QFETCH(QVariant, expected);
    QCOMPARE(SettingsKeys::key(key), name);
    QCOMPARE(SettingsKeys::defaultValue(key), expected);
    // Makes sure an absent default really is invalid and not an empty valid value.
    QCOMPARE(SettingsKeys::defaultValue(key).isValid(), expected.isValid());
    TestSupport::FileTree tree;
    QSettings empty(tree.path(QStringLiteral("user.conf")), QSettings::IniFormat);
    QCOMPARE(SettingsKeys::value(empty, key), expected);
}

void TestSettingsKeys::userStore_namesAndGroups()
{
    // The group names and the system file path are fixed strings that code elsewhere relies on.
    QCOMPARE(QString::fromLatin1(SettingsKeys::SettingsGroup), QStringLiteral("Settings"));
    QCOMPARE(QString::fromLatin1(SettingsKeys::SharesGroup), QStringLiteral("Shares"));
    QCOMPARE(QString::fromLatin1(SettingsKeys::SystemConfigFile), QStringLiteral("/etc/tarnwick/tarnwick.conf"));
    // The default store of these names is the user settings file the node opens.
    QSettings store(QLatin1String(SettingsKeys::OrganizationName), QLatin1String(SettingsKeys::ApplicationName));
    QVERIFY2(store.fileName().endsWith(QLatin1String("/Quenza/Tarnwick.conf")), qPrintable(store.fileName()));
}

// The configuration tests need only a QCoreApplication.
QTEST_GUILESS_MAIN(TestSettingsKeys)
#include "tst_settingskeys.moc"
