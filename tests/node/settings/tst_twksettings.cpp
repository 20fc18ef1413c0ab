/*
 * Checks the settings record against the rest of the node: its own Qt properties and their order,
 * stored flags and defaults compared with the SettingsKeys table, writing to and reading from
 * QSettings relative to the current group, conversion to and from JSON objects, copying and
 * assignment, and delivery by queued signal to another thread. expectedProperties is the single
 * reference list most tests iterate, matched by index, so its order must follow the property
 * declarations. fillNonDefaults moves every property off its default, so a round trip that
 * silently drops a value cannot pass. Tests that change the cloud host reset it before they
 * finish, so later tests build records with the default server.
 */
#include "cloudendpoint.h"
#include "settingskeys.h"
#include "twksettings.h"

#include "filetree.h"

#include <QFile>
#include <QJsonDocument>
#include <QMetaProperty>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <atomic>

namespace {

// The record's properties as the rest of the node knows them: name, stored
// or not, default.
struct PropertySpec
{
    // Must equal the Qt property name exactly, since tests call property() and setProperty() with
    // it.
    const char* name;
    // Compared with QMetaProperty::isStored; the write test expects only stored properties to
    // reach the file.
    bool stored;
    // Compared with both the key table entry and the value on a newly built record.
    QVariant defaultValue;
};

// Order is significant: entries are matched by index against the meta-object's own properties and
// against SettingsKeys::settingsDefaults(). Of the 17 entries, 4 are unstored and 13 stored, which
// is why 13 child keys are expected after a write. autostart's default is the integer 1, not a
// bool.
QVector<PropertySpec> expectedProperties()
{
    return {
        {"server", true, QStringLiteral("cloud.tarnwick.example")},
        {"resetId", false, false},
        {"storageId", false, QString()},
        {"validTo", false, QString()},
        {"user", true, QString()},
        {"password", false, QString()},
        {"useProxy", true, false},
        {"proxyHost", true, QString()},
        {"proxyPort", true, 1080},
        {"proxyUser", true, QString()},
        {"proxyPassword", true, QString()},
        {"language", true, QStringLiteral("en")},
        {"generateThumbs", true, true},
        {"downscaleImages", true, true},
        {"scaleTo", true, 960},
        {"generateIconsFromVideos", true, true},
        {"autostart", true, 1},
    };
}

// Every property away from its default.
void fillNonDefaults(TarnwickSettings& settings)
{
    // Every value chosen here differs from its default; the JSON round-trip test asserts this for
    // each property.
    settings.setServer(QStringLiteral("cloud.other.example"));
    settings.setResetId(true);
    settings.setStorageId(QStringLiteral("storage-17"));
    settings.setValidTo(QStringLiteral("2031-04-01"));
    // A non-ASCII user name, so the UTF-8 INI codec has something to get wrong.
    settings.setUser(QStringLiteral("jörg"));
    settings.setPassword(QStringLiteral("s3cret"));
    settings.setUseProxy(true);
    settings.setProxyHost(QStringLiteral("proxy.lan"));
    settings.setProxyPort(3128);
    settings.setProxyUser(QStringLiteral("puser"));
    settings.setProxyPassword(QStringLiteral("ppass"));
    settings.setLanguage(QStringLiteral("de"));
    settings.setGenerateThumbs(false);
    settings.setDownscaleImages(false);
    settings.setScaleTo(480);
    settings.setGenerateIconsFromVideos(false);
    // 0 is the non-default value, because autostart defaults to 1.
    settings.setAutostart(0);
}

// A host that differs from the default, so the server test can tell which host a record picked up.
QString customHost()
{
    return QStringLiteral("custom.cloud.example");
}

class Receiver : public QObject
{
    Q_OBJECT
public:
    // Copy assigned on the receiving thread inside take.
    TarnwickSettings received;
    // Thread on which take ran; the test compares it with the worker thread.
    QThread* receivedIn = nullptr;
    // Set last on the receiving thread, read first on the test's: the join
    // through QThread::wait() happens inside Qt, where a thread sanitizer
    // does not see it.
    std::atomic<bool> taken{false};
public slots:
    // Writes received and receivedIn before the release store; the acquire load on the test thread
    // then makes both writes visible.
    void take(const TarnwickSettings& settings)
    {
        received = settings;
        receivedIn = QThread::currentThread();
        taken.store(true, std::memory_order_release);
    }
};

class Sender : public QObject
{
    Q_OBJECT
signals:
    // A const-reference argument over a queued connection is copied through the meta-type system,
    // so registerMetaType must be called before emitting.
    void send(const TarnwickSettings& settings);
};

} // namespace

class TestTarnwickSettings : public QObject
{
    Q_OBJECT

private slots:
    void properties_areDeclaredInOrderWithStoredFlags();
    void defaults_matchTheKeyTable();
    void server_followsTheCurrentCloudHost();

    void writeThenRead_restoresStoredAndKeepsUnstoredAtDefaults();
    void writeSettings_writesNoSecretsAndAutostartAsInteger();
    void readSettings_isRelativeToTheCallersGroup();
    void readSettings_missingKeyKeepsCurrentValue();
    void readSettings_unconvertibleValue_givesEmptyValue();

    void autostart_nonZeroBecomesOne_data();
    void autostart_nonZeroBecomesOne();

    void jsonAssignment_data();
    void jsonAssignment();
    void jsonConstruction_startsFromDefaults();
    void jsonRoundTrip_reproducesAllProperties();
    void toJson_usesJsonTypesOfTheProperties();

    void copy_copiesEveryPropertyAndNoParent();
    void assignment_keepsParentAndObjectName();
    void queuedSignal_carriesACopyAcrossThreads();
};

void TestTarnwickSettings::properties_areDeclaredInOrderWithStoredFlags()
{
    TarnwickSettings settings;
    const QMetaObject& meta = TarnwickSettings::staticMetaObject;
    const QVector<PropertySpec> expected = expectedProperties();
    // Subtracting the offset counts only properties declared by the settings class itself, leaving
    // out QObject's objectName.
    QCOMPARE(meta.propertyCount() - meta.propertyOffset(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        const QMetaProperty property = meta.property(meta.propertyOffset() + i);
        QCOMPARE(property.name(), expected.at(i).name);
        // isStored takes an object because a property's stored flag may depend on the instance.
        QVERIFY2(property.isStored(&settings) == expected.at(i).stored, expected.at(i).name);
        // Every property must be writable, since readSettings, JSON assignment and these tests all
        // set values through it.
        QVERIFY2(property.isWritable(), expected.at(i).name);
    }
}

void TestTarnwickSettings::defaults_matchTheKeyTable()
{
    const TarnwickSettings settings;
    const QVector<PropertySpec> expected = expectedProperties();
    const QVector<SettingsKeys::Entry> table = SettingsKeys::settingsDefaults();
    QCOMPARE(table.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        const PropertySpec& spec = expected.at(i);
        QCOMPARE(table.at(i).key, QString::fromLatin1(spec.name));
        QCOMPARE(table.at(i).defaultValue, spec.defaultValue);
        // The third comparison ties the table to a real record, so a default changed in only one
        // place fails here.
        QCOMPARE(settings.property(spec.name), spec.defaultValue);
    }
}

void TestTarnwickSettings::server_followsTheCurrentCloudHost()
{
    CloudEndpoint::setCloudHost(customHost());
    // The server default is taken from CloudEndpoint when a record is constructed, so this record
    // gets the custom host.
    const TarnwickSettings whileSet;
    CloudEndpoint::reset();
    const TarnwickSettings afterReset;
    QCOMPARE(whileSet.server(), customHost());
    QCOMPARE(afterReset.server(), QString::fromLatin1(SettingsKeys::DefaultCloudHost));
    // A record made earlier keeps its server; copies take the source's.
    CloudEndpoint::setCloudHost(customHost());
    // Built while the custom host is set, yet the copy keeps afterReset's default server, which
    // shows that copying transfers the value instead of reading the current host again.
    const TarnwickSettings copy(afterReset);
    // Restores the default host so that records built by later tests are not affected.
    CloudEndpoint::reset();
    QCOMPARE(copy.server(), QString::fromLatin1(SettingsKeys::DefaultCloudHost));
}

void TestTarnwickSettings::writeThenRead_restoresStoredAndKeepsUnstoredAtDefaults()
{
    TestSupport::FileTree tree;
    const QString path = tree.path(QStringLiteral("Tarnwick.conf"));
    TarnwickSettings written;
    fillNonDefaults(written);
    {
        QSettings store(path, QSettings::IniFormat);
        store.setIniCodec("UTF-8");
        store.beginGroup(QLatin1String(SettingsKeys::SettingsGroup));
        written.writeSettings(&store);
        store.endGroup();
        store.sync();
        QCOMPARE(store.status(), QSettings::NoError);
    }

    QSettings store(path, QSettings::IniFormat);
    store.setIniCodec("UTF-8");
    TarnwickSettings read;
    store.beginGroup(QLatin1String(SettingsKeys::SettingsGroup));
    read.readSettings(&store);
    store.endGroup();

    const TarnwickSettings defaults;
    for (const PropertySpec& spec : expectedProperties()) {
        // Stored properties must come back with their written values, and unstored ones with the
        // values of a fresh record, because they are never written.
        const QVariant expected = spec.stored ? written.property(spec.name) : defaults.property(spec.name);
        QVERIFY2(read.property(spec.name) == expected, spec.name);
    }
    // The non-default values really differ from the defaults, so the loop
    // above could not pass by reading nothing.
    QVERIFY(written.user() != defaults.user() && read.user() == QStringLiteral("jörg"));
    QCOMPARE(read.password(), QString());
    QCOMPARE(read.resetId(), false);
}

void TestTarnwickSettings::writeSettings_writesNoSecretsAndAutostartAsInteger()
{
    TestSupport::FileTree tree;
    const QString path = tree.path(QStringLiteral("Tarnwick.conf"));
    TarnwickSettings written;
    fillNonDefaults(written);
    written.setAutostart(1);
    {
        QSettings store(path, QSettings::IniFormat);
        store.setIniCodec("UTF-8");
        store.beginGroup(QLatin1String(SettingsKeys::SettingsGroup));
        written.writeSettings(&store);
        store.endGroup();
    }
    const QString text = QString::fromUtf8(tree.read(QStringLiteral("Tarnwick.conf")));
    QVERIFY2(text.contains(QLatin1String("[Settings]")), qPrintable(text));
    // autostart is written as the integer 1, while bool properties such as useProxy appear as true
    // or false.
    QVERIFY2(text.contains(QLatin1String("\nautostart=1\n")), qPrintable(text));
    QVERIFY2(text.contains(QLatin1String("\nuseProxy=true\n")), qPrintable(text));
    QVERIFY2(text.contains(QLatin1String("\ngenerateThumbs=false\n")), qPrintable(text));
    // Unstored values are checked by searching the raw text for them, so they must not appear
    // anywhere in the file, not just under their keys.
    QVERIFY2(!text.contains(QLatin1String("s3cret")), qPrintable(text));
    QVERIFY2(!text.contains(QLatin1String("storage-17")), qPrintable(text));
    QVERIFY2(!text.contains(QLatin1String("2031-04-01")), qPrintable(text));
    QVERIFY2(!text.contains(QLatin1String("resetId")), qPrintable(text));
    QSettings store(path, QSettings::IniFormat);
    store.beginGroup(QLatin1String(SettingsKeys::SettingsGroup));
    // 13 keys, one for each stored property in expectedProperties.
    QCOMPARE(store.childKeys().size(), 13);
}

void TestTarnwickSettings::readSettings_isRelativeToTheCallersGroup()
{
    TestSupport::FileTree tree;
    const QString path = tree.path(QStringLiteral("Tarnwick.conf"));
    {
        QSettings store(path, QSettings::IniFormat);
        // The same key at top level, under Settings and under Other shows which group readSettings
        // consults.
        store.setValue(QStringLiteral("language"), QStringLiteral("fr"));
        store.setValue(QStringLiteral("Settings/language"), QStringLiteral("nl"));
        store.setValue(QStringLiteral("Other/language"), QStringLiteral("it"));
    }
    QSettings store(path, QSettings::IniFormat);
    TarnwickSettings top;
    top.readSettings(&store);
    store.beginGroup(QStringLiteral("Settings"));
    TarnwickSettings grouped;
    grouped.readSettings(&store);
    store.endGroup();
    // With no group open, readSettings reads top-level keys ("fr"); inside Settings it reads "nl";
    // the Other group is never read.
    QCOMPARE(top.language(), QStringLiteral("fr"));
    QCOMPARE(grouped.language(), QStringLiteral("nl"));
}

void TestTarnwickSettings::readSettings_missingKeyKeepsCurrentValue()
{
    TestSupport::FileTree tree;
    QSettings store(tree.path(QStringLiteral("empty.conf")), QSettings::IniFormat);
    TarnwickSettings settings;
    fillNonDefaults(settings);
    const TarnwickSettings before(settings);
    settings.readSettings(&store);
    // With every key missing, each non-default value survives, compared through operator== against
    // a copy made before the read.
    QVERIFY(settings == before);
}

void TestTarnwickSettings::readSettings_unconvertibleValue_givesEmptyValue()
{
    TestSupport::FileTree tree;
    tree.addFile(QStringLiteral("broken.conf"), "[Settings]\nproxyPort=not-a-port\nscaleTo=640\n");
    QSettings store(tree.path(QStringLiteral("broken.conf")), QSettings::IniFormat);
    store.beginGroup(QStringLiteral("Settings"));
    TarnwickSettings settings;
    settings.readSettings(&store);
    // "not-a-port" converts to 0 rather than to the default of 1080, while the valid scaleTo of
    // 640 is still read, so one bad key does not stop the others.
    QCOMPARE(settings.proxyPort(), 0);
    QCOMPARE(settings.scaleTo(), 640);
}

void TestTarnwickSettings::autostart_nonZeroBecomesOne_data()
{
    QTest::addColumn<int>("written");
    QTest::addColumn<int>("expected");
    // Negative and large values as well as 1 and 0, checking that any non-zero value normalises to
    // 1.
    QTest::newRow("7") << 7 << 1;
    QTest::newRow("-1") << -1 << 1;
    QTest::newRow("1") << 1 << 1;
    QTest::newRow("0") << 0 << 0;
}

void TestTarnwickSettings::autostart_nonZeroBecomesOne()
{
    QFETCH(int, written);
    QFETCH(int, expected);
    TarnwickSettings settings;
    // setProperty returns true because the property exists; the setter normalises the value, so 7
    // reads back as 1.
    QVERIFY(settings.setProperty("autostart", written));
    QCOMPARE(settings.property("autostart").toInt(), expected);

    TestSupport::FileTree tree;
    const QString path = tree.path(QStringLiteral("Tarnwick.conf"));
    {
        QSettings store(path, QSettings::IniFormat);
        settings.writeSettings(&store);
    }
    // The file holds the normalised number, for example "autostart=1" for a written 7.
    QVERIFY(tree.read(QStringLiteral("Tarnwick.conf")).contains("autostart=" + QByteArray::number(expected)));
    // Stored by hand as 7, it still reads back as on.
    {
        QSettings store(path, QSettings::IniFormat);
        // Writes the raw value directly, bypassing the setter, so the next read sees 7 or -1 in
        // the file.
        store.setValue(QStringLiteral("autostart"), written);
    }
    QSettings store(path, QSettings::IniFormat);
    TarnwickSettings read;
    // Starts from the opposite value, for example 0 when 1 is expected, so passing proves the read
    // changed it.
    read.setAutostart(expected ? 0 : 1);
    read.readSettings(&store);
    QCOMPARE(read.autostart(), expected);
}

// Each row gives a JSON object, one property, its value before assignment and its expected value
// after. The rows show that a value is taken only when its JSON type fits the property: a string
// for string properties, a bool for bools, and an integral number within int range for ints. A
// string "480", a fraction such as 480.5, 1e12, null or a bool given to an int all leave the old
// value, and password is taken even though it is unstored.
void TestTarnwickSettings::jsonAssignment_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("property");
    QTest::addColumn<QVariant>("before");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("scaleTo missing") << QByteArray("{}") << "scaleTo" << QVariant(960) << QVariant(960);
    QTest::newRow("scaleTo as string") << QByteArray(R"({"scaleTo":"480"})") << "scaleTo" << QVariant(960)
                                       << QVariant(960);
    QTest::newRow("scaleTo as number") << QByteArray(R"({"scaleTo":480})") << "scaleTo" << QVariant(960)
                                       << QVariant(480);
    QTest::newRow("scaleTo as bool") << QByteArray(R"({"scaleTo":true})") << "scaleTo" << QVariant(960)
                                     << QVariant(960);
    QTest::newRow("scaleTo as fraction") << QByteArray(R"({"scaleTo":480.5})") << "scaleTo" << QVariant(960)
                                         << QVariant(960);
    QTest::newRow("scaleTo out of range")
        << QByteArray(R"({"scaleTo":1e12})") << "scaleTo" << QVariant(960) << QVariant(960);
    QTest::newRow("scaleTo missing keeps non-default")
        << QByteArray("{}") << "scaleTo" << QVariant(700) << QVariant(700);
    QTest::newRow("user as string") << QByteArray(R"({"user":"ann"})") << "user" << QVariant(QString())
                                    << QVariant(QStringLiteral("ann"));
    QTest::newRow("user as number") << QByteArray(R"({"user":5})") << "user" << QVariant(QStringLiteral("bob"))
                                    << QVariant(QStringLiteral("bob"));
    QTest::newRow("user as null") << QByteArray(R"({"user":null})") << "user" << QVariant(QStringLiteral("bob"))
                                  << QVariant(QStringLiteral("bob"));
    QTest::newRow("useProxy as bool") << QByteArray(R"({"useProxy":true})") << "useProxy" << QVariant(false)
                                      << QVariant(true);
    QTest::newRow("useProxy as string") << QByteArray(R"({"useProxy":"true"})") << "useProxy" << QVariant(false)
                                        << QVariant(false);
    QTest::newRow("useProxy as number") << QByteArray(R"({"useProxy":1})") << "useProxy" << QVariant(false)
                                        << QVariant(false);
    QTest::newRow("autostart as number") << QByteArray(R"({"autostart":0})") << "autostart" << QVariant(1)
                                         << QVariant(0);
    QTest::newRow("autostart as bool") << QByteArray(R"({"autostart":false})") << "autostart" << QVariant(1)
                                       << QVariant(1);
    QTest::newRow("password unstored but taken")
        << QByteArray(R"({"password":"pw"})") << "password" << QVariant(QString()) << QVariant(QStringLiteral("pw"));
}

void TestTarnwickSettings::jsonAssignment()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, property);
    QFETCH(QVariant, before);
    QFETCH(QVariant, expected);
    // Every row's JSON is valid, so object() is never the empty object of a parse failure.
    const QJsonObject object = QJsonDocument::fromJson(json).object();
    TarnwickSettings settings;
    QVERIFY(settings.setProperty(qPrintable(property), before));
    // A sentinel value that no row mentions, used to check that absent keys stay untouched.
    settings.setLanguage(QStringLiteral("sv"));
    settings = object;
    QCOMPARE(settings.property(qPrintable(property)), expected);
    // Members the object lacks are left alone, not reset to defaults.
    QCOMPARE(settings.language(), QStringLiteral("sv"));
}

void TestTarnwickSettings::jsonConstruction_startsFromDefaults()
{
    const QJsonObject object = QJsonDocument::fromJson(R"({"language":"pt","scaleTo":"x","extra":1})").object();
    // Construction starts from defaults: "pt" is taken, "x" for the int scaleTo is ignored and the
    // unknown key "extra" is skipped, so the result equals a default record with only its language
    // changed.
    const TarnwickSettings settings(object);
    TarnwickSettings expected;
    expected.setLanguage(QStringLiteral("pt"));
    QVERIFY(settings == expected);
}

void TestTarnwickSettings::jsonRoundTrip_reproducesAllProperties()
{
    TarnwickSettings original;
    fillNonDefaults(original);
    const QJsonObject json = original.toJson();
    // 17 keys, so unstored properties such as password are included in JSON, unlike in QSettings.
    QCOMPARE(json.size(), 17);
    // Passes through serialised JSON text, so ints that come back as JSON numbers must still be
    // accepted as ints.
    const TarnwickSettings constructed(QJsonDocument::fromJson(QJsonDocument(json).toJson()).object());
    TarnwickSettings assigned;
    assigned = json;
    for (const PropertySpec& spec : expectedProperties()) {
        QVERIFY2(constructed.property(spec.name) == original.property(spec.name), spec.name);
        QVERIFY2(assigned.property(spec.name) == original.property(spec.name), spec.name);
        // Because each original value differs from its default, the two equality checks above
        // cannot pass on defaults alone.
        QVERIFY2(original.property(spec.name) != spec.defaultValue, spec.name);
    }
}

void TestTarnwickSettings::toJson_usesJsonTypesOfTheProperties()
{
    const QJsonObject json = TarnwickSettings().toJson();
    QVERIFY(json.value(QLatin1String("server")).isString());
    QVERIFY(json.value(QLatin1String("resetId")).isBool());
    QVERIFY(json.value(QLatin1String("useProxy")).isBool());
    QCOMPARE(json.value(QLatin1String("proxyPort")).toVariant(), QVariant(1080));
    // Ints become JSON numbers, which QJsonValue reports as double; bools stay bool.
    QVERIFY(json.value(QLatin1String("proxyPort")).isDouble());
    QVERIFY(json.value(QLatin1String("autostart")).isDouble());
    QCOMPARE(json.value(QLatin1String("autostart")).toInt(), 1);
    QCOMPARE(json.value(QLatin1String("language")).toString(), QStringLiteral("en"));
    // objectName is a QObject property, but it is left out of the JSON.
    QVERIFY(!json.contains(QLatin1String("objectName")));
}

void TestTarnwickSettings::copy_copiesEveryPropertyAndNoParent()
{
    QObject owner;
    TarnwickSettings original(&owner);
    fillNonDefaults(original);
    const TarnwickSettings copy(original);
    QVERIFY(copy == original);
    // The copy has no parent even though the original does; only the settings properties are
    // copied.
    QCOMPARE(copy.parent(), nullptr);
    for (const PropertySpec& spec : expectedProperties())
        QVERIFY2(copy.property(spec.name) == original.property(spec.name), spec.name);
}

void TestTarnwickSettings::assignment_keepsParentAndObjectName()
{
    QObject owner;
    TarnwickSettings target(&owner);
    target.setObjectName(QStringLiteral("windowCopy"));
    TarnwickSettings source;
    fillNonDefaults(source);
    source.setObjectName(QStringLiteral("other"));
    // Assignment copies the settings values but leaves the target's parent and objectName as they
    // were.
    target = source;
    QVERIFY(target == source);
    QCOMPARE(target.parent(), &owner);
    QCOMPARE(target.objectName(), QStringLiteral("windowCopy"));
    source.setScaleTo(100);
    // Changing the source afterwards does not reach the target, so assignment copied the values
    // rather than sharing them.
    QVERIFY(target != source);
}

void TestTarnwickSettings::queuedSignal_carriesACopyAcrossThreads()
{
    // Registration is required for the queued connection to copy a TarnwickSettings argument.
    TarnwickSettings::registerMetaType();
    QVERIFY(QMetaType::type("TarnwickSettings") != QMetaType::UnknownType);
    QThread thread;
    Receiver receiver;
    receiver.moveToThread(&thread);
    Sender sender;
    connect(&sender, &Sender::send, &receiver, &Receiver::take, Qt::QueuedConnection);
    TarnwickSettings settings;
    fillNonDefaults(settings);
    // Posted before the receiving thread starts, so that its start hands the
    // copy over where a thread sanitizer sees it (the queue's lock is Qt's own).
    emit sender.send(settings);
    // Queued after the send event, so the worker's event loop runs take before quit.
    QMetaObject::invokeMethod(
        &receiver, [&thread] { thread.quit(); }, Qt::QueuedConnection);
    thread.start();
    // Ten-second limit, so a hang fails the test instead of blocking the test run.
    QVERIFY(thread.wait(10000));
    QVERIFY(receiver.taken.load(std::memory_order_acquire));
    // Shows that the slot ran on the worker thread rather than the test thread.
    QCOMPARE(receiver.receivedIn, &thread);
    QVERIFY(receiver.received == settings);
}

QTEST_GUILESS_MAIN(TestTarnwickSettings)
#include "tst_twksettings.moc"
