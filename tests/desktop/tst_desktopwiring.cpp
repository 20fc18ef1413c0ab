// The window and the controller wired together the way the desktop node
// wires them, with a stand-in link client: a user's sign-in, shares added
// and removed from the window, and quitting from the window.

#include "desktopbackend.h"
#include "filsystemlinksmodel.h"
#include "folderchooser.h"
#include "twkclient.h"

#include "filetree.h"
#include "messagecollector.h"
#include "standinwiring.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <memory>

namespace {

const QString kServer = QStringLiteral("cloud.wiring.example");

// Builds a controller and a window in one temporary settings directory and connects them in both
// directions. Member order matters: dir is declared first so its path exists when store is
// created, and link is declared before client so link is destroyed after client.
struct Node
{
    Node()
    {
        // An INI file inside the fresh temporary directory, so every Node starts from its own
        // empty settings.
        store = std::make_unique<QSettings>(dir.path() + QStringLiteral("/Tarnwick.conf"), QSettings::IniFormat);
        store->setValue(QStringLiteral("Network/connect"), false);
        store->setValue(QStringLiteral("Settings/server"), kServer);
        // Flushed before the client is built, so the values written here are on disk when
        // readSettings runs below.
        store->sync();
        client = std::make_unique<TarnwickClient>(store.get(), nullptr);
        // A 20 ms retry lets the reconnect after connectionError in the sign-in test finish well
        // within the default QTRY_COMPARE wait.
        client->setRetryInterval(20);
        backend = std::make_unique<DesktopBackend>();
        // Records each URL instead of opening it and reports success; the sign-in test counts
        // these entries to prove the home page opens only once.
        backend->setUrlOpener([this](const QUrl& url) {
            opened << url.toString();
            return true;
        });
        backend->setTrayProbe([] { return false; });

        TarnwickClient* c = client.get();
        DesktopBackend* b = backend.get();
        StandInLinkClient* l = &link;
        // Window → controller.
        QObject::connect(b, &DesktopBackend::addShare, c, &TarnwickClient::addShare, Qt::QueuedConnection);
        QObject::connect(b, &DesktopBackend::removeShare, c, &TarnwickClient::removeShare);
        QObject::connect(b, &DesktopBackend::settingsChanged, c, &TarnwickClient::applySettings);
        QObject::connect(b, &DesktopBackend::signOut, c, &TarnwickClient::signOut);
        QObject::connect(b, &DesktopBackend::quit, c, &TarnwickClient::quit);
        // Controller → window.
        QObject::connect(c, &TarnwickClient::shareAdded, b, &DesktopBackend::shareAdded);
        QObject::connect(c, &TarnwickClient::shareRemoved, b, &DesktopBackend::shareRemoved);
        QObject::connect(c, &TarnwickClient::stateChanged, b, &DesktopBackend::stateChanged);
        QObject::connect(c, &TarnwickClient::storageIdUpdated, b, &DesktopBackend::storageIdUpdated);
        QObject::connect(c, &TarnwickClient::settingsLoaded, b, &DesktopBackend::settingsLoaded);
        QObject::connect(c, &TarnwickClient::settingsSaved, b, &DesktopBackend::writeSettings);
        // Link client ↔ controller.
        TestSupport::wireControllerToLink(c, l);

        // Settings are read only after every connection exists, so settingsLoaded reaches the
        // window; the window's loaded() runs afterwards.
        client->readSettings();
        backend->loaded();
    }

    ~Node()
    {
        // The window goes first, as in the node.
        backend.reset();
        // Explicit order: window, then controller; the remaining members (link, store, dir) follow
        // in reverse declaration order.
        client.reset();
    }

    QTemporaryDir dir;
    std::unique_ptr<QSettings> store;
    StandInLinkClient link;
    std::unique_ptr<TarnwickClient> client;
    std::unique_ptr<DesktopBackend> backend;
    // URLs passed to the opener, in call order.
    QStringList opened;
};

} // namespace

class TestDesktopWiring : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void signInFromWindow_provisionsConnectsAndOpensHomePageOnce();
    void sharesFromWindow_addedAndRemovedThroughController();
    void quitFromWindow_endsAfterLinkGoesDown();

private:
    QTemporaryDir m_home;
};

void TestDesktopWiring::initTestCase()
{
    QVERIFY(m_home.isValid());
    // HOME points to a temporary directory and Qt's test mode is on, so settings and standard
    // paths do not touch the real user's files.
    qputenv("HOME", m_home.path().toUtf8());
    QStandardPaths::setTestModeEnabled(true);
}

void TestDesktopWiring::signInFromWindow_provisionsConnectsAndOpensHomePageOnce()
{
    Node node;
    QVERIFY(node.backend->isSignedOut());
    QCOMPARE(node.backend->state(), Tarnwick::Disconnected);

    // The link client provisions with the credentials and connects.
    node.link.onConnect = [&] { emit node.link.linkConnected(); };
    TestSupport::MessageCollector messages;
    node.backend->showSettings();
    node.backend->findChild<QLineEdit*>(QStringLiteral("userEdit"))->setText(QStringLiteral("bob"));
    node.backend->findChild<QLineEdit*>(QStringLiteral("passwordEdit"))->setText(QStringLiteral("pw-1"));
    // Clicking apply with a user and password starts provisioning.
    node.backend->findChild<QPushButton*>(QStringLiteral("applyButton"))->click();

    // The identity is not discarded before the cloud has answered.
    QCOMPARE(node.link.resetCalls, 0);
    QCOMPARE(node.link.clearCalls, 1);
    QCOMPARE(node.link.authRequests, QStringList{QStringLiteral("bob")});
    QCOMPARE(node.link.lastPassword, QStringLiteral("pw-1"));
    // After provisioning, the password is kept in neither the controller's settings nor the
    // window's.
    QVERIFY(node.client->settings().password().isEmpty());
    QVERIFY(node.backend->currentSettings().password().isEmpty());

    // What the real link client reports after a successful provisioning.
    emit node.link.accountCreated(kServer, QStringLiteral("bob"));
    emit node.link.SslOK(QStringLiteral("bob"), QStringLiteral("DEV7"), QStringLiteral("L7"), QString(),
                         QStringLiteral("2031-01-01"));
    node.link.ConnectToCloud();
    // Connection is reached asynchronously, so it is polled; reaching it opens the server's home
    // page and turns the apply button into "Sign out".
    QTRY_COMPARE(node.backend->state(), Tarnwick::Connected);
    QCOMPARE(node.opened, QStringList{QStringLiteral("https://") + kServer});
    QCOMPARE(node.backend->findChild<QPushButton*>(QStringLiteral("applyButton"))->text(), QStringLiteral("Sign out"));
    QCOMPARE(node.backend->findChild<QLineEdit*>(QStringLiteral("storageIdEdit"))->text(), QStringLiteral("DEV7"));

    // A dropped link comes back through the retry; no second page.
    emit node.link.connectionError(QAbstractSocket::RemoteHostClosedError);
    // A connection error moves the state to Connecting immediately; the short retry interval then
    // brings it back to Connected without opening another page.
    QCOMPARE(node.backend->state(), Tarnwick::Connecting);
    QTRY_COMPARE(node.backend->state(), Tarnwick::Connected);
    QCOMPARE(node.opened.size(), 1);

    // No collected log line may contain the password.
    for (const QString& text : messages.texts())
        QVERIFY2(!text.contains(QLatin1String("pw-1")), qPrintable(QStringLiteral("password logged: ") + text));
    // Guards against the loop above passing vacuously on an empty collector.
    QVERIFY(!messages.texts().isEmpty()); // the collector did see the sign-in's log lines

    // Sign out from the window.
    node.backend->findChild<QPushButton*>(QStringLiteral("applyButton"))->click();
    QCOMPARE(node.client->state(), Tarnwick::Disconnected);
    QCOMPARE(node.backend->state(), Tarnwick::Disconnected);
    QTRY_COMPARE(node.link.disconnectCalls, 1);
}

void TestDesktopWiring::sharesFromWindow_addedAndRemovedThroughController()
{
    TestSupport::FileTree tree;
    // The folder exists on disk before the node is created.
    const QString folder = tree.addDir(QStringLiteral("Holiday.2024"));
    Node node;
    // Sets the folder that the chooser returns on its next call, which the add action then uses.
    FolderChooser::setNextAnswer(folder);
    node.backend->findChild<QAction*>(QStringLiteral("actionAddShare"))->trigger();
    // Polled because addShare is queued. The share is keyed "Holiday", not by the folder's full
    // name, and maps to the full path.
    QTRY_COMPARE(node.client->shares().value(QStringLiteral("Holiday")), folder);
    QCOMPARE(node.backend->listedShares().value(QStringLiteral("Holiday")), folder);
    const QModelIndex row = node.backend->model()->findPath(folder);
    QVERIFY(row.isValid());
    QTRY_COMPARE(node.link.addedShares, QStringList{QStringLiteral("Holiday=") + folder});
    // Each share is stored under Shares/<name> with its full path.
    QCOMPARE(node.store->value(QStringLiteral("Shares/Holiday")).toString(), folder);

    // Removing the current row reaches the controller by the share's name.
    node.backend->findChild<QTreeView*>(QStringLiteral("filesView"))->setCurrentIndex(row);
    node.backend->findChild<QAction*>(QStringLiteral("actionRemoveShare"))->trigger();
    // Checked without waiting because removeShare is a direct connection; only the link's record
    // and the stored key are polled or checked after.
    QVERIFY(node.client->shares().isEmpty());
    QVERIFY(!node.backend->model()->findPath(folder).isValid());
    QTRY_COMPARE(node.link.removedShares, QStringList{QStringLiteral("Holiday")});
    QVERIFY(!node.store->contains(QStringLiteral("Shares/Holiday")));
}

void TestDesktopWiring::quitFromWindow_endsAfterLinkGoesDown()
{
    Node node;
    node.link.onConnect = [&] { emit node.link.linkConnected(); };
    node.client->signIn();
    QTRY_COMPARE(node.backend->state(), Tarnwick::Connected);
    // The link reports linkDisconnected 20 ms after being asked to disconnect, so quitting must
    // wait for the link to go down.
    node.link.onDisconnect = [&] { QTimer::singleShot(20, &node.link, [&] { emit node.link.linkDisconnected(); }); };
    // Triggered on a zero-delay timer so the action runs inside the event loop that exec() starts
    // below.
    QTimer::singleShot(0, node.backend->findChild<QAction*>(QStringLiteral("actionQuit")), &QAction::trigger);
    QTimer safety;
    safety.setSingleShot(true);
    // If quitting hangs, exit(99) after 10 s ends the loop, and the comparison with 0 fails
    // instead of the test hanging.
    connect(&safety, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    safety.start(10000);
    // An exit code of 0 means the quit path ended the event loop itself, and did so after exactly
    // one disconnect.
    QCOMPARE(QCoreApplication::exec(), 0);
    QCOMPARE(node.link.disconnectCalls, 1);
    QCOMPARE(node.backend->state(), Tarnwick::Disconnected);
}

int main(int argc, char* argv[])
{
    // Lives for the whole run. It becomes XDG_CONFIG_HOME only when TWK_TEST_HOME is unset, so
    // configuration from a real run never leaks in.
    QTemporaryDir config;
    if (qEnvironmentVariableIsEmpty("TWK_TEST_HOME"))
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    // Offscreen unless another platform is set, so the widgets can be built without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestDesktopWiring test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_desktopwiring.moc"
