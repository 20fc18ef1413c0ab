// The device provisioner on its own, against a recording REST interface:
// a sign-in that fails at any step, or cannot store what it got, leaves the
// identity it replaces as it was; one sign-in runs at a time.

#include "cloudendpoint.h"
#include "cloudfixture.h"
#include "deviceprovisioner.h"
#include "waituntil.h"

#include <QDir>
#include <QMap>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QtTest>

using namespace CloudFixture;

namespace {

// Drives DeviceProvisioner against a RecordingRest server that logs each request's path and
// authorization, and that can refuse a path or replace a path's reply body. Each test gets a fresh
// temporary profile, into which init installs the identity built once in initTestCase; the tests
// expect that identity's device id and key both to equal OldId. makeProvisioner points a
// provisioner at the server and trusts the fixture's CA. Tests start signIn, wait on the finished
// signal, and then compare the signals seen, the recorded request paths and authorizations, and a
// byte snapshot of the profile taken before the run.
const char OldId[] = "ABCDEFGHIJ";

// Collects the first argument of every emission the spy recorded, as text, so error messages can
// be compared in the order they came.
QStringList texts(const QSignalSpy& spy)
{
    QStringList list;
    for (const QList<QVariant>& arguments : spy)
        list << arguments.first().toString();
    return list;
}

// Reduces the server's log to request paths in arrival order, for example checkauth then signcsr.
QStringList paths(const QList<RecordingRest::Seen>& seen)
{
    QStringList list;
    for (const RecordingRest::Seen& request : seen)
        list << request.path;
    return list;
}

} // namespace

class TestDeviceProvisioner : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void signIn_failsAtAStep_oldIdentityUntouched_data();
    void signIn_failsAtAStep_oldIdentityUntouched();
    void signIn_caOrCertificateCannotBeStored_failsAndKeepsOldIdentity_data();
    void signIn_caOrCertificateCannotBeStored_failsAndKeepsOldIdentity();
    void signIn_succeeds_replacesIdentityFilesAndForgetsTheOldDevice();
    void signIn_whileOneRuns_othersRefusedAndFirstCompletesWithItsOwnId();
    void resetDeviceId_whileSigningIn_endsTheSignInAndRemovesIdentity();

private:
    std::unique_ptr<DeviceProvisioner> makeProvisioner(const RecordingRest& rest);

    // Temporary folder created once in initTestCase, from whose path m_identity is built; it is
    // declared before m_identity, so it is destroyed after it.
    std::unique_ptr<QTemporaryDir> m_caDir;
    // Identity made once and installed into every test's profile; RecordingRest is built from it,
    // and its CA certificate is the one makeProvisioner tells the provisioner to trust.
    std::unique_ptr<DeviceIdentity> m_identity;
    // Per-test temporary folder, replaced in init and removed in cleanup, so no test sees another
    // test's files.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Paths the provisioner reads and writes, all under the profile folder inside m_dir; init sets
    // them anew for each test.
    DeviceProvisioner::Files m_files;
};

void TestDeviceProvisioner::initTestCase()
{
    m_caDir = std::make_unique<QTemporaryDir>();
    m_identity = std::make_unique<DeviceIdentity>(m_caDir->path());
    QVERIFY(m_identity->isValid());
    // Points the cloud endpoint at localhost; the success test expects accountCreated to carry
    // this host as its first argument.
    CloudEndpoint::setCloudHost(QStringLiteral("localhost"));
}

void TestDeviceProvisioner::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_files.profilePath = m_dir->filePath(QStringLiteral("profile"));
    m_files.caFile = m_files.profilePath + QStringLiteral("/ssl/rootCA.crt");
    m_files.certFile = m_files.profilePath + QStringLiteral("/ssl/user.crt");
    m_files.keyFile = m_files.profilePath + QStringLiteral("/ssl/user.key");
    // Puts the old identity in place before each test, so every test starts from a profile holding
    // CA, certificate and key.
    QVERIFY(m_identity->install(m_files.profilePath));
}

void TestDeviceProvisioner::cleanup()
{
    // Deletes the temporary profile and everything a test left in it.
    m_dir.reset();
}

std::unique_ptr<DeviceProvisioner> TestDeviceProvisioner::makeProvisioner(const RecordingRest& rest)
{
    // The REST URL uses the recording server's own port on localhost; the CA set on the next line
    // lets the TLS connection to that server verify.
    auto provisioner = std::make_unique<DeviceProvisioner>(
        m_files, QUrl(QStringLiteral("https://localhost:%1/rest").arg(rest.port())));
    provisioner->setRestCaCertificates({m_identity->ca().certificate()});
    return provisioner;
}

void TestDeviceProvisioner::signIn_failsAtAStep_oldIdentityUntouched_data()
{
    // refused names a path the server refuses, and spoiled names one whose reply body is replaced
    // by text that is no certificate; withoutCa deletes the stored CA first so the sign-in must
    // ask /rest/getca; requests and errors are the paths and error texts expected, in order.
    QTest::addColumn<QString>("refused");
    QTest::addColumn<QString>("spoiled");
    QTest::addColumn<bool>("withoutCa");
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QStringList>("errors");

    const QString check = QStringLiteral("/rest/checkauth");
    const QString ca = QStringLiteral("/rest/getca");
    const QString sign = QStringLiteral("/rest/signcsr");
    const QString certificateError = QStringLiteral("Certificate request error");
    // Refused credentials end the sign-in after checkauth with a single error, so no other path is
    // asked.
    QTest::newRow("credentials refused") << check << QString() << false << QStringList{check}
                                         << QStringList{QStringLiteral("Authorization error")};
    // The CA is only requested when the profile lacks it, hence withoutCa in both CA rows; a CA
    // failure reports its own error and then the certificate error.
    QTest::newRow("CA refused") << ca << QString() << true << QStringList{check, ca}
                                << QStringList{QStringLiteral("Can't get server CA"), certificateError};
    QTest::newRow("CA reply holds no certificate")
        << QString() << ca << true << QStringList{check, ca}
        << QStringList{QStringLiteral("Can't get server CA"), certificateError};
    // With the CA present, getca is skipped, and a refused or unusable certificate reply reports
    // the certificate error twice.
    QTest::newRow("certificate refused") << sign << QString() << false << QStringList{check, sign}
                                         << QStringList{certificateError, certificateError};
    QTest::newRow("certificate reply is no certificate")
        << QString() << sign << false << QStringList{check, sign} << QStringList{certificateError, certificateError};
}

void TestDeviceProvisioner::signIn_failsAtAStep_oldIdentityUntouched()
{
    QFETCH(QString, refused);
    QFETCH(QString, spoiled);
    QFETCH(bool, withoutCa);
    QFETCH(QStringList, requests);
    QFETCH(QStringList, errors);

    // Deleting the CA makes the sign-in fetch it, and makes hasIdentity false at the end.
    if (withoutCa)
        QVERIFY(QFile::remove(m_files.caFile));
    RecordingRest rest(*m_identity);
    QVERIFY(rest.isListening());
    if (!refused.isEmpty())
        rest.refused.insert(refused);
    if (!spoiled.isEmpty())
        rest.bodies.insert(spoiled, "this is no certificate\n");
    auto provisioner = makeProvisioner(rest);
    // Taken before clearDeviceId, so the final comparison also shows that this call left the
    // profile's files as they were.
    const QMap<QString, QByteArray> before = snapshot(m_files.profilePath);
    // Although the id is cleared here, after the failed sign-in the provisioner reports OldId
    // again as both its id and its key.
    provisioner->clearDeviceId();

    QSignalSpy errorSpy(provisioner.get(), &DeviceProvisioner::error);
    QSignalSpy accounts(provisioner.get(), &DeviceProvisioner::accountCreated);
    QSignalSpy provisioned(provisioner.get(), &DeviceProvisioner::provisioned);
    QSignalSpy finished(provisioner.get(), &DeviceProvisioner::finished);
    // signIn returns at once while the work continues in the event loop, which is why isBusy holds
    // right after the call and the test waits on finished.
    QCOMPARE(provisioner->signIn(QStringLiteral("alice"), QStringLiteral("pw")),
             DeviceProvisioner::SignInStart::Started);
    QVERIFY(provisioner->isBusy());
    QVERIFY(finished.wait(30000));

    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().first().toBool(), false);
    QCOMPARE(texts(errorSpy), errors);
    QCOMPARE(accounts.count(), 0);
    QCOMPARE(provisioned.count(), 0);
    QCOMPARE(paths(rest.seen), requests);
    QVERIFY(!provisioner->isBusy());
    // Byte for byte what was there, and nothing beside it.
    QCOMPARE(snapshot(m_files.profilePath), before);
    QCOMPARE(provisioner->deviceId(), QString::fromLatin1(OldId));
    QCOMPARE(provisioner->deviceKey(), QString::fromLatin1(OldId));
    // With the CA deleted at the start, the profile still lacks it, so there is no full identity;
    // otherwise the old identity stays usable.
    QCOMPARE(provisioner->hasIdentity(), !withoutCa);
}

void TestDeviceProvisioner::signIn_caOrCertificateCannotBeStored_failsAndKeepsOldIdentity_data()
{
    QTest::addColumn<bool>("caInTheWay");
    QTest::newRow("CA") << true;
    QTest::newRow("certificate") << false;
}

void TestDeviceProvisioner::signIn_caOrCertificateCannotBeStored_failsAndKeepsOldIdentity()
{
    QFETCH(bool, caInTheWay);
    // A folder where the file goes: no one can write the file, not even root.
    const QString blocked = caInTheWay ? m_files.caFile : m_files.certFile;
    // The file is removed first so that mkpath can create a folder of the same name, and writing
    // the file then has to fail.
    QVERIFY(QFile::remove(blocked));
    QVERIFY(QDir().mkpath(blocked));
    RecordingRest rest(*m_identity);
    auto provisioner = makeProvisioner(rest);
    // The snapshot includes the blocking folder, so that folder must still be there, unchanged, at
    // the end.
    const QMap<QString, QByteArray> before = snapshot(m_files.profilePath);

    QSignalSpy errorSpy(provisioner.get(), &DeviceProvisioner::error);
    QSignalSpy accounts(provisioner.get(), &DeviceProvisioner::accountCreated);
    QSignalSpy provisioned(provisioner.get(), &DeviceProvisioner::provisioned);
    QSignalSpy finished(provisioner.get(), &DeviceProvisioner::finished);
    QCOMPARE(provisioner->signIn(QStringLiteral("alice"), QStringLiteral("pw")),
             DeviceProvisioner::SignInStart::Started);
    QVERIFY(finished.wait(30000));

    QCOMPARE(finished.first().first().toBool(), false);
    // A blocked CA and a blocked certificate both fail with the same certificate error, reported
    // twice.
    QCOMPARE(texts(errorSpy),
             QStringList({QStringLiteral("Certificate request error"), QStringLiteral("Certificate request error")}));
    QCOMPARE(accounts.count(), 0);
    QCOMPARE(provisioned.count(), 0);
    // The cloud was asked for what was missing and answered; only storing it failed.
    QVERIFY(paths(rest.seen).contains(caInTheWay ? QStringLiteral("/rest/getca") : QStringLiteral("/rest/signcsr")));
    QCOMPARE(snapshot(m_files.profilePath), before);
    QCOMPARE(provisioner->deviceId(), QString::fromLatin1(OldId));
}

void TestDeviceProvisioner::signIn_succeeds_replacesIdentityFilesAndForgetsTheOldDevice()
{
    RecordingRest rest(*m_identity);
    auto provisioner = makeProvisioner(rest);
    // Key and CA are read before the run: the key must change, while the CA, which is already
    // present, must stay byte for byte.
    const QByteArray oldKey = readFile(m_files.keyFile);
    const QByteArray oldCa = readFile(m_files.caFile);
    QSignalSpy accounts(provisioner.get(), &DeviceProvisioner::accountCreated);
    QSignalSpy finished(provisioner.get(), &DeviceProvisioner::finished);
    QCOMPARE(provisioner->signIn(QStringLiteral("bob"), QStringLiteral("pw")), DeviceProvisioner::SignInStart::Started);
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.first().first().toBool(), true);
    QCOMPARE(accounts.count(), 1);
    QCOMPARE(accounts.first().value(0).toString(), QStringLiteral("localhost"));
    QCOMPARE(accounts.first().value(1).toString(), QStringLiteral("bob"));

    const QString newId = provisioner->deviceId();
    // The new id has ten characters, like OldId, and must differ from it.
    QCOMPARE(newId.size(), 10);
    QVERIFY(newId != QLatin1String(OldId));
    // The device key is derived from the new id and the credentials, so recomputing it here checks
    // the key the provisioner holds and stores.
    const QString key = DeviceProvisioner::deviceKeyFor(newId, QStringLiteral("bob"), QStringLiteral("pw"));
    QCOMPARE(provisioner->deviceKey(), key);
    const QDir profile(m_files.profilePath);
    // Both files hold the value followed by one newline, and like the private key they are
    // readable by the owner only (0600).
    QCOMPARE(readFile(profile.filePath(QStringLiteral("device.id"))), newId.toUtf8() + '\n');
    QCOMPARE(readFile(profile.filePath(QStringLiteral("device.key"))), key.toUtf8() + '\n');
    QCOMPARE(unixMode(profile.filePath(QStringLiteral("device.id"))), 0600);
    QCOMPARE(unixMode(profile.filePath(QStringLiteral("device.key"))), 0600);
    QCOMPARE(unixMode(m_files.keyFile), 0600);
    QVERIFY(readFile(m_files.keyFile) != oldKey);
    QCOMPARE(readFile(m_files.caFile), oldCa);
    // The new certificate was issued for the user who signed in, as its common name shows.
    QCOMPARE(QSslCertificate::fromPath(m_files.certFile).value(0).subjectInfo(QSslCertificate::CommonName),
             QStringList(QStringLiteral("bob")));
    // Nothing left beside the files.
    QCOMPARE(snapshot(m_files.profilePath).keys(),
             QStringList({QStringLiteral("device.id"), QStringLiteral("device.key"), QStringLiteral("ssl"),
                          QStringLiteral("ssl/rootCA.crt"), QStringLiteral("ssl/user.crt"),
                          QStringLiteral("ssl/user.key")}));
    QVERIFY(provisioner->hasIdentity());

    // The CA was there, so only the certificate was asked for, under the new
    // id; then the cloud hears that the old device is gone.
    QVERIFY(TestSupport::waitUntil([&] { return rest.seen.size() == 3; }));
    QCOMPARE(paths(rest.seen), QStringList({QStringLiteral("/rest/checkauth"), QStringLiteral("/rest/signcsr"),
                                            QStringLiteral("/rest/removekey")}));
    // signcsr is authorized with the new id and removekey with OldId, so the old device is the one
    // that is forgotten.
    QCOMPARE(rest.seen.at(1).authorization, "device:" + newId.toUtf8());
    QCOMPARE(rest.seen.at(2).authorization, QByteArray("device:") + OldId);
}

void TestDeviceProvisioner::signIn_whileOneRuns_othersRefusedAndFirstCompletesWithItsOwnId()
{
    // Without a CA the sign-in goes through getca and emits the status that the slot below waits
    // for.
    QVERIFY(QFile::remove(m_files.caFile));
    RecordingRest rest(*m_identity);
    auto provisioner = makeProvisioner(rest);
    QSignalSpy accounts(provisioner.get(), &DeviceProvisioner::accountCreated);
    QSignalSpy finished(provisioner.get(), &DeviceProvisioner::finished);
    QSignalSpy errorSpy(provisioner.get(), &DeviceProvisioner::error);
    // Asked again from the middle of the first sign-in, as a second
    // request arriving while the cloud answers would.
    QList<DeviceProvisioner::SignInStart> answers;
    bool accountAnswer = true;
    // Runs inside the first sign-in while it waits for the CA: a second signIn must answer Busy,
    // createAccount must refuse, and clearDeviceId must not change the id the running sign-in
    // uses.
    connect(provisioner.get(), &DeviceProvisioner::status, this, [&](const QString& status) {
        if (status != QLatin1String("Requesting server CA..."))
            return;
        answers << provisioner->signIn(QStringLiteral("mallory"), QStringLiteral("x"));
        accountAnswer = provisioner->createAccount(QStringLiteral("localhost"), QStringLiteral("eve"),
                                                   QStringLiteral("y"), "user=eve&password=y");
        provisioner->clearDeviceId();
    });

    QCOMPARE(provisioner->signIn(QStringLiteral("alice"), QStringLiteral("pw")),
             DeviceProvisioner::SignInStart::Started);
    // A second call straight after the first is also refused, before any reply has arrived.
    QCOMPARE(provisioner->signIn(QStringLiteral("bob"), QStringLiteral("pw")), DeviceProvisioner::SignInStart::Busy);
    QVERIFY(finished.wait(30000));

    // Exactly one Busy came from the slot, so the status it watches was emitted once.
    QCOMPARE(answers, QList<DeviceProvisioner::SignInStart>{DeviceProvisioner::SignInStart::Busy});
    QVERIFY(!accountAnswer);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().first().toBool(), true);
    QCOMPARE(errorSpy.count(), 0);
    QCOMPARE(accounts.count(), 1);
    QCOMPARE(accounts.first().value(1).toString(), QStringLiteral("alice"));
    // Four requests are awaited because removekey can come after finished.
    QVERIFY(TestSupport::waitUntil([&] { return rest.seen.size() == 4; }));
    QCOMPARE(paths(rest.seen), QStringList({QStringLiteral("/rest/checkauth"), QStringLiteral("/rest/getca"),
                                            QStringLiteral("/rest/signcsr"), QStringLiteral("/rest/removekey")}));
    // checkauth carries basic auth with the base64 of user:password; the later requests carry the
    // device id instead.
    QCOMPARE(rest.seen.at(0).authorization, "basic:" + QByteArray("alice:pw").toBase64());
    const QByteArray device = "device:" + provisioner->deviceId().toUtf8();
    QCOMPARE(provisioner->deviceId().size(), 10);
    // getca and signcsr both use the id this sign-in made, and device.id holds that same id,
    // despite the clearDeviceId call in the slot.
    QCOMPARE(rest.seen.at(1).authorization, device);
    QCOMPARE(rest.seen.at(2).authorization, device);
    QCOMPARE(readFile(QDir(m_files.profilePath).filePath(QStringLiteral("device.id"))),
             provisioner->deviceId().toUtf8() + '\n');
}

void TestDeviceProvisioner::resetDeviceId_whileSigningIn_endsTheSignInAndRemovesIdentity()
{
    RecordingRest rest(*m_identity);
    auto provisioner = makeProvisioner(rest);
    QSignalSpy finished(provisioner.get(), &DeviceProvisioner::finished);
    QSignalSpy accounts(provisioner.get(), &DeviceProvisioner::accountCreated);
    QSignalSpy errorSpy(provisioner.get(), &DeviceProvisioner::error);
    QCOMPARE(provisioner->signIn(QStringLiteral("alice"), QStringLiteral("pw")),
             DeviceProvisioner::SignInStart::Started);
    // resetDeviceId acts synchronously: finished(false) and the error are checked with no wait.
    provisioner->resetDeviceId();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().first().toBool(), false);
    QVERIFY(!provisioner->isBusy());
    QVERIFY(provisioner->deviceId().isEmpty());
    QCOMPARE(texts(errorSpy), QStringList(QStringLiteral("Login is required")));
    // The device id, key and certificate are removed, while the CA is kept.
    QVERIFY(!QFile::exists(QDir(m_files.profilePath).filePath(QStringLiteral("device.id"))));
    QVERIFY(!QFile::exists(m_files.keyFile));
    QVERIFY(!QFile::exists(m_files.certFile));
    QVERIFY(QFile::exists(m_files.caFile));

    // The device key removal reaches the cloud; the abandoned sign-in never completes.
    QVERIFY(TestSupport::waitUntil([&] { return paths(rest.seen).contains(QStringLiteral("/rest/removekey")); }));
    // Leaves time for any late reply to the abandoned sign-in; none may add an account, a second
    // finished signal or a device.id file.
    QTest::qWait(200);
    QCOMPARE(accounts.count(), 0);
    QCOMPARE(finished.count(), 1);
    QVERIFY(!QFile::exists(QDir(m_files.profilePath).filePath(QStringLiteral("device.id"))));
}

QTEST_GUILESS_MAIN(TestDeviceProvisioner)
#include "tst_deviceprovisioner.moc"
