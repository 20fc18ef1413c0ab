/*
 * Drives the node's connection controller against a scripted link object and a settings store in a
 * temporary folder. It checks how the controller publishes connection states, schedules retries,
 * applies and saves settings, manages shares and shuts down. Rig builds the store, constructs the
 * controller over it, sets a 20 ms retry interval, wires it to the link and records each
 * stateChanged(state, message) emission. Tests script the link through its onConnect and
 * onDisconnect hooks or by emitting its signals directly. They then read the link's call counters,
 * the spy, the controller's getters and the store as a second reader sees it. Many tests seed
 * Network/connect as false and call readSettings() so that loading does not start a sign-in of its
 * own.
 */
#include "twkclient.h"

#include "hostresource.h"
#include "localdb.h"
#include "localresource.h"
#include "plainlinkcreator.h"
#include "settingskeys.h"
#include "standinwiring.h"

#include "filetree.h"
#include "messagecollector.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkProxy>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using Tarnwick::ConnectionState;

// Lets a QVariant hold the state so that the spy's arguments can be read back with
// value<ConnectionState>().
Q_DECLARE_METATYPE(Tarnwick::ConnectionState)

namespace {

// A short retry period keeps the tests quick; waits of kRetryMs * 10 span ten periods, long enough
// for any retry that should not happen to show up.
constexpr int kRetryMs = 20;

/**
 * A controller wired to a stand-in link client the way the desktop node
 * wires the real one, over a user store in a temporary folder.
 */
struct Rig
{
    // prepare runs on the fresh store and is synced to disk before the controller is built over
    // it. host may be null; when given, it must outlive the Rig.
    explicit Rig(const std::function<void(QSettings&)>& prepare = {}, HostResource* host = nullptr)
    {
        storePath = dir.path() + QStringLiteral("/Tarnwick.conf");
        store = std::make_unique<QSettings>(storePath, QSettings::IniFormat);
        if (prepare) {
            prepare(*store);
            store->sync();
        }
        client = std::make_unique<TarnwickClient>(store.get(), host);
        client->setRetryInterval(kRetryMs);
        wire();
        // The spy is created after construction and wiring, so states published during those steps
        // are not recorded.
        states = std::make_unique<QSignalSpy>(client.get(), &TarnwickClient::stateChanged);
    }

    void wire()
    {
        TarnwickClient* c = client.get();
        StandInLinkClient* l = &link;
        TestSupport::wireControllerToLink(c, l);
    }

    /** Brings the controller to Connected through a sign-in the stand-in answers. */
    bool connectNow()
    {
        // The hook answers this sign-in's connect() at once. It is removed afterwards, so later
        // connect attempts get no automatic answer, and the spy is cleared so that index 0 is the
        // first state after connecting.
        link.onConnect = [this] { emit link.linkConnected(); };
        client->signIn();
        const bool ok = QTest::qWaitFor([this] { return client->state() == Tarnwick::Connected; }, 5000);
        link.onConnect = nullptr;
        states->clear();
        return ok;
    }

    // Each recorded emission has two arguments: the state at 0 and the status message at 1.
    // lastState() and lastMessage() need at least one emission.
    ConnectionState stateAt(int i) const { return states->at(i).at(0).value<ConnectionState>(); }
    QString messageAt(int i) const { return states->at(i).at(1).toString(); }
    ConnectionState lastState() const { return stateAt(states->count() - 1); }
    QString lastMessage() const { return messageAt(states->count() - 1); }

    /** The store as another reader sees it on disk. */
    QSettings reread() const { return QSettings(storePath, QSettings::IniFormat); }
    // Raw file contents, used to check that a value never reached disk; an unreadable file gives
    // an empty array.
    QByteArray storeBytes() const
    {
        QFile file(storePath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Declared first so that the folder exists before the constructor builds storePath, and is
    // removed only after every other member has been destroyed.
    QTemporaryDir dir;
    QString storePath;
    std::unique_ptr<QSettings> store;
    // Declared before client, so the controller is destroyed while the link it is wired to still
    // exists; the spy goes before both.
    StandInLinkClient link;
    std::unique_ptr<TarnwickClient> client;
    std::unique_ptr<QSignalSpy> states;
};

} // namespace

class TestTarnwickClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void setState_publishesByRetryFlag_data();
    void setState_publishesByRetryFlag();
    void socketErrorWithRetries_signsInEveryIntervalUntilConnected();
    void retry_leavesAttemptInProgressAlone();
    void provisioningError_publishesAuthorizationErrorAndNeverRetries();
    void provisioningStatus_publishesAuthorizationWithItsText();
    void signOut_disconnectsAndStaysOffline();
    void reconnect_dropsLinkAndComesBackThroughRetry();
    void sslError_refusedUnlessTreatedAsWarnings_data();
    void sslError_refusedUnlessTreatedAsWarnings();
    void certLoaded_updatesIdentityAndLinkCreator();

    void applySettings_onlyLanguageWhileConnected_noResetNoReconnect();
    void applySettings_newPasswordWithoutIdentity_resetsAndAsksForAuth_data();
    void applySettings_newPasswordWithoutIdentity_resetsAndAsksForAuth();
    void applySettings_whileSignInRuns_refusedWholeUntilItEnds();
    void applySettings_otherServer_resetsIdentity();
    void applySettings_proxy_setsApplicationProxyAndReconnects();
    void readSettings_autoConnectFollowsStore_data();
    void readSettings_autoConnectFollowsStore();

    void addShare_parsesNameAndPath_data();
    void addShare_parsesNameAndPath();
    void shares_persistedInUserStore_staleSkippedDuplicatesIgnored();
    void removeShare_unknownName_changesNothing();
    void removeShare_takesShareOutOfHostResource();
    void applySettings_videoIconSwitch_followsSettings_data();
    void applySettings_videoIconSwitch_followsSettings();
    void accountCreated_adoptsAccountAndSharesDownloads();
    void shareDatabaseError_loggedAsCritical();

    void quit_whileConnected_endsOnlyAfterLinkReportsDisconnection();
    void quit_whileConnectedAndLinkHangs_endsAfterTimeoutWithSettingsSaved();
    void quit_whileDisconnected_endsAtOnce();
};

void TestTarnwickClient::initTestCase()
{
    // Test mode redirects QStandardPaths, including the download folder used when an account is
    // created, away from the user's real folders. The two registrations let ConnectionState travel
    // in signal arguments and QVariant.
    QStandardPaths::setTestModeEnabled(true);
    qRegisterMetaType<Tarnwick::ConnectionState>();
    Tarnwick::registerConnectionStateMetaType();
}

void TestTarnwickClient::setState_publishesByRetryFlag_data()
{
    QTest::addColumn<bool>("retries");
    QTest::addColumn<int>("requested");
    QTest::addColumn<int>("published");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("timerRuns");

    // With retries on, Disconnected, ConnectionError and AuthorizationError are published as
    // Connecting and a retry is scheduled; with retries off, they are published as requested.
    // Disconnected always carries "Offline" instead of the given text.
    QTest::newRow("disconnected, retries on")
        << true << int(Tarnwick::Disconnected) << int(Tarnwick::Connecting) << "Offline" << true;
    QTest::newRow("disconnected, retries off")
        << false << int(Tarnwick::Disconnected) << int(Tarnwick::Disconnected) << "Offline" << false;
    QTest::newRow("connection error, retries on")
        << true << int(Tarnwick::ConnectionError) << int(Tarnwick::Connecting) << "text" << true;
    QTest::newRow("connection error, retries off")
        << false << int(Tarnwick::ConnectionError) << int(Tarnwick::ConnectionError) << "text" << false;
    QTest::newRow("authorization error, retries on")
        << true << int(Tarnwick::AuthorizationError) << int(Tarnwick::Connecting) << "text" << true;
    QTest::newRow("authorization error, retries off")
        << false << int(Tarnwick::AuthorizationError) << int(Tarnwick::AuthorizationError) << "text" << false;
    // Connected carries "Online", is published even with retries off, and turns retries back on,
    // which is checked at the end of the test.
    QTest::newRow("connected") << false << int(Tarnwick::Connected) << int(Tarnwick::Connected) << "Online" << false;
    // Authorization and Connecting keep the given text and never schedule a retry.
    QTest::newRow("authorization") << true << int(Tarnwick::Authorization) << int(Tarnwick::Authorization) << "text"
                                   << false;
    QTest::newRow("connecting") << true << int(Tarnwick::Connecting) << int(Tarnwick::Connecting) << "text" << false;
}

void TestTarnwickClient::setState_publishesByRetryFlag()
{
    QFETCH(bool, retries);
    QFETCH(int, requested);
    QFETCH(int, published);
    QFETCH(QString, message);
    QFETCH(bool, timerRuns);

    Rig rig;
    if (!retries)
        rig.client->signOut(); // the one public way to switch retries off
    rig.states->clear();
    rig.client->setRetryInterval(60000); // no retry may fire during the check
    // Every row passes "text"; the message column shows where the controller replaces it with its
    // own.
    rig.client->setState(ConnectionState(requested), QStringLiteral("text"));
    // Exactly one emission, so the mapping from requested to published state happens inside a
    // single change.
    QCOMPARE(rig.states->count(), 1);
    QCOMPARE(int(rig.lastState()), published);
    QCOMPARE(rig.lastMessage(), message);
    QCOMPARE(int(rig.client->state()), published);
    QCOMPARE(rig.client->statusMessage(), message);
    QCOMPARE(rig.client->isRetryScheduled(), timerRuns);
    if (requested == Tarnwick::Connected)
        QVERIFY(rig.client->retryEnabled());
}

void TestTarnwickClient::socketErrorWithRetries_signsInEveryIntervalUntilConnected()
{
    Rig rig;
    int failures = 0;
    // The first three connect() calls fail with a refused socket and the fourth succeeds: 4 calls,
    // the sign-in plus three retries 20 ms apart.
    rig.link.onConnect = [&] {
        if (failures < 3) {
            ++failures;
            emit rig.link.connectionError(QAbstractSocket::ConnectionRefusedError);
        } else {
            emit rig.link.linkConnected();
        }
    };
    rig.client->signIn();
    QTRY_COMPARE_WITH_TIMEOUT(int(rig.client->state()), int(Tarnwick::Connected), 5000);

    QCOMPARE(rig.link.connectCalls, 4);
    // Every failure was published as a scheduled retry carrying the error text.
    int errorsSeen = 0;
    for (int i = 0; i < rig.states->count(); ++i) {
        QVERIFY2(rig.stateAt(i) != Tarnwick::ConnectionError,
                 "a failure with retries on must not publish ConnectionError");
        // A failure with retries on is published as Connecting with the message "Connection
        // error".
        if (rig.messageAt(i) == QLatin1String("Connection error")) {
            QCOMPARE(int(rig.stateAt(i)), int(Tarnwick::Connecting));
            ++errorsSeen;
        }
    }
    QCOMPARE(errorsSeen, 3);
    QCOMPARE(rig.lastMessage(), QStringLiteral("Online"));
    QVERIFY(!rig.client->isRetryScheduled());
    QVERIFY(rig.client->retryEnabled());
}

void TestTarnwickClient::retry_leavesAttemptInProgressAlone()
{
    Rig rig;
    // The first attempt fails; the retry's attempt is still being made
    // (the stand-in reports nothing) for many retry periods.
    rig.link.onConnect = [&] {
        if (rig.link.connectCalls == 1)
            emit rig.link.connectionError(QAbstractSocket::ConnectionRefusedError);
    };
    rig.client->signIn();
    // Two calls: the failed sign-in and the retry it scheduled. The retry's attempt gets no
    // answer, and while it is pending no further retry is scheduled and none fires over ten
    // periods.
    QTRY_COMPARE_WITH_TIMEOUT(rig.link.connectCalls, 2, 5000);
    QVERIFY(!rig.client->isRetryScheduled());
    QTest::qWait(kRetryMs * 10);
    QCOMPARE(rig.link.connectCalls, 2);
    QCOMPARE(int(rig.client->state()), int(Tarnwick::Connecting));

    // It fails in the end: one retry follows.
    emit rig.link.linkDisconnected();
    // The report schedules the retry before emit returns; that third attempt again gets no answer,
    // so ten periods later the count is still 3.
    QVERIFY(rig.client->isRetryScheduled());
    QTRY_COMPARE_WITH_TIMEOUT(rig.link.connectCalls, 3, 5000);
    QTest::qWait(kRetryMs * 10);
    QCOMPARE(rig.link.connectCalls, 3);
}

void TestTarnwickClient::provisioningError_publishesAuthorizationErrorAndNeverRetries()
{
    Rig rig;
    // The key error arrives in answer to connect(), during the sign-in.
    rig.link.onConnect = [&] { emit rig.link.PrivateKeyError(QStringLiteral("Login is required")); };
    rig.client->signIn();
    QTRY_COMPARE_WITH_TIMEOUT(int(rig.client->state()), int(Tarnwick::AuthorizationError), 5000);
    QCOMPARE(rig.lastMessage(), QStringLiteral("Login is required"));
    // A provisioning failure turns retries off, so no later socket error or disconnection brings
    // the controller back to Connecting.
    QVERIFY(!rig.client->retryEnabled());
    QVERIFY(!rig.client->isRetryScheduled());

    // A socket error and a disconnection after the failure keep the error on display.
    emit rig.link.connectionError(QAbstractSocket::RemoteHostClosedError);
    emit rig.link.linkDisconnected();
    QCOMPARE(int(rig.client->state()), int(Tarnwick::AuthorizationError));
    // Many retry periods later nothing has asked for a connection again.
    QTest::qWait(kRetryMs * 10);
    QCOMPARE(rig.link.connectCalls, 1);
    QCOMPARE(int(rig.client->state()), int(Tarnwick::AuthorizationError));
}

void TestTarnwickClient::provisioningStatus_publishesAuthorizationWithItsText()
{
    Rig rig;
    // No sign-in is needed: a status report alone publishes Authorization, with the report as its
    // message.
    emit rig.link.PrivateKeyStatus(QStringLiteral("Requesting certificate..."));
    QCOMPARE(int(rig.lastState()), int(Tarnwick::Authorization));
    QCOMPARE(rig.lastMessage(), QStringLiteral("Requesting certificate..."));
}

void TestTarnwickClient::signOut_disconnectsAndStaysOffline()
{
    Rig rig;
    QVERIFY(rig.connectNow());
    rig.link.onDisconnect = [&] { emit rig.link.linkDisconnected(); };
    // signOut publishes Disconnected with "Offline" before it returns, while the link's disconnect
    // may come later, hence the polled check. Retries are off afterwards, so the link's report
    // brings no new connect within ten periods.
    rig.client->signOut();
    QCOMPARE(int(rig.client->state()), int(Tarnwick::Disconnected));
    QCOMPARE(rig.client->statusMessage(), QStringLiteral("Offline"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.link.disconnectCalls, 1, 5000);
    QTest::qWait(kRetryMs * 10);
    QCOMPARE(int(rig.client->state()), int(Tarnwick::Disconnected));
    QCOMPARE(rig.link.connectCalls, 1);
    QVERIFY(!rig.client->retryEnabled());
}

void TestTarnwickClient::reconnect_dropsLinkAndComesBackThroughRetry()
{
    Rig rig;
    QVERIFY(rig.connectNow());
    rig.link.onDisconnect = [&] { emit rig.link.linkDisconnected(); };
    rig.link.onConnect = [&] { emit rig.link.linkConnected(); };
    // With retries on, the disconnection is published as Connecting with the "Offline" message, as
    // in the setState rows; the scheduled retry then calls connect() a second time and the hook
    // answers it.
    rig.client->reconnect();
    QCOMPARE(int(rig.stateAt(0)), int(Tarnwick::Connecting));
    QCOMPARE(rig.messageAt(0), QStringLiteral("Offline"));
    QTRY_COMPARE_WITH_TIMEOUT(int(rig.client->state()), int(Tarnwick::Connected), 5000);
    QCOMPARE(rig.link.disconnectCalls, 1);
    QCOMPARE(rig.link.connectCalls, 2);
}

void TestTarnwickClient::sslError_refusedUnlessTreatedAsWarnings_data()
{
    QTest::addColumn<bool>("asWarnings");
    QTest::addColumn<int>("error");

    // Only the row's flag decides the answer; every error kind is treated the same way.
    QTest::newRow("self-signed, strict") << false << int(QSslError::SelfSignedCertificate);
    QTest::newRow("host name mismatch, strict") << false << int(QSslError::HostNameMismatch);
    QTest::newRow("expired, strict") << false << int(QSslError::CertificateExpired);
    QTest::newRow("self-signed, as warnings") << true << int(QSslError::SelfSignedCertificate);
    QTest::newRow("expired, as warnings") << true << int(QSslError::CertificateExpired);
}

void TestTarnwickClient::sslError_refusedUnlessTreatedAsWarnings()
{
    QFETCH(bool, asWarnings);
    QFETCH(int, error);

    Rig rig;
    rig.client->setTreatSslErrorsAsWarnings(asWarnings);
    rig.link.onConnect = [&] {
        bool ignore = !asWarnings; // the answer must be written, whatever it was before
        // The flag is passed by reference; the controller writes true to carry on despite the
        // errors and false to refuse.
        emit rig.link.sslError({QSslError(QSslError::SslError(error))}, ignore);
        QCOMPARE(ignore, asWarnings);
        // A refused handshake is followed by the socket error the link reports next.
        if (!ignore)
            emit rig.link.connectionError(QAbstractSocket::SslHandshakeFailedError);
    };
    rig.client->signIn();
    QTRY_COMPARE_WITH_TIMEOUT(rig.link.connectCalls, 1, 5000);
    if (asWarnings) {
        // With the errors ignored, the attempt goes on and the link sends nothing more, so the
        // state stays Connecting with retries on.
        QCOMPARE(int(rig.client->state()), int(Tarnwick::Connecting));
        QVERIFY(rig.client->retryEnabled());
    } else {
        // The problem is shown, not retried into silence.
        QCOMPARE(int(rig.client->state()), int(Tarnwick::ConnectionError));
        QVERIFY(rig.client->statusMessage().startsWith(QLatin1String("Certificate error: ")));
        // Refusing turns retries off, so over ten periods the connect count stays at 1.
        QVERIFY(!rig.client->retryEnabled());
        QTest::qWait(kRetryMs * 10);
        QCOMPARE(rig.link.connectCalls, 1);
    }
}

void TestTarnwickClient::certLoaded_updatesIdentityAndLinkCreator()
{
    // Network/connect false keeps readSettings from signing in; the link creator must exist after
    // it so that its storage id can be checked below.
    Rig rig([](QSettings& s) { s.setValue(QStringLiteral("Network/connect"), false); });
    rig.client->readSettings();
    QVERIFY(rig.client->linkCreator());
    QSignalSpy loaded(rig.client.get(), &TarnwickClient::settingsLoaded);
    QSignalSpy ids(rig.client.get(), &TarnwickClient::storageIdUpdated);

    // Arguments: common name, device id, link storage id and two validity bounds, of which the
    // second is kept as validTo. The device id goes to the settings, storageIdUpdated and
    // deviceId(), and the third argument goes to the link creator.
    emit rig.link.SslOK(QStringLiteral("alice"), QStringLiteral("DEV123"), QStringLiteral("link-9"),
                        QStringLiteral("2026-01-01"), QStringLiteral("2027-01-01"));
    QCOMPARE(loaded.count(), 1);
    const TarnwickSettings s = loaded.at(0).at(0).value<TarnwickSettings>();
    QCOMPARE(s.user(), QStringLiteral("alice"));
    QCOMPARE(s.storageId(), QStringLiteral("DEV123"));
    QCOMPARE(s.validTo(), QStringLiteral("2027-01-01"));
    QCOMPARE(ids.count(), 1);
    QCOMPARE(ids.at(0).at(0).toString(), QStringLiteral("DEV123"));
    QCOMPARE(rig.client->deviceId(), QStringLiteral("DEV123"));
    QCOMPARE(rig.client->commonName(), QStringLiteral("alice"));
    QCOMPARE(rig.client->linkCreator()->storageId(), QStringLiteral("link-9"));
    // A loaded certificate is followed by a Connecting state with its own message.
    QCOMPARE(int(rig.lastState()), int(Tarnwick::Connecting));
    QCOMPARE(rig.lastMessage(), QStringLiteral("Connecting..."));
}

void TestTarnwickClient::applySettings_onlyLanguageWhileConnected_noResetNoReconnect()
{
    Rig rig([](QSettings& s) { s.setValue(QStringLiteral("Network/connect"), false); });
    rig.client->readSettings();
    QVERIFY(rig.connectNow());
    // The certificate and connection reports leave the controller holding an identity and
    // Connected before the settings change.
    emit rig.link.SslOK(QStringLiteral("alice"), QStringLiteral("DEV1"), QStringLiteral("L"), QString(), QString());
    emit rig.link.linkConnected();
    const int connects = rig.link.connectCalls;
    rig.states->clear();

    TarnwickSettings changed = rig.client->settings();
    changed.setLanguage(QStringLiteral("de"));
    rig.client->applySettings(changed);
    // Lets any queued reaction to the change run before the counters are read.
    QCoreApplication::processEvents();

    QCOMPARE(rig.link.resetCalls, 0);
    QCOMPARE(rig.link.disconnectCalls, 0);
    QCOMPARE(rig.link.connectCalls, connects);
    QCOMPARE(rig.states->count(), 0);
    QCOMPARE(int(rig.client->state()), int(Tarnwick::Connected));
    // The new language is on disk at once, without a writeSettings call.
    QCOMPARE(rig.reread().value(QStringLiteral("Settings/language")).toString(), QStringLiteral("de"));
}

void TestTarnwickClient::applySettings_newPasswordWithoutIdentity_resetsAndAsksForAuth_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<bool>("asksForAuth");
    // A password with a user name asks for authorization; with an empty user there is nothing to
    // sign in with.
    QTest::newRow("user set") << "bob" << true;
    QTest::newRow("no user") << "" << false;
}

void TestTarnwickClient::applySettings_newPasswordWithoutIdentity_resetsAndAsksForAuth()
{
    QFETCH(QString, user);
    QFETCH(bool, asksForAuth);
    // A distinctive value, so that it can be searched for in the store file and in the logged
    // messages.
    const QString secret = QStringLiteral("s3cr3t-Pa55");

    Rig rig([](QSettings& s) { s.setValue(QStringLiteral("Network/connect"), false); });
    rig.client->readSettings();
    // Precondition: no identity has been loaded, which is the case under test.
    QCOMPARE(rig.client->deviceId(), TarnwickClient::NoDeviceId);
    TestSupport::MessageCollector messages;

    TarnwickSettings signIn = rig.client->settings();
    signIn.setUser(user);
    signIn.setPassword(secret);
    rig.client->applySettings(signIn);

    // Before applySettings returned the link client had either forgotten
    // the id in memory for the sign-in that follows (the identity on disk
    // stays until it succeeds) or, with nothing to sign in with, discarded
    // the identity.
    QCOMPARE(rig.link.clearCalls, asksForAuth ? 1 : 0);
    QCOMPARE(rig.link.resetCalls, asksForAuth ? 0 : 1);
    QCOMPARE(rig.link.authRequests, asksForAuth ? QStringList{user} : QStringList{});
    QCOMPARE(rig.link.lastPassword, asksForAuth ? secret : QString());
    // The password goes to the link only: it is kept neither in the settings, the file on disk nor
    // any logged message, while the user name is saved.
    QVERIFY(rig.client->settings().password().isEmpty());
    QVERIFY(!rig.storeBytes().contains(secret.toUtf8()));
    for (const QString& text : messages.texts())
        QVERIFY2(!text.contains(secret), qPrintable(QStringLiteral("password logged: ") + text));
    QCOMPARE(rig.reread().value(QStringLiteral("Settings/user")).toString(), user);
}

void TestTarnwickClient::applySettings_whileSignInRuns_refusedWholeUntilItEnds()
{
    Rig rig([](QSettings& s) { s.setValue(QStringLiteral("Network/connect"), false); });
    rig.client->readSettings();
    const QString userBefore = rig.client->settings().user();
    // The link reports a sign-in in progress; until it ends, applySettings refuses every change as
    // a whole and only sets a status message.
    emit rig.link.signInStarted();
    QVERIFY(rig.client->isSigningIn());

    TarnwickSettings other = rig.client->settings();
    other.setUser(QStringLiteral("mallory"));
    other.setPassword(QStringLiteral("x"));
    rig.client->applySettings(other);
    QCOMPARE(rig.client->statusMessage(), QStringLiteral("A sign-in is under way"));
    QCOMPARE(rig.link.resetCalls, 0);
    QCOMPARE(rig.link.clearCalls, 0);
    QVERIFY(rig.link.authRequests.isEmpty());
    QCOMPARE(rig.client->settings().user(), userBefore);
    QVERIFY(rig.client->settings().password().isEmpty());
    // A server change would discard the identity: refused as well.
    TarnwickSettings moved = rig.client->settings();
    moved.setServer(QStringLiteral("other.example"));
    rig.client->applySettings(moved);
    QCOMPARE(rig.link.resetCalls, 0);
    QVERIFY(rig.client->settings().server() != QLatin1String("other.example"));

    // Once the sign-in has ended, the same settings are accepted and produce one authorization
    // request for the new user.
    emit rig.link.signInFinished(false);
    QVERIFY(!rig.client->isSigningIn());
    rig.client->applySettings(other);
    QCOMPARE(rig.link.authRequests, QStringList{QStringLiteral("mallory")});
}

void TestTarnwickClient::applySettings_otherServer_resetsIdentity()
{
    Rig rig([](QSettings& s) { s.setValue(QStringLiteral("Network/connect"), false); });
    rig.client->readSettings();
    TarnwickSettings moved = rig.client->settings();
    moved.setServer(QStringLiteral("other.example"));
    // A server change discards the identity with one reset, tells the link the new cloud host and
    // saves it as Network/host.
    rig.client->applySettings(moved);
    QCOMPARE(rig.link.resetCalls, 1);
    QCOMPARE(rig.link.cloudHosts.last(), QStringLiteral("other.example"));
    QCOMPARE(rig.reread().value(QStringLiteral("Network/host")).toString(), QStringLiteral("other.example"));
    // Without credentials a reset leaves the node waiting for a sign-in.
    QCoreApplication::processEvents();
    QCOMPARE(rig.link.connectCalls, 0);
    QVERIFY(rig.link.authRequests.isEmpty());
    QCOMPARE(int(rig.client->state()), int(Tarnwick::Disconnected));
}

void TestTarnwickClient::applySettings_proxy_setsApplicationProxyAndReconnects()
{
    Rig rig([](QSettings& s) { s.setValue(QStringLiteral("Network/connect"), false); });
    rig.client->readSettings();
    // The certificate report gives the controller a device id before it connects and the proxy
    // changes.
    emit rig.link.SslOK(QStringLiteral("alice"), QStringLiteral("DEV1"), QStringLiteral("L"), QString(), QString());
    QVERIFY(rig.connectNow());
    rig.link.onDisconnect = [&] { emit rig.link.linkDisconnected(); };
    rig.link.onConnect = [&] { emit rig.link.linkConnected(); };

    TarnwickSettings proxied = rig.client->settings();
    proxied.setUseProxy(true);
    proxied.setProxyHost(QStringLiteral("127.0.0.1"));
    proxied.setProxyPort(1081);
    // Turning the proxy on sets an application-wide SOCKS5 proxy before applySettings returns.
    // While connected, the controller drops the link and comes back through a retry, without a
    // reset.
    rig.client->applySettings(proxied);
    const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    QCOMPARE(proxy.type(), QNetworkProxy::Socks5Proxy);
    QCOMPARE(proxy.hostName(), QStringLiteral("127.0.0.1"));
    QCOMPARE(proxy.port(), quint16(1081));
    QTRY_COMPARE_WITH_TIMEOUT(rig.link.disconnectCalls, 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(int(rig.client->state()), int(Tarnwick::Connected), 5000);
    QCOMPARE(rig.link.resetCalls, 0);

    // Switching the proxy off while connected takes effect at once, through a reconnection.
    TarnwickSettings direct = rig.client->settings();
    direct.setUseProxy(false);
    rig.client->applySettings(direct);
    QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
    QTRY_COMPARE_WITH_TIMEOUT(rig.link.disconnectCalls, 2, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(int(rig.client->state()), int(Tarnwick::Connected), 5000);
}

void TestTarnwickClient::readSettings_autoConnectFollowsStore_data()
{
    QTest::addColumn<QVariant>("connectValue");
    QTest::addColumn<int>("expectedConnects");
    // A missing Network/connect key counts as true.
    QTest::newRow("default") << QVariant() << 1;
    QTest::newRow("true") << QVariant(true) << 1;
    QTest::newRow("false") << QVariant(false) << 0;
}

void TestTarnwickClient::readSettings_autoConnectFollowsStore()
{
    QFETCH(QVariant, connectValue);
    QFETCH(int, expectedConnects);
    // The language value shows that loading really read the prepared store.
    Rig rig([&](QSettings& s) {
        if (connectValue.isValid())
            s.setValue(QStringLiteral("Network/connect"), connectValue);
        s.setValue(QStringLiteral("Settings/language"), QStringLiteral("fr"));
    });
    QSignalSpy loaded(rig.client.get(), &TarnwickClient::settingsLoaded);
    rig.client->readSettings();
    QCOMPARE(loaded.count(), 1);
    QCOMPARE(loaded.at(0).at(0).value<TarnwickSettings>().language(), QStringLiteral("fr"));
    QVERIFY(!rig.client->isLoading());
    // connect() is counted after event processing, so a start that readSettings queued is
    // included.
    QCoreApplication::processEvents();
    QCOMPARE(rig.link.connectCalls, expectedConnects);
    QCOMPARE(rig.link.resetCalls, 0);
}

void TestTarnwickClient::addShare_parsesNameAndPath_data()
{
    QTest::addColumn<QString>("spec");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("path");
    // A name before the first colon is used as it stands, and the rest is the path.
    QTest::newRow("named") << "Photos:/data/pics"
                           << "Photos"
                           << "/data/pics";
    // Without a colon, the name is the path's base name without its last suffix: /data/pics.2020
    // gives pics.
    QTest::newRow("suffix dropped from name") << "/data/pics.2020"
                                              << "pics"
                                              << "/data/pics.2020";
    // A colon at index 0 does not split: ":/x" is all path, and the name comes from its base name.
    QTest::newRow("colon at index 0") << ":/x"
                                      << "x"
                                      << ":/x";
    // "a.b.c" loses only ".c".
    QTest::newRow("only last suffix dropped") << "/data/a.b.c"
                                              << "a.b"
                                              << "/data/a.b.c";
    // Only the first colon splits, so later colons stay in the path.
    QTest::newRow("colon in path") << "Docs:/data/x:y"
                                   << "Docs"
                                   << "/data/x:y";
}

void TestTarnwickClient::addShare_parsesNameAndPath()
{
    QFETCH(QString, spec);
    QFETCH(QString, name);
    QFETCH(QString, path);
    Rig rig;
    QSignalSpy added(rig.client.get(), &TarnwickClient::shareAdded);
    rig.client->addShare(spec);
    QCOMPARE(added.count(), 1);
    QCOMPARE(added.at(0).at(0).toString(), name);
    QCOMPARE(added.at(0).at(1).toString(), path);
    QCOMPARE(rig.client->shares().value(name), path);
}

void TestTarnwickClient::shares_persistedInUserStore_staleSkippedDuplicatesIgnored()
{
    TestSupport::FileTree tree;
    const QString pics = tree.addDir(QStringLiteral("pics"));
    const QString docs = tree.addDir(QStringLiteral("docs"));
    // Pics points at an existing folder, and Gone at a path that is never created.
    Rig rig([&](QSettings& s) {
        s.setValue(QStringLiteral("Network/connect"), false);
        s.setValue(QStringLiteral("Shares/Pics"), pics);
        s.setValue(QStringLiteral("Shares/Gone"), tree.path(QStringLiteral("gone")));
    });
    QSignalSpy added(rig.client.get(), &TarnwickClient::shareAdded);
    rig.client->readSettings();
    // Only the existing folder is loaded; the missing one is skipped without a shareAdded.
    QCOMPARE(added.count(), 1);
    QCOMPARE(rig.client->shares().keys(), QStringList{QStringLiteral("Pics")});
    // The link receives announced shares as name=path, possibly later, hence the polled compare.
    QTRY_COMPARE_WITH_TIMEOUT(rig.link.addedShares, QStringList{QStringLiteral("Pics=") + pics}, 5000);

    rig.client->addShare(QStringLiteral("Docs:") + docs);
    // A second share under a name already known is ignored: there is no signal and the first path
    // stays.
    rig.client->addShare(QStringLiteral("Docs:/elsewhere"));
    QCOMPARE(added.count(), 2);
    QCOMPARE(rig.client->shares().value(QStringLiteral("Docs")), docs);
    {
        QSettings disk = rig.reread();
        disk.beginGroup(QStringLiteral("Shares"));
        // Docs is already on disk with its first path, before any writeSettings call.
        QCOMPARE(disk.childKeys(), (QStringList{QStringLiteral("Docs"), QStringLiteral("Pics")}));
        QCOMPARE(disk.value(QStringLiteral("Docs")).toString(), docs);
    }

    QSignalSpy removed(rig.client.get(), &TarnwickClient::shareRemoved);
    rig.client->removeShare(QStringLiteral("Pics"));
    QCOMPARE(removed.count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(rig.link.removedShares, QStringList{QStringLiteral("Pics")}, 5000);
    // The removal is checked on disk after writeSettings saves the settings.
    rig.client->writeSettings();
    QSettings disk = rig.reread();
    disk.beginGroup(QStringLiteral("Shares"));
    QCOMPARE(disk.childKeys(), QStringList{QStringLiteral("Docs")});
}

void TestTarnwickClient::removeShare_unknownName_changesNothing()
{
    Rig rig;
    rig.client->addNamedShare(QStringLiteral("A"), QStringLiteral("/a"));
    QSignalSpy removed(rig.client.get(), &TarnwickClient::shareRemoved);
    // Removing a name that was never added emits nothing and keeps the one share.
    rig.client->removeShare(QStringLiteral("B"));
    QCOMPARE(removed.count(), 0);
    QCOMPARE(rig.client->shares().count(), 1);
}

void TestTarnwickClient::removeShare_takesShareOutOfHostResource()
{
    TestSupport::FileTree tree;
    const QString pics = tree.addDir(QStringLiteral("pics"));
    const QString docs = tree.addDir(QStringLiteral("docs"));
    // host is declared before rig, so it outlives the controller that refers to it.
    HostResource host(QStringLiteral("testhost"), QStringLiteral(":/filemanager"),
                      QStringLiteral(":/filemanage/customtheme"));
    Rig rig({}, &host);
    // The link client puts announced shares into the host; here the test does.
    host.addLocalResource(QStringLiteral("Pics"), pics);
    host.addLocalResource(QStringLiteral("Docs"), docs);
    rig.client->addNamedShare(QStringLiteral("Pics"), pics);
    rig.client->addNamedShare(QStringLiteral("Docs"), docs);
    QVERIFY(host.share(QStringLiteral("Pics")));

    // removeShare takes the named share out of the host and leaves the others listed.
    rig.client->removeShare(QStringLiteral("Pics"));
    QVERIFY(!host.share(QStringLiteral("Pics")));
    QVERIFY(host.share(QStringLiteral("Docs")));
    QCOMPARE(host.entryList(), QStringList{QStringLiteral("Docs")});
}

void TestTarnwickClient::applySettings_videoIconSwitch_followsSettings_data()
{
    QTest::addColumn<bool>("on");
    QTest::newRow("on") << true;
    QTest::newRow("off") << false;
}

void TestTarnwickClient::applySettings_videoIconSwitch_followsSettings()
{
    QFETCH(bool, on);
    Rig rig([](QSettings& s) { s.setValue(QStringLiteral("Network/connect"), false); });
    rig.client->readSettings();
    // The static flag starts at the opposite of the target, so the comparison shows that
    // applySettings wrote it.
    LocalResource::generateVidoCovers.store(!on);
    TarnwickSettings changed = rig.client->settings();
    changed.setGenerateIconsFromVideos(on);
    rig.client->applySettings(changed);
    QCOMPARE(LocalResource::generateVidoCovers.load(), on);
    QCOMPARE(rig.reread().value(QStringLiteral("Settings/generateIconsFromVideos")).toBool(), on);
}

void TestTarnwickClient::accountCreated_adoptsAccountAndSharesDownloads()
{
    Rig rig([](QSettings& s) { s.setValue(QStringLiteral("Network/connect"), false); });
    rig.client->readSettings();
    QSignalSpy loaded(rig.client.get(), &TarnwickClient::settingsLoaded);
    // accountCreated(server, user) adopts both, tells the link the new host, publishes
    // settingsLoaded once and saves both to disk.
    emit rig.link.accountCreated(QStringLiteral("cloud2.example"), QStringLiteral("carol"));
    QCOMPARE(rig.client->settings().user(), QStringLiteral("carol"));
    QCOMPARE(rig.client->settings().server(), QStringLiteral("cloud2.example"));
    QCOMPARE(rig.link.cloudHosts.last(), QStringLiteral("cloud2.example"));
    QCOMPARE(loaded.count(), 1);
    QSettings disk = rig.reread();
    QCOMPARE(disk.value(QStringLiteral("Network/host")).toString(), QStringLiteral("cloud2.example"));
    QCOMPARE(disk.value(QStringLiteral("Settings/user")).toString(), QStringLiteral("carol"));
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // With no shares yet, the download folder becomes the one share.
    QCOMPARE(rig.client->shares().values(), QStringList{downloads});

    // With shares present, a second account creation adds none.
    emit rig.link.accountCreated(QStringLiteral("cloud2.example"), QStringLiteral("carol"));
    QCOMPARE(rig.client->shares().count(), 1);
}

void TestTarnwickClient::shareDatabaseError_loggedAsCritical()
{
    Rig rig;
    TestSupport::MessageCollector messages;
    // The database singleton's error signal, which carries a path, is logged at critical level
    // with a "Link error: " prefix, where the collector records it.
    emit LocalDB::instance()->error(QStringLiteral("/host/share/file"));
    bool found = false;
    for (const auto& m : messages.messages())
        found = found || (m.type == QtCriticalMsg && m.text == QLatin1String("Link error: /host/share/file"));
    // On failure, the collected texts are printed to show what was logged instead.
    QVERIFY2(found, qPrintable(messages.texts().join(QLatin1Char('\n'))));
}

void TestTarnwickClient::quit_whileConnected_endsOnlyAfterLinkReportsDisconnection()
{
    Rig rig;
    QVERIFY(rig.connectNow());
    rig.client->setQuitTimeout(60000);
    QSignalSpy saved(rig.client.get(), &TarnwickClient::settingsSaved);
    bool linkReportedDown = false;
    // The link reports its disconnection 50 ms after being asked; the check inside shows that
    // settings are not saved before then.
    rig.link.onDisconnect = [&] {
        // The link goes down a moment after it was asked to.
        QTimer::singleShot(50, &rig.link, [&] {
            QCOMPARE(saved.count(), 0);
            linkReportedDown = true;
            emit rig.link.linkDisconnected();
        });
    };
    // quit is queued so that it runs inside exec() below; exec returns 0 when the controller ends
    // the loop.
    QTimer::singleShot(0, rig.client.get(), &TarnwickClient::quit);
    QTimer safety;
    safety.setSingleShot(true);
    // Ends a hung loop after 10 s with code 99, which fails the compare instead of blocking the
    // test run.
    connect(&safety, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    safety.start(10000);
    const int rc = QCoreApplication::exec();
    QCOMPARE(rc, 0);
    QVERIFY(linkReportedDown);
    QCOMPARE(rig.link.disconnectCalls, 1);
    QCOMPARE(saved.count(), 1);
    QCOMPARE(int(rig.client->state()), int(Tarnwick::Disconnected));
}

void TestTarnwickClient::quit_whileConnectedAndLinkHangs_endsAfterTimeoutWithSettingsSaved()
{
    Rig rig;
    QVERIFY(rig.connectNow());
    // The link never reports a disconnection, so only the 100 ms quit timeout ends the loop.
    // Settings, including the share added just before, are still saved.
    rig.client->setQuitTimeout(100);
    rig.client->addNamedShare(QStringLiteral("Kept"), QStringLiteral("/kept"));
    QSignalSpy saved(rig.client.get(), &TarnwickClient::settingsSaved);
    QTimer::singleShot(0, rig.client.get(), &TarnwickClient::quit);
    QTimer safety;
    safety.setSingleShot(true);
    connect(&safety, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    safety.start(10000);
    const int rc = QCoreApplication::exec();
    QCOMPARE(rc, 0);
    QCOMPARE(saved.count(), 1);
    QCOMPARE(rig.reread().value(QStringLiteral("Shares/Kept")).toString(), QStringLiteral("/kept"));
}

void TestTarnwickClient::quit_whileDisconnected_endsAtOnce()
{
    Rig rig;
    rig.client->setQuitTimeout(60000);
    QSignalSpy saved(rig.client.get(), &TarnwickClient::settingsSaved);
    QTimer::singleShot(0, rig.client.get(), &TarnwickClient::quit);
    QTimer safety;
    safety.setSingleShot(true);
    connect(&safety, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    safety.start(10000);
    QCOMPARE(QCoreApplication::exec(), 0);
    QCOMPARE(saved.count(), 1);
    // With nothing to disconnect, quit saves and ends without calling disconnect and without
    // waiting out the 60 s timeout.
    QCOMPARE(rig.link.disconnectCalls, 0);
}

QTEST_GUILESS_MAIN(TestTarnwickClient)
#include "tst_twkclient.moc"
