// The desktop node as the service builds it: relay signals reach the
// controller and the window through the fixed wiring, with queued delivery
// where the wiring asks for it, and a sign-in from the command line is a
// fresh sign-in of the controller.

#include "activitymodel.h"
#include "activitypane.h"
#include "desktopnode.h"
#include "filsystemlinksmodel.h"

#include "filetree.h"
#include "localdb.h"
#include "messagecollector.h"

#include <QApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

class TestDesktopNode : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void construction_loadsStoredSharesIntoControllerAndWindow();
    void relayedDisconnect_actsOnlyAfterControlReturnsToEventLoop();
    void relayedConnect_actsOnlyAfterControlReturnsToEventLoop();
    void relayedAddShare_reachesControllerAndWindowAtOnce();
    void relayedRemoveShare_dropsShareByName();
    void authRequest_isFreshSignInWithTheseCredentials();
    void controllerState_isRelayedThroughNode();
    void offscreenPlatform_countsAsHeadless();
    void headless_windowMadeWhenFirstShown();
    void activityJournal_reachesTheWindow();
    void shareDatabaseError_loggedOnce();
    void close_savesSettingsAndEndsWithoutWorkers();

private:
    std::unique_ptr<TarnwickDesktopNode> makeNode();

    QTemporaryDir m_dir;
    QString m_config;
};

void TestDesktopNode::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QStandardPaths::setTestModeEnabled(true);
    LocalDB::instance()->createDb(m_dir.path());
    m_config = m_dir.filePath(QStringLiteral("tarnwick.conf"));
    QFile config(m_config);
    QVERIFY(config.open(QIODevice::WriteOnly));
    // Nothing may leave the machine: the cloud is a closed loopback port.
    config.write("[Network]\nhost=127.0.0.1\nport=9\nrestUrl=https://127.0.0.1:9/\n");
}

void TestDesktopNode::init()
{
    // Every case starts from an empty user settings store.
    QSettings store;
    store.clear();
    store.sync();
}

void TestDesktopNode::cleanupTestCase()
{
    QSettings store;
    store.clear();
    LocalDB::destroyInstance();
}

std::unique_ptr<TarnwickDesktopNode> TestDesktopNode::makeNode()
{
    auto node = std::make_unique<TarnwickDesktopNode>(m_config);
    node->controller()->setRetryInterval(60000);
    return node;
}

void TestDesktopNode::construction_loadsStoredSharesIntoControllerAndWindow()
{
    TestSupport::FileTree tree;
    QVERIFY(tree.isValid());
    const QString photos = tree.addDir(QStringLiteral("Photos"));
    {
        QSettings store;
        store.setValue(QStringLiteral("Shares/Photos"), photos);
        store.setValue(QStringLiteral("Shares/Gone"), tree.path(QStringLiteral("gone")));
        store.sync();
    }
    auto node = makeNode();
    QCOMPARE(node->controller()->shares().value(QStringLiteral("Photos")), photos);
    QVERIFY(!node->controller()->shares().contains(QStringLiteral("Gone")));
    QCOMPARE(node->window()->listedShares().value(QStringLiteral("Photos")), photos);
}

void TestDesktopNode::relayedDisconnect_actsOnlyAfterControlReturnsToEventLoop()
{
    auto node = makeNode();
    TarnwickClient* client = node->controller();
    QVERIFY(client->retryEnabled());
    QSignalSpy states(client, &TarnwickClient::stateChanged);

    emit node->disconnectCloud();
    // Queued: the caller (an IPC request) finishes before the sign-out.
    QVERIFY(client->retryEnabled());
    QCOMPARE(states.count(), 0);

    QTRY_VERIFY(!client->retryEnabled());
    QCOMPARE(client->state(), Tarnwick::Disconnected);
}

void TestDesktopNode::relayedConnect_actsOnlyAfterControlReturnsToEventLoop()
{
    auto node = makeNode();
    TarnwickLinkClient* link = node->cloudLink();
    QSignalSpy refused(link, &TarnwickLinkClient::PrivateKeyError);
    // Let the sign-in of the start run its course first.
    QTest::qWait(100);
    refused.clear();

    emit node->connectCloud();
    // A device without certificate is told at once that it must sign in,
    // but only once the event loop has delivered the request.
    QCOMPARE(refused.count(), 0);
    QTRY_VERIFY(refused.count() >= 1);
    QCOMPARE(refused.first().at(0).toString(), QStringLiteral("Login is required"));
}

void TestDesktopNode::relayedAddShare_reachesControllerAndWindowAtOnce()
{
    TestSupport::FileTree tree;
    QVERIFY(tree.isValid());
    const QString music = tree.addDir(QStringLiteral("Music"));
    auto node = makeNode();
    QSignalSpy added(node->controller(), &TarnwickClient::shareAdded);

    emit node->addShare(music);
    QCOMPARE(added.count(), 1);
    QCOMPARE(node->controller()->shares().value(QStringLiteral("Music")), music);
    QCOMPARE(node->window()->listedShares().value(QStringLiteral("Music")), music);
    // The link client puts it into the host root through the event loop.
    QTRY_VERIFY(node->host()->share(QStringLiteral("Music")));
}

void TestDesktopNode::relayedRemoveShare_dropsShareByName()
{
    TestSupport::FileTree tree;
    QVERIFY(tree.isValid());
    const QString music = tree.addDir(QStringLiteral("Music"));
    auto node = makeNode();
    emit node->addShare(music);
    QVERIFY(node->controller()->shares().contains(QStringLiteral("Music")));

    emit node->removeShare(QStringLiteral("Music"));
    QVERIFY(!node->controller()->shares().contains(QStringLiteral("Music")));
    QVERIFY(!node->window()->listedShares().contains(QStringLiteral("Music")));
}

void TestDesktopNode::authRequest_isFreshSignInWithTheseCredentials()
{
    auto node = makeNode();
    TarnwickClient* client = node->controller();
    QSignalSpy asked(client, &TarnwickClient::authRequired);
    QSignalSpy reset(client, &TarnwickClient::resetLink);
    QSignalSpy forget(client, &TarnwickClient::forgetDeviceId);
    QSignalSpy started(node.get(), &TarnwickNode::signInStarted);

    emit node->authRequest(QStringLiteral("bob"), QStringLiteral("pa:ss"));
    // Not inside the caller's handling of the request.
    QCOMPARE(asked.count(), 0);
    QTRY_COMPARE(asked.count(), 1);
    QCOMPARE(started.count(), 1);
    // A fresh sign-in, but the identity on disk stays until it has succeeded.
    QCOMPARE(forget.count(), 1);
    QCOMPARE(reset.count(), 0);
    QCOMPARE(asked.at(0).at(0).toString(), QStringLiteral("bob"));
    QCOMPARE(asked.at(0).at(1).toString(), QStringLiteral("pa:ss"));
    QCOMPARE(client->settings().user(), QStringLiteral("bob"));
    // The password is used, never kept.
    QVERIFY(client->settings().password().isEmpty());
    QSettings store;
    QCOMPARE(store.value(QStringLiteral("Settings/user")).toString(), QStringLiteral("bob"));
    QVERIFY(!store.contains(QStringLiteral("Settings/password")));
}

void TestDesktopNode::controllerState_isRelayedThroughNode()
{
    auto node = makeNode();
    QSignalSpy relayed(node.get(), &TarnwickNode::stateChanged);
    TarnwickClient* client = node->controller();
    client->setState(Tarnwick::AuthorizationError, QStringLiteral("broken"));
    QVERIFY(relayed.count() >= 1);
    // Whatever the controller made of it, the node and the window say the same.
    QCOMPARE(relayed.last().at(0).value<Tarnwick::ConnectionState>(), client->state());
    QCOMPARE(relayed.last().at(1).toString(), client->statusMessage());
    QCOMPARE(node->window()->state(), client->state());
    QCOMPARE(node->window()->statusMessage(), client->statusMessage());
}

void TestDesktopNode::activityJournal_reachesTheWindow()
{
    auto node = makeNode();
    ActivityJournal* journal = node->activityJournal();
    QVERIFY(journal);
    // Without a display the window, and the pane with it, is made on first use.
    QVERIFY(!node->window()->isBuilt());
    QVERIFY(!node->window()->activityPane());
    node->window()->ensureBuilt();
    QVERIFY(node->window()->activityPane());
    const ActivityJournal::Handle handle = journal->open(1, ActivityOperation::Read, "/Music/a.mp3", 100);
    journal->addBytes(handle, 100);
    node->window()->activityPane()->refresh();
    QCOMPARE(node->window()->activityPane()->model()->rowCount(), 1);
    node->window()->updateRate();
    QVERIFY(!node->window()->rateText().isEmpty());
    journal->close(handle);
}

void TestDesktopNode::offscreenPlatform_countsAsHeadless()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    QVERIFY(TarnwickDesktopNode::isHeadless());
}

void TestDesktopNode::headless_windowMadeWhenFirstShown()
{
    const QString music = m_dir.filePath(QStringLiteral("Music"));
    QVERIFY(QDir().mkpath(music));
    {
        QSettings store;
        store.setValue(QStringLiteral("Shares/Music"), music);
        store.sync();
    }
    auto node = makeNode();
    DesktopBackend* window = node->window();
    QVERIFY(!window->isBuilt());
    QCOMPARE(window->listedShares().value(QStringLiteral("Music")), music);

    emit node->showStorage();
    QVERIFY(window->isBuilt());
    QVERIFY(window->isVisible());
    // The share loaded before the window existed is listed, before "Browse files".
    QVERIFY(window->model()->findPath(music).isValid());
    QCOMPARE(window->model()->findPath(music).row(), 1);
    QVERIFY(window->model()->hasBrowseItem());
    QCOMPARE(window->model()->rowCount(), 3);
    QCOMPARE(window->statusMessage(), node->controller()->statusMessage());
}

void TestDesktopNode::shareDatabaseError_loggedOnce()
{
    auto node = makeNode();
    TestSupport::MessageCollector messages;
    emit LocalDB::instance()->error(QStringLiteral("/host/share/file"));
    int logged = 0;
    for (const auto& m : messages.messages())
        logged += (m.type == QtCriticalMsg && m.text == QLatin1String("Link error: /host/share/file")) ? 1 : 0;
    QVERIFY2(logged == 1, qPrintable(messages.texts().join(QLatin1Char('\n'))));
}

void TestDesktopNode::close_savesSettingsAndEndsWithoutWorkers()
{
    TestSupport::FileTree tree;
    QVERIFY(tree.isValid());
    const QString music = tree.addDir(QStringLiteral("Music"));
    auto node = makeNode();
    node->controller()->addShare(music);
    {
        // Behind the node's back, so that only close() can bring it back.
        QSettings store;
        store.remove(QStringLiteral("Shares"));
        store.sync();
    }
    QVERIFY(node->close(1000));
    QSettings store;
    QCOMPARE(store.value(QStringLiteral("Shares/Music")).toString(), music);
}

QTEST_MAIN(TestDesktopNode)
#include "tst_desktopnode.moc"
