/*
 * Qt Test suite that drives the main desktop window, DesktopBackend, through its public slots, its
 * signals and its child widgets found by object name. The Window helper owns one backend and swaps
 * its URL opener for a recorder that fills `opened`, and its tray probe for one that always
 * reports no system tray. tell() replays controller and node messages written as short
 * colon-separated commands. shown() flattens everything visible into text lines so that a lazily
 * built window can be compared with a complete one. main() points XDG_CONFIG_HOME at a temporary
 * directory and selects the offscreen platform before QApplication exists, and initTestCase() does
 * the same for HOME. FolderChooser keeps a static pre-answer, and cleanup() checks after every
 * test that it was used.
 */
#include "desktopbackend.h"

#include "filsystemlinksmodel.h"
#include "folderchooser.h"

#include "messagecollector.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QHelpEvent>
#include <QHostInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusTipEvent>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTreeView>

#include <memory>

// Lets ConnectionState travel inside QVariant, so QSignalSpy and data rows can carry it;
// initTestCase() also registers it at run time.
Q_DECLARE_METATYPE(Tarnwick::ConnectionState)

namespace {

const QString kServer = QStringLiteral("cloud.test.example");

// Icon resource paths are compared as plain strings with statusIconPath() and trayIconPath(), so
// their exact spelling matters, and artwork_embeddedUnderItsPaths loads each one as an image.
QString disconnectedIcon()
{
    return QStringLiteral(":icons/states/icon_disconnected.png");
}
QString onlineIcon()
{
    return QStringLiteral(":icons/states/icon_online.png");
}
QString warningIcon()
{
    return QStringLiteral(":/resource/fa-status-warning.png");
}
// Frame numbers 1 to 4 are used; waitIcon(3) gives ":icons/states/icon_wait_03.png".
QString waitIcon(int n)
{
    return QStringLiteral(":icons/states/icon_wait_0%1.png").arg(n);
}

// autostart defaults to 0 here, while tell() passes 1; an empty user gives a signed-out account,
// as connectedAfterSignIn_opensHomePageOnce shows through isSignedOut().
TarnwickSettings accountSettings(const QString& user, int autostart = 0)
{
    TarnwickSettings s;
    s.setServer(kServer);
    s.setUser(user);
    s.setAutostart(autostart);
    return s;
}

/** A window whose browser hand-offs are recorded instead of performed. */
struct Window
{
    // Complete builds every widget at once; OnFirstUse defers building until ensureBuilt() or a
    // call that needs the window, as the firstUse tests check.
    explicit Window(DesktopBackend::Construction construction = DesktopBackend::Construction::Complete)
    {
        // No parent, so the backend is a top-level window owned only by this unique_ptr.
        backend = std::make_unique<DesktopBackend>(nullptr, construction);
        // The lambda keeps `this`, so a Window must stay where it was constructed; returning true
        // reports each URL as opened.
        backend->setUrlOpener([this](const QUrl& url) {
            opened << url.toString();
            return true;
        });
        // Reporting no system tray makes the backend schedule a tray retry while it is built,
        // which tray_withoutSystemTray_retriedUntilOneAppears relies on.
        backend->setTrayProbe([] { return false; });
    }

    // Searches all descendants by object name; when nothing matches it logs the missing name and
    // returns null, so on an unbuilt OnFirstUse window every lookup is null.
    template <typename T>
    T* child(const char* name) const
    {
        T* w = backend->findChild<T*>(QLatin1String(name));
        if (!w)
            qWarning() << "no child" << name;
        return w;
    }
    QTreeView* view() const { return child<QTreeView>("filesView"); }
    QAction* action(const char* name) const { return child<QAction>(name); }
    // Makes the row current in column 0; the context menu actions and the Return key act on the
    // current row.
    void selectRow(int row) const { view()->setCurrentIndex(backend->model()->index(row, 0)); }

    /** A signed-in window with shares and the "Browse files" row. */
    void signedInWithShares()
    {
        // Yields rows 0 "Add folder", 1 pics, 2 docs, 3 "Browse files";
        // removeShareAction_emitsShareName and actions_followCurrentRow depend on that order.
        backend->settingsLoaded(accountSettings(QStringLiteral("alice")));
        backend->storageIdUpdated(QStringLiteral("DEV42"), QStringLiteral("2030-01-01"));
        backend->shareAdded(QStringLiteral("pics"), QStringLiteral("/data/pics"));
        backend->shareAdded(QStringLiteral("docs"), QStringLiteral("/data/docs"));
        // loaded() appends the "Browse files" row; shares added afterwards go before it, as
        // shareAdded_afterLoad_insertedBeforeBrowseRow checks.
        backend->loaded();
    }

    // Created in the constructor and never reset, so it is non-null for the Window's whole life.
    std::unique_ptr<DesktopBackend> backend;
    // Every URL the backend asked to open, in order; tests compare it to exact lists.
    QStringList opened;
};

/**
 * Tells @p backend one thing per command, as the controller and the node
 * would: "settings:<user>[:<proxy host>]", "storage:<id>",
 * "share:<name>:<path>", "remove:<name>", "loaded", "state:<n>:<message>",
 * "hidden" (a start in the tray).
 */
void tell(DesktopBackend& backend, const QStringList& commands)
{
    // Commands run in list order, so a data row can rely on settings being in place before
    // "loaded" or a state arrives.
    for (const QString& command : commands) {
        // Splitting on every colon means paths and messages must not contain one; "settings:"
        // gives p[1] empty, a signed-out account.
        const QStringList p = command.split(QLatin1Char(':'));
        if (p[0] == QLatin1String("settings")) {
            // p.value(1) yields an empty user when only "settings" is given; autostart is always 1
            // for accounts set up this way.
            TarnwickSettings s = accountSettings(p.value(1), 1);
            // A third part turns the proxy on with that host and a fixed port of 3128, e.g.
            // "settings:alice:proxy.example".
            if (p.size() > 2) {
                s.setUseProxy(true);
                s.setProxyHost(p[2]);
                s.setProxyPort(3128);
            }
            backend.settingsLoaded(s);
        } else if (p[0] == QLatin1String("storage")) {
            // The valid-to date is fixed; only the storage id comes from the command.
            backend.storageIdUpdated(p[1], QStringLiteral("2030-01-01"));
        } else if (p[0] == QLatin1String("share")) {
            // Both name and path are required; "share:c:/data/c2" after "share:c:/data/c" tests
            // the duplicate name.
            backend.shareAdded(p[1], p[2]);
        } else if (p[0] == QLatin1String("remove")) {
            backend.shareRemoved(p[1]);
        } else if (p[0] == QLatin1String("loaded")) {
            backend.loaded();
        } else if (p[0] == QLatin1String("state")) {
            // The number is cast straight to ConnectionState; "state:2:Connecting..." is
            // Connecting, as firstUse_nothingMadeUntilNeeded checks.
            backend.stateChanged(Tarnwick::ConnectionState(p[1].toInt()), p[2]);
        } else if (p[0] == QLatin1String("hidden")) {
            // Must come before the error state for the error to stay in the tray, as in the "in
            // the tray" data row.
            backend.keepHiddenUntilOpened();
        } else {
            // Aborts the whole run, so a mistyped command in a data row cannot pass silently.
            qFatal("unknown command %s", qPrintable(command));
        }
    }
}

/** What a user (or the node) can see of a built window, one line per fact. */
QStringList shown(const Window& w)
{
    // The window must already be built, since every widget below is looked up by name and would
    // otherwise be null.
    const DesktopBackend& b = *w.backend;
    // Order of facts is fixed, so comparing two lists with QCOMPARE points at the first differing
    // line.
    QStringList facts;
    // Each row gives its display text and its Qt::UserRole path, e.g. "row 1: pics /data/pics".
    for (int row = 0; row < b.model()->rowCount(); ++row) {
        const QModelIndex index = b.model()->index(row, 0);
        facts << QStringLiteral("row %1: %2 %3")
                     .arg(row)
                     .arg(index.data().toString(), index.data(Qt::UserRole).toString());
    }
    // Prints -1 when no index is current.
    facts << QStringLiteral("current row %1").arg(w.view()->currentIndex().row());
    // Status label text, status icon path and tray icon path on one line.
    facts << QStringLiteral("status %1 / %2 / %3")
                 .arg(w.child<QLabel>("statusLabel")->text(), b.statusIconPath(), b.trayIconPath());
    // Tray tooltip and the tray menu's status action.
    facts << QStringLiteral("tray %1 / %2").arg(b.trayIcon()->toolTip(), b.trayStatusAction()->text());
    facts << QStringLiteral("animating %1, visible %2, settings pane %3, signed out %4, kept hidden %5")
                 .arg(b.isAnimating())
                 .arg(b.isVisible())
                 .arg(b.isSettingsShown())
                 .arg(b.isSignedOut())
                 .arg(b.isKeptHidden());
    // Each edit's text with its hidden, read-only and enabled flags, so differences in which pane
    // fields are reachable show up too.
    for (const char* name :
         {"userEdit", "storageIdEdit", "passwordEdit", "serverEdit", "proxyHostEdit", "proxyPortEdit"}) {
        const QLineEdit* edit = w.child<QLineEdit>(name);
        facts << QStringLiteral("%1 \"%2\" hidden %3 read-only %4 enabled %5")
                     .arg(QLatin1String(name), edit->text())
                     .arg(edit->isHidden())
                     .arg(edit->isReadOnly())
                     .arg(edit->isEnabled());
    }
    // The valid-to label shows the date given with the storage id.
    facts << QStringLiteral("valid to %1").arg(w.child<QLabel>("validtoValueLabel")->text());
    facts << QStringLiteral("apply %1").arg(w.child<QPushButton>("applyButton")->text());
    facts << QStringLiteral("autostart %1, proxy %2")
                 .arg(w.child<QCheckBox>("autostartCheckBox")->isChecked())
                 .arg(w.child<QCheckBox>("proxyCheckBox")->isChecked());
    // The visibility of these two actions is whatever the last context menu preparation left.
    facts << QStringLiteral("actions: remove %1, file manager %2")
                 .arg(w.action("actionRemoveShare")->isVisible())
                 .arg(w.action("actionOpenFileManager")->isVisible());
    // Shares as the backend remembers them, independent of the model rows.
    for (auto it = b.listedShares().constBegin(); it != b.listedShares().constEnd(); ++it)
        facts << QStringLiteral("share %1 = %2").arg(it.key(), it.value());
    // Opened URLs joined with spaces; an empty list prints "opened ".
    facts << QStringLiteral("opened %1").arg(w.opened.join(QLatin1Char(' ')));
    return facts;
}

// Both sides go to ARGB32 so a format difference alone does not count; a resource that fails to
// load gives false rather than matching a null pixmap.
bool sameImage(const QPixmap& shown, const QString& resource)
{
    const QImage expected = QPixmap(resource).toImage().convertToFormat(QImage::Format_ARGB32);
    return !expected.isNull() && shown.toImage().convertToFormat(QImage::Format_ARGB32) == expected;
}

} // namespace

// QtTest runs the private slots in declaration order; each x_data slot supplies rows for slot x,
// and cleanup() runs after each row.
class TestDesktopBackend : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void artwork_embeddedUnderItsPaths_data();
    void artwork_embeddedUnderItsPaths();
    void construction_windowFlagsTitleVersionAndStyle();

    void stateDisplay_showsIconsTextsAndButtons_data();
    void stateDisplay_showsIconsTextsAndButtons();
    void waitAnimation_tickStepsTrayAndStatusThroughAllFrames();
    void keptHidden_errorsShowInTrayUntilUserOpensWindow_data();
    void keptHidden_errorsShowInTrayUntilUserOpensWindow();
    void connectedAfterSignIn_opensHomePageOnce();
    void connectedWhileSignedIn_opensNothing();

    void shareAdded_twice_listedOnce();
    void shareAdded_afterLoad_insertedBeforeBrowseRow();
    void shareRemoved_dropsItsRow();
    void removeShareAction_emitsShareName();
    void actions_followCurrentRow_data();
    void actions_followCurrentRow();

    void returnKey_activatesCurrentRow_data();
    void returnKey_activatesCurrentRow();
    void chooser_cancelled_emitsNothing();
    void escapeKey_closesSettingsPane();
    void returnKey_inSettingsPane_signsInAndForgetsPassword();
    void applyButton_whileSignedIn_signsOut();
    void renewTicked_signsInWithReset();
    void okAdvanced_collectsAdvancedSettings();
    void proxyFields_enabledOnlyWhenChecked();
    void advancedPane_cancelReturnsToSignInPane();

    void parseUrl_commands_data();
    void parseUrl_commands();
    void parseUrl_otherScheme_loggedAsInvalid();

    void autostart_entryWrittenAndRemoved();
    void autostart_programPathWithBlank_quotedInExec();
    void tray_withoutSystemTray_retriedUntilOneAppears();
    void tray_doubleClickShowsWindow();
    void events_toolTipsSwallowedStatusTipsShown();
    void close_hidesOnly_quitActionEmitsQuit();
    void geometry_savedWithSettings();

    void firstUse_nothingMadeUntilNeeded();
    void firstUse_showsWhatWasToldAsACompleteWindowWould_data();
    void firstUse_showsWhatWasToldAsACompleteWindowWould();
    void firstUse_builtByTheCallsThatNeedIt_data();
    void firstUse_builtByTheCallsThatNeedIt();
    void firstUse_storedGeometryKeptUntilBuilt();

private:
    // Stands in for HOME during the run; it and the autostart entry inside it are deleted when the
    // test object is destroyed.
    QTemporaryDir m_home;
};

void TestDesktopBackend::initTestCase()
{
    // Without a valid temporary directory the HOME redirection below would point nowhere.
    QVERIFY(m_home.isValid());
    // ctest points HOME at the build tree; a direct run must not touch the
    // real one either (the autostart entry lives there).
    qputenv("HOME", m_home.path().toUtf8());
    // Confirms that Qt now resolves the home directory to the temporary one, so
    // DesktopBackend::autostartFilePath() lands there.
    QCOMPARE(QDir::homePath(), m_home.path());
    // Needed so QSignalSpy can store these types and value<TarnwickSettings>() can read them back
    // from spied arguments.
    qRegisterMetaType<Tarnwick::ConnectionState>();
    qRegisterMetaType<TarnwickSettings>();
}

void TestDesktopBackend::cleanup()
{
    // A pre-answer left over means the code under test never asked the chooser; it would also be
    // handed to the next test's first question.
    QVERIFY2(!FolderChooser::hasNextAnswer(), "a pre-answered chooser was never asked");
}

void TestDesktopBackend::artwork_embeddedUnderItsPaths_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("minSize");
    // The state icons must be at least 32 pixels; the icon_online path is listed both with and
    // without a slash after the colon, and both must load.
    for (const QString& p : {disconnectedIcon(), onlineIcon(), waitIcon(1), waitIcon(2), waitIcon(3), waitIcon(4),
                             warningIcon(), QStringLiteral(":/icons/states/icon_online.png")})
        QTest::newRow(qPrintable(p)) << p << 32;
    // The add icon needs only 16 pixels.
    QTest::newRow("add icon") << QStringLiteral(":/resource/add-icon.png") << 16;
}

void TestDesktopBackend::artwork_embeddedUnderItsPaths()
{
    QFETCH(QString, path);
    QFETCH(int, minSize);
    const QImage image(path);
    QVERIFY2(!image.isNull(), qPrintable(path));
    // Square images only; e.g. a 32×32 image passes, a 32×30 one fails.
    QVERIFY(image.width() >= minSize && image.height() == image.width());
    QVERIFY(image.hasAlphaChannel());
    // Not blank: some pixel is opaque and some is transparent.
    bool opaque = false;
    bool clear = false;
    // Visits every pixel; once a flag is true it stays true.
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const int a = qAlpha(image.pixel(x, y));
            opaque = opaque || a == 255;
            clear = clear || a == 0;
        }
    }
    // Both are needed, so a fully opaque or fully transparent square fails.
    QVERIFY(opaque && clear);
}

void TestDesktopBackend::construction_windowFlagsTitleVersionAndStyle()
{
    Window w;
    // Only the close button and system menu are asked for; minimize and maximize must be absent.
    const Qt::WindowFlags flags = w.backend->windowFlags();
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(flags & Qt::WindowSystemMenuHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    // The host name in the title tells apart windows of different machines.
    QCOMPARE(w.backend->windowTitle(), QStringLiteral("Tarnwick - ") + QHostInfo::localHostName());
    QVERIFY(w.child<QLabel>("versionLabel")->text().startsWith(QLatin1String("Version: ")));
    // Construction builds but never shows; the window appears only through show or a state that
    // needs it.
    QVERIFY(w.backend->isHidden());
    QVERIFY(w.child<QWidget>("settingsWidget")->isHidden());
    QVERIFY(w.child<QWidget>("advancedWidget")->isHidden());
    // The style sheet came from the embedded file with every token replaced.
    const QString sheet = w.backend->styleSheet();
    // Palette colours are written in as names such as "#rrggbb", so the Highlight and Mid names
    // must appear in the sheet.
    QVERIFY(sheet.contains(QLatin1String("QTreeView#filesView")));
    QVERIFY(!sheet.contains(QLatin1Char('@')));
    QVERIFY(sheet.contains(w.backend->palette().color(QPalette::Highlight).name()));
    QVERIFY(sheet.contains(w.backend->palette().color(QPalette::Mid).name()));
    // The share list starts on the "Add folder" row.
    QCOMPARE(w.view()->currentIndex().row(), 0);
    // No indentation and 32-pixel icons for the flat share list.
    QCOMPARE(w.view()->indentation(), 0);
    QCOMPARE(w.view()->iconSize(), QSize(32, 32));
    QVERIFY(w.child<QToolButton>("settingsButton")->isCheckable());
    QCOMPARE(w.child<QLineEdit>("passwordEdit")->echoMode(), QLineEdit::Password);
    QCOMPARE(w.child<QLineEdit>("proxyPasswordEdit")->echoMode(), QLineEdit::Password);
    // Proxy fields stay disabled until the proxy box is ticked, as
    // proxyFields_enabledOnlyWhenChecked checks in full.
    QVERIFY(!w.child<QLineEdit>("proxyHostEdit")->isEnabled());
    // A new window starts in the disconnected icon before any state arrives.
    QCOMPARE(w.backend->statusIconPath(), disconnectedIcon());
}

void TestDesktopBackend::stateDisplay_showsIconsTextsAndButtons_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<bool>("animating");
    QTest::addColumn<bool>("windowShown");
    QTest::addColumn<QString>("applyText");
    QTest::addColumn<bool>("accountVisible");

    // Columns: state, expected icon, whether the wait animation runs, whether the window and
    // settings pane open, apply button text, and whether the user field shows instead of the
    // storage id. Authorization and Connecting already read "Sign out".
    QTest::newRow("disconnected") << int(Tarnwick::Disconnected) << disconnectedIcon() << false << false << "Sign in"
                                  << false;
    QTest::newRow("authorization") << int(Tarnwick::Authorization) << waitIcon(1) << true << false << "Sign out"
                                   << false;
    QTest::newRow("connecting") << int(Tarnwick::Connecting) << waitIcon(1) << true << false << "Sign out" << false;
    QTest::newRow("connection error") << int(Tarnwick::ConnectionError) << warningIcon() << false << true << "Sign in"
                                      << false;
    // An authorization error asks for the account again.
    QTest::newRow("authorization error") << int(Tarnwick::AuthorizationError) << warningIcon() << false << true
                                         << "Sign in" << true;
    QTest::newRow("connected") << int(Tarnwick::Connected) << onlineIcon() << false << false << "Sign out" << false;
}

void TestDesktopBackend::stateDisplay_showsIconsTextsAndButtons()
{
    QFETCH(int, state);
    QFETCH(QString, icon);
    QFETCH(bool, animating);
    QFETCH(bool, windowShown);
    QFETCH(QString, applyText);
    QFETCH(bool, accountVisible);

    // Signed in as alice, so Connected opens no home page and the final check on `opened` holds.
    Window w;
    w.signedInWithShares();
    // The message carries the state number, e.g. "status text 5", so each row's text differs.
    const QString message = QStringLiteral("status text %1").arg(state);
    w.backend->stateChanged(Tarnwick::ConnectionState(state), message);

    // Status and tray use the same path; the label pixmap is compared by pixels.
    QCOMPARE(w.backend->statusIconPath(), icon);
    QCOMPARE(w.backend->trayIconPath(), icon);
    QVERIFY(sameImage(w.child<QLabel>("imgLabel")->pixmap(Qt::ReturnByValue), icon));
    // The tray icon must hold a pixmap even though no system tray is reported.
    QVERIFY(!w.backend->trayIcon()->icon().isNull());
    QCOMPARE(w.backend->isAnimating(), animating);
    QCOMPARE(w.child<QLabel>("statusLabel")->text(), message);
    QCOMPARE(w.backend->trayIcon()->toolTip(), QStringLiteral("Tarnwick: ") + message);
    QCOMPARE(w.backend->trayStatusAction()->text(), QStringLiteral("Tarnwick: ") + message);
    // Error states open the window straight onto the settings pane; all others leave it hidden.
    QCOMPARE(w.backend->isVisible(), windowShown);
    QCOMPARE(w.backend->isSettingsShown(), windowShown);
    QCOMPARE(w.child<QPushButton>("applyButton")->text(), applyText);
    // The user field and the storage id field are shown in turn, never both.
    QCOMPARE(w.child<QLineEdit>("userEdit")->isHidden() == false, accountVisible);
    QCOMPARE(w.child<QLineEdit>("storageIdEdit")->isHidden() == false, !accountVisible);
    // The reset link shows only with "Sign in", and the user name is editable only then.
    QCOMPARE(w.child<QLabel>("resetLabel")->isHidden() == false, applyText == QLatin1String("Sign in"));
    QCOMPARE(w.child<QLineEdit>("userEdit")->isReadOnly(), applyText != QLatin1String("Sign in"));
    // The register link is built from the server, and activating it goes through the URL opener;
    // `opened` is cleared so the final check covers state changes alone.
    if (applyText == QLatin1String("Sign in")) {
        QCOMPARE(w.child<QLabel>("registerLabel")->text(),
                 QStringLiteral("<a href=\"https://%1/register\" style=\"color: white; text-decoration: none;\">"
                                "Create an account</a>")
                     .arg(kServer));
        QVERIFY(w.child<QLabel>("resetLabel")->text().contains(QStringLiteral("https://%1/reset").arg(kServer)));
        emit w.child<QLabel>("registerLabel")->linkActivated(QStringLiteral("https://%1/register").arg(kServer));
        QCOMPARE(w.opened, QStringList{QStringLiteral("https://%1/register").arg(kServer)});
        w.opened.clear();
    }
    QVERIFY(w.opened.isEmpty());
}

void TestDesktopBackend::keptHidden_errorsShowInTrayUntilUserOpensWindow_data()
{
    QTest::addColumn<int>("state");
    QTest::newRow("authorization error") << int(Tarnwick::AuthorizationError);
    QTest::newRow("connection error") << int(Tarnwick::ConnectionError);
}

void TestDesktopBackend::keptHidden_errorsShowInTrayUntilUserOpensWindow()
{
    QFETCH(int, state);
    Window w;
    // Set before the error so the error stays in the tray.
    w.backend->keepHiddenUntilOpened();
    w.backend->stateChanged(Tarnwick::ConnectionState(state), QStringLiteral("Login is required"));
    // The window stays hidden while the tray shows the warning and message.
    QVERIFY(!w.backend->isVisible());
    QCOMPARE(w.backend->trayIconPath(), warningIcon());
    QCOMPARE(w.backend->trayIcon()->toolTip(), QStringLiteral("Tarnwick: Login is required"));
    // The sign-in pane is what the user finds on opening the window.
    QVERIFY(w.backend->isSettingsShown());

    // showStorage() opens the window and ends the kept-hidden mode.
    w.backend->showStorage();
    QVERIFY(w.backend->isVisible());
    QVERIFY(!w.backend->isKeptHidden());
    // Kept-hidden holds only once: after hiding, the same error shows the window again.
    w.backend->hide();
    w.backend->stateChanged(Tarnwick::ConnectionState(state), QStringLiteral("Login is required"));
    QVERIFY(w.backend->isVisible());
}

void TestDesktopBackend::waitAnimation_tickStepsTrayAndStatusThroughAllFrames()
{
    Window w;
    // Entering Connecting starts the animation without any tick.
    w.backend->stateChanged(Tarnwick::Connecting, QStringLiteral("Connecting..."));
    QVERIFY(w.backend->isAnimating());
    QStringList tray;
    QStringList status;
    // One timer tick runs both steps; every frame must show on both.
    for (int tick = 0; tick < 5; ++tick) {
        w.backend->animateIcon();
        w.backend->animateStatus();
        tray << w.backend->trayIconPath();
        status << w.backend->statusIconPath();
    }
    const QStringList expected{waitIcon(1), waitIcon(2), waitIcon(3), waitIcon(4), waitIcon(1)};
    QCOMPARE(tray, expected);
    QCOMPARE(status, expected);
    // After the fifth tick the status label pixmap is frame 1 again.
    QVERIFY(sameImage(w.child<QLabel>("imgLabel")->pixmap(Qt::ReturnByValue), waitIcon(1)));
    // Leaving the waiting states stops the animation.
    w.backend->stateChanged(Tarnwick::Connected, QStringLiteral("Online"));
    QVERIFY(!w.backend->isAnimating());
}

void TestDesktopBackend::connectedAfterSignIn_opensHomePageOnce()
{
    Window w;
    // An empty user marks the window as signed out until the account connects.
    w.backend->settingsLoaded(accountSettings(QString()));
    QVERIFY(w.backend->isSignedOut());
    w.backend->stateChanged(Tarnwick::Authorization, QStringLiteral("Requesting certificate..."));
    w.backend->stateChanged(Tarnwick::Connecting, QStringLiteral("Connecting..."));
    w.backend->stateChanged(Tarnwick::Connected, QStringLiteral("Online"));
    QCOMPARE(w.opened, QStringList{QStringLiteral("https://") + kServer});
    QVERIFY(!w.backend->isSignedOut());
    // Later reconnections through retries do not open it again.
    w.backend->stateChanged(Tarnwick::Connecting, QStringLiteral("Connection error"));
    w.backend->stateChanged(Tarnwick::Connected, QStringLiteral("Online"));
    w.backend->stateChanged(Tarnwick::Connecting, QStringLiteral("Offline"));
    w.backend->stateChanged(Tarnwick::Connected, QStringLiteral("Online"));
    // One URL only, after two later reconnections.
    QCOMPARE(w.opened.size(), 1);
}

void TestDesktopBackend::connectedWhileSignedIn_opensNothing()
{
    Window w;
    // A user already in the settings means Connected is a reconnection, not a sign-in.
    w.backend->settingsLoaded(accountSettings(QStringLiteral("alice")));
    w.backend->stateChanged(Tarnwick::Connecting, QStringLiteral("Connecting..."));
    w.backend->stateChanged(Tarnwick::Connected, QStringLiteral("Online"));
    QVERIFY(w.opened.isEmpty());
}

void TestDesktopBackend::shareAdded_twice_listedOnce()
{
    Window w;
    // No loaded() yet, so the model holds the "Add folder" row plus shares: 2 rows after three
    // calls.
    w.backend->shareAdded(QStringLiteral("pics"), QStringLiteral("/data/pics"));
    w.backend->shareAdded(QStringLiteral("pics"), QStringLiteral("/data/pics"));
    // Same name with another path is ignored; the first path, /data/pics, is kept.
    w.backend->shareAdded(QStringLiteral("pics"), QStringLiteral("/elsewhere/pics"));
    QCOMPARE(w.backend->model()->rowCount(), 2);
    QCOMPARE(w.backend->listedShares().size(), 1);
    QCOMPARE(w.backend->model()->pathAt(1), QStringLiteral("/data/pics"));
    // The new row became current and selected.
    QCOMPARE(w.view()->currentIndex().row(), 1);
    QVERIFY(w.view()->selectionModel()->isRowSelected(1, QModelIndex()));
}

void TestDesktopBackend::shareAdded_afterLoad_insertedBeforeBrowseRow()
{
    Window w;
    w.signedInWithShares();
    // Rows become add, pics, docs, music, browse: 5 in all.
    w.backend->shareAdded(QStringLiteral("music"), QStringLiteral("/data/music"));
    FilSystemLinksModel* m = w.backend->model();
    QCOMPARE(m->rowCount(), 5);
    QCOMPARE(m->index(3, 0).data(Qt::UserRole).toString(), QStringLiteral("/data/music"));
    QCOMPARE(m->index(4, 0).data().toString(), QStringLiteral("Browse files"));
}

void TestDesktopBackend::shareRemoved_dropsItsRow()
{
    Window w;
    w.signedInWithShares();
    // An unknown name changes nothing; one share goes, so 4 rows become 3.
    w.backend->shareRemoved(QStringLiteral("pics"));
    w.backend->shareRemoved(QStringLiteral("unknown"));
    QCOMPARE(w.backend->model()->rowCount(), 3);
    QVERIFY(!w.backend->model()->findPath(QStringLiteral("/data/pics")).isValid());
    QVERIFY(w.backend->model()->findPath(QStringLiteral("/data/docs")).isValid());
    QVERIFY(!w.backend->listedShares().contains(QStringLiteral("pics")));
}

void TestDesktopBackend::removeShareAction_emitsShareName()
{
    Window w;
    w.signedInWithShares();
    // Spies on the signal carrying the share name rather than a path.
    QSignalSpy removed(w.backend.get(), &DesktopBackend::removeShare);
    // Row 2 is docs in the signedInWithShares layout.
    w.selectRow(2);
    w.action("actionRemoveShare")->trigger();
    QCOMPARE(removed.count(), 1);
    QCOMPARE(removed.at(0).at(0).toString(), QStringLiteral("docs"));
    // Row 0 is the "Add folder" row; removing from it emits nothing, so the count stays 1.
    w.selectRow(0);
    w.backend->removeShareAction();
    QCOMPARE(removed.count(), 1);
}

void TestDesktopBackend::actions_followCurrentRow_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<bool>("addVisible");
    QTest::addColumn<bool>("shareActions");
    // On the add row the add action is hidden; share rows show remove and file manager; the browse
    // row shows only add.
    QTest::newRow("add folder row") << 0 << false << false;
    QTest::newRow("share row") << 1 << true << true;
    QTest::newRow("browse row") << 3 << true << false;
}

void TestDesktopBackend::actions_followCurrentRow()
{
    QFETCH(int, row);
    QFETCH(bool, addVisible);
    QFETCH(bool, shareActions);
    Window w;
    w.signedInWithShares();
    w.selectRow(row);
    // beforePopup() sets the actions for the current row and shows the menu, which is hidden again
    // at once.
    w.backend->beforePopup(QPoint(1, 1));
    w.backend->contextMenu()->hide();
    QCOMPARE(w.action("actionAddShare")->isVisible(), addVisible);
    QCOMPARE(w.action("actionRemoveShare")->isVisible(), shareActions);
    QCOMPARE(w.action("actionOpenFileManager")->isVisible(), shareActions);
    QVERIFY(w.action("actionOpenCloud")->isVisible());
    // The cloud action is visible on every row with a fixed tooltip.
    QCOMPARE(w.action("actionOpenCloud")->toolTip(), QStringLiteral("Browse files online"));
    if (shareActions) {
        // Row 1 is pics, so tooltips and status tips name /data/pics.
        QCOMPARE(w.action("actionRemoveShare")->toolTip(), QStringLiteral("Remove /data/pics"));
        QCOMPARE(w.action("actionRemoveShare")->statusTip(), QStringLiteral("Remove /data/pics"));
        QCOMPARE(w.action("actionOpenFileManager")->toolTip(), QStringLiteral("Open /data/pics in file manager"));
        w.action("actionOpenFileManager")->trigger();
        QCOMPARE(w.opened, QStringList{QStringLiteral("file:///data/pics")});
    }
}

void TestDesktopBackend::returnKey_activatesCurrentRow_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("expectedUrl");
    QTest::addColumn<bool>("chooserAsked");
    QTest::newRow("add folder row") << 0 << QString() << true;
    QTest::newRow("share row") << 1 << QStringLiteral("https://%1/?item=%2//data/pics") << false;
    QTest::newRow("last row") << 3 << QStringLiteral("https://%1") << false;
}

void TestDesktopBackend::returnKey_activatesCurrentRow()
{
    QFETCH(int, row);
    QFETCH(QString, expectedUrl);
    QFETCH(bool, chooserAsked);
    Window w;
    w.signedInWithShares();
    // Shown so the key click reaches a visible view.
    w.backend->show();
    w.selectRow(row);
    QSignalSpy added(w.backend.get(), &DesktopBackend::addShare);
    // The question counter is static and grows across tests, so only the difference is compared.
    const int asked = FolderChooser::questionsAsked();
    // Pre-answered only when a question is expected, since cleanup() fails on an unused answer.
    if (chooserAsked)
        FolderChooser::setNextAnswer(QStringLiteral("/data/new"));
    QTest::keyClick(w.view(), Qt::Key_Return);

    QCOMPARE(FolderChooser::questionsAsked() - asked, chooserAsked ? 1 : 0);
    if (chooserAsked) {
        QCOMPARE(added.count(), 1);
        QCOMPARE(added.at(0).at(0).toString(), QStringLiteral("/data/new"));
        QVERIFY(w.opened.isEmpty());
    } else {
        QCOMPARE(added.count(), 0);
        // The share row's URL carries the host name as well as the path, so both arguments are
        // filled.
        QCOMPARE(w.opened, QStringList{expectedUrl.arg(kServer, QHostInfo::localHostName())});
    }
}

void TestDesktopBackend::chooser_cancelled_emitsNothing()
{
    Window w;
    QSignalSpy added(w.backend.get(), &DesktopBackend::addShare);
    const int asked = FolderChooser::questionsAsked();
    // An empty answer stands for a cancelled dialog: the chooser is still asked once, but nothing
    // is emitted.
    FolderChooser::setNextAnswer(QString());
    w.action("actionAddShare")->trigger();
    QCOMPARE(FolderChooser::questionsAsked(), asked + 1);
    QCOMPARE(added.count(), 0);
}

void TestDesktopBackend::escapeKey_closesSettingsPane()
{
    Window w;
    // Shown first so the settings pane can become visible rather than only flagged.
    w.backend->show();
    w.backend->showSettings();
    // QTRY polls because the pane change need not finish at once.
    QTRY_VERIFY(w.child<QWidget>("settingsWidget")->isVisible());
    QVERIFY(w.child<QTreeView>("filesView")->isHidden());
    QVERIFY(w.child<QToolButton>("settingsButton")->isChecked());
    // Escape on any field in the pane closes it and unchecks the settings button.
    QTest::keyClick(w.child<QLineEdit>("userEdit"), Qt::Key_Escape);
    QVERIFY(!w.backend->isSettingsShown());
    QVERIFY(!w.child<QToolButton>("settingsButton")->isChecked());
    QTRY_VERIFY(w.child<QWidget>("settingsWidget")->isHidden());
    QVERIFY(w.view()->isVisible());
}

void TestDesktopBackend::returnKey_inSettingsPane_signsInAndForgetsPassword()
{
    Window w;
    // Signed out, so the user field is editable and Return signs in rather than out.
    w.backend->settingsLoaded(accountSettings(QString()));
    w.backend->show();
    w.backend->showSettings();
    QSignalSpy changed(w.backend.get(), &DesktopBackend::settingsChanged);
    QSignalSpy signedOut(w.backend.get(), &DesktopBackend::signOut);
    QLineEdit* user = w.child<QLineEdit>("userEdit");
    QLineEdit* password = w.child<QLineEdit>("passwordEdit");
    QVERIFY(!user->isReadOnly());
    user->setText(QStringLiteral("bob"));
    password->setText(QStringLiteral("hunter2"));
    // Return in the password field applies the pane: one settingsChanged, no signOut.
    QTest::keyClick(password, Qt::Key_Return);

    QCOMPARE(changed.count(), 1);
    QCOMPARE(signedOut.count(), 0);
    const TarnwickSettings sent = changed.at(0).at(0).value<TarnwickSettings>();
    QCOMPARE(sent.user(), QStringLiteral("bob"));
    QCOMPARE(sent.password(), QStringLiteral("hunter2"));
    QCOMPARE(sent.server(), kServer);
    // A fresh sign-in sends no storage id and no reset request.
    QVERIFY(sent.storageId().isEmpty());
    QVERIFY(!sent.resetId());
    // The password is cleared from the field and from the kept settings once sent.
    QVERIFY(password->text().isEmpty());
    QVERIFY(w.backend->currentSettings().password().isEmpty());
}

void TestDesktopBackend::applyButton_whileSignedIn_signsOut()
{
    Window w;
    w.signedInWithShares();
    QSignalSpy changed(w.backend.get(), &DesktopBackend::settingsChanged);
    QSignalSpy signedOut(w.backend.get(), &DesktopBackend::signOut);
    // Signed in, so the apply button reads "Sign out" and clicking it emits only signOut.
    QCOMPARE(w.child<QPushButton>("applyButton")->text(), QStringLiteral("Sign out"));
    w.child<QPushButton>("applyButton")->click();
    QCOMPARE(signedOut.count(), 1);
    QCOMPARE(changed.count(), 0);
}

void TestDesktopBackend::renewTicked_signsInWithReset()
{
    Window w;
    w.signedInWithShares();
    QSignalSpy changed(w.backend.get(), &DesktopBackend::settingsChanged);
    // Ticking renew with a password sends the current user with a reset request.
    w.child<QCheckBox>("renewCheckBox")->setChecked(true);
    w.child<QLineEdit>("passwordEdit")->setText(QStringLiteral("pw"));
    w.backend->applySettings();
    QCOMPARE(changed.count(), 1);
    const TarnwickSettings sent = changed.at(0).at(0).value<TarnwickSettings>();
    QVERIFY(sent.resetId());
    QCOMPARE(sent.user(), QStringLiteral("alice"));
    QCOMPARE(sent.password(), QStringLiteral("pw"));
    // The box is unticked after sending, while the backend remembers the renew request and counts
    // as signed out.
    QVERIFY(!w.child<QCheckBox>("renewCheckBox")->isChecked());
    QVERIFY(w.backend->isRenewRequested());
    QVERIFY(w.backend->isSignedOut());
}

void TestDesktopBackend::okAdvanced_collectsAdvancedSettings()
{
    Window w;
    w.signedInWithShares();
    QSignalSpy changed(w.backend.get(), &DesktopBackend::settingsChanged);
    // Server, proxy and autostart fields are all filled before OK so each reaches the sent
    // settings.
    w.child<QLineEdit>("serverEdit")->setText(QStringLiteral("other.example"));
    w.child<QCheckBox>("proxyCheckBox")->setChecked(true);
    w.child<QLineEdit>("proxyHostEdit")->setText(QStringLiteral("127.0.0.1"));
    w.child<QLineEdit>("proxyPortEdit")->setText(QStringLiteral("1085"));
    w.child<QLineEdit>("proxyUserEdit")->setText(QStringLiteral("pu"));
    w.child<QCheckBox>("autostartCheckBox")->setChecked(true);
    // OK in the advanced pane sends everything at once; the sign-in pane stays shown.
    w.child<QPushButton>("okButton")->click();

    QCOMPARE(changed.count(), 1);
    const TarnwickSettings sent = changed.at(0).at(0).value<TarnwickSettings>();
    QCOMPARE(sent.server(), QStringLiteral("other.example"));
    QVERIFY(sent.useProxy());
    QCOMPARE(sent.proxyHost(), QStringLiteral("127.0.0.1"));
    // The port text is parsed to a number: "1085" becomes 1085.
    QCOMPARE(sent.proxyPort(), 1085);
    QCOMPARE(sent.proxyUser(), QStringLiteral("pu"));
    QCOMPARE(sent.autostart(), 1);
    // Another server means another identity.
    QVERIFY(sent.resetId());
    QVERIFY(w.backend->isSettingsShown());

    // The same server again, nothing ticked: no reset requested.
    // The controller answers a reset with the state Disconnected.
    w.backend->stateChanged(Tarnwick::Disconnected, QStringLiteral("Offline"));
    w.backend->settingsLoaded(sent);
    w.backend->storageIdUpdated(QStringLiteral("DEV42"), QString());
    changed.clear();
    // A second OK with the same server and nothing ticked sends no reset.
    w.child<QPushButton>("okButton")->click();
    QCOMPARE(changed.count(), 1);
    QVERIFY(!changed.at(0).at(0).value<TarnwickSettings>().resetId());
}

void TestDesktopBackend::proxyFields_enabledOnlyWhenChecked()
{
    Window w;
    QCheckBox* box = w.child<QCheckBox>("proxyCheckBox");
    // Eight widgets are enabled and disabled together by the proxy box.
    const char* fields[] = {"proxyHostEdit",  "proxyPortEdit",  "proxyUserEdit",  "proxyPasswordEdit",
                            "proxyHostLabel", "proxyPortLabel", "proxyUserLabel", "proxyPasswordLabel"};
    for (const char* f : fields)
        QVERIFY2(!w.child<QWidget>(f)->isEnabled(), f);
    box->setChecked(true);
    for (const char* f : fields)
        QVERIFY2(w.child<QWidget>(f)->isEnabled(), f);
    box->setChecked(false);
    for (const char* f : fields)
        QVERIFY2(!w.child<QWidget>(f)->isEnabled(), f);
    // The port accepts 0 to 9999 only.
    QLineEdit* port = w.child<QLineEdit>("proxyPortEdit");
    // Cleared first, then enabled, because a disabled field takes no key clicks.
    port->clear();
    box->setChecked(true);
    // The validator keeps at most four digits: typing "123456" leaves "1234".
    QTest::keyClicks(port, QStringLiteral("123456"));
    QCOMPARE(port->text(), QStringLiteral("1234"));
}

void TestDesktopBackend::advancedPane_cancelReturnsToSignInPane()
{
    Window w;
    w.backend->show();
    w.backend->showSettings();
    // The advanced button switches panes; QTRY waits for the switch to take effect.
    w.child<QPushButton>("advancedButton")->click();
    QTRY_VERIFY(w.backend->isAdvancedShown());
    QVERIFY(w.child<QWidget>("advancedWidget")->isVisible());
    QVERIFY(w.child<QWidget>("settingsWidget")->isHidden());
    // Cancel unticks renew and returns to the sign-in pane.
    w.child<QCheckBox>("renewCheckBox")->setChecked(true);
    w.child<QPushButton>("cancelButton")->click();
    QVERIFY(!w.child<QCheckBox>("renewCheckBox")->isChecked());
    QVERIFY(w.child<QWidget>("settingsWidget")->isVisible());
    QVERIFY(w.child<QWidget>("advancedWidget")->isHidden());
    // After the opening animation it stays on the sign-in pane.
    QTest::qWait(400);
    QVERIFY(!w.backend->isAdvancedShown());
    QVERIFY(w.child<QWidget>("settingsWidget")->isVisible());
}

void TestDesktopBackend::parseUrl_commands_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<bool>("chooserAsked");
    QTest::addColumn<bool>("settingsOpen");
    QTest::newRow("add") << "twk://add" << true << true << false;
    QTest::newRow("command beginning with add") << "twk://addfolder/x" << true << true << false;
    QTest::newRow("show") << "twk://show" << true << false << false;
    QTest::newRow("settings") << "twk://settings" << true << false << true;
    QTest::newRow("other command") << "twk://other" << false << false << false;
    QTest::newRow("empty command") << "twk://" << false << false << false;
}

void TestDesktopBackend::parseUrl_commands()
{
    QFETCH(QString, url);
    QFETCH(bool, shown);
    QFETCH(bool, chooserAsked);
    QFETCH(bool, settingsOpen);
    Window w;
    QSignalSpy added(w.backend.get(), &DesktopBackend::addShare);
    QSignalSpy changed(w.backend.get(), &DesktopBackend::settingsChanged);
    const int asked = FolderChooser::questionsAsked();
    if (chooserAsked)
        FolderChooser::setNextAnswer(QStringLiteral("/data/from-url"));
    // Collects log messages for its lifetime, which covers the parseUrl() call.
    TestSupport::MessageCollector messages;
    w.backend->parseUrl(url);

    QCOMPARE(w.backend->isVisible(), shown);
    QCOMPARE(FolderChooser::questionsAsked() - asked, chooserAsked ? 1 : 0);
    QCOMPARE(added.count(), chooserAsked ? 1 : 0);
    QCOMPARE(w.backend->isSettingsShown(), settingsOpen);
    // No URL command sends settings or opens a URL.
    QCOMPARE(changed.count(), 0);
    QVERIFY(w.opened.isEmpty());
    QVERIFY(messages.texts().contains(QStringLiteral("Parsing command from URL")));
    QVERIFY(messages.texts().contains(QStringLiteral("Command: ") + url.mid(6)));
}

void TestDesktopBackend::parseUrl_otherScheme_loggedAsInvalid()
{
    Window w;
    TestSupport::MessageCollector messages;
    // Any other scheme logs a critical message with the whole URL and leaves the window hidden.
    w.backend->parseUrl(QStringLiteral("https://add"));
    bool critical = false;
    for (const auto& m : messages.messages())
        critical = critical || (m.type == QtCriticalMsg && m.text == QLatin1String("Invalid url scheme: https://add"));
    QVERIFY2(critical, qPrintable(messages.texts().join(QLatin1Char('\n'))));
    QVERIFY(!w.backend->isVisible());
    // No answer was set, and none must be left over.
    QCOMPARE(FolderChooser::hasNextAnswer(), false);
}

void TestDesktopBackend::autostart_entryWrittenAndRemoved()
{
    // The entry lives under the temporary HOME set in initTestCase().
    const QString path = m_home.path() + QStringLiteral("/.config/autostart/tarnwick.desktop");
    QCOMPARE(DesktopBackend::autostartFilePath(), path);
    // All test functions share that HOME; okAdvanced_collectsAdvancedSettings clicks OK with
    // autostart ticked, which writes the entry as this test shows.
    QFile::remove(path);
    Window w;
    // Loading the settings shows them; it leaves the desktop's files alone.
    w.backend->settingsLoaded(accountSettings(QStringLiteral("alice"), 1));
    QVERIFY(!QFile::exists(path));

    // The user's choice in the advanced pane writes the entry.
    w.child<QCheckBox>("autostartCheckBox")->setChecked(true);
    // OK writes the entry; its Exec line is the test program's own path followed by " -t".
    w.child<QPushButton>("okButton")->click();
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray expected = QStringLiteral(
                                    "[Desktop Entry]\nType=Application\nName=Tarnwick\nGenericName=tarnwick\n"
                                    "Comment=Share your files online\nExec=%1 -t\nCategories=Network;\n"
                                    "Icon=tarnwick\n")
                                    .arg(QCoreApplication::applicationFilePath())
                                    .toUtf8();
    QCOMPARE(file.readAll(), expected);
    file.close();

    // Loading settings with autostart 0 leaves the file in place; only unticking the box and
    // pressing OK removes it.
    w.backend->settingsLoaded(accountSettings(QStringLiteral("alice"), 0));
    QVERIFY(QFile::exists(path));
    w.child<QCheckBox>("autostartCheckBox")->setChecked(false);
    w.child<QPushButton>("okButton")->click();
    QVERIFY(!QFile::exists(path));
}

void TestDesktopBackend::autostart_programPathWithBlank_quotedInExec()
{
    // A path with a blank is quoted in Exec; a path without one is not.
    QVERIFY(DesktopBackend::autostartContent(QStringLiteral("/opt/my apps/tarnwick"))
                .contains(QLatin1String("\nExec=\"/opt/my apps/tarnwick\" -t\n")));
    QVERIFY(DesktopBackend::autostartContent(QStringLiteral("/usr/bin/tarnwick"))
                .contains(QLatin1String("\nExec=/usr/bin/tarnwick -t\n")));
}

void TestDesktopBackend::tray_withoutSystemTray_retriedUntilOneAppears()
{
    Window w;
    // The window asked for the tray when it was built and found none.
    QVERIFY(w.backend->isTrayRetryScheduled());
    // The default retry interval is 5000 ms.
    QCOMPARE(w.backend->trayRetryInterval(), 5000);
    int probes = 0;
    bool trayThere = false;
    // Replaces the probe to count calls and answer from `trayThere`.
    w.backend->setTrayProbe([&] {
        ++probes;
        return trayThere;
    });
    // An explicit attempt probes once; with no tray the icon stays hidden and the retry stays
    // scheduled.
    w.backend->showTrayIcon();
    QCOMPARE(probes, 1);
    QVERIFY(!w.backend->trayIcon()->isVisible());
    QVERIFY(w.backend->isTrayRetryScheduled());

    // Shortened to 10 ms so the retries happen within QTRY's timeout.
    w.backend->setTrayRetryInterval(10);
    QTRY_VERIFY(probes >= 4);
    QVERIFY(!w.backend->trayIcon()->isVisible());
    // Once a tray appears, the retry stops.
    trayThere = true;
    QTRY_VERIFY(!w.backend->isTrayRetryScheduled());
    // No further probes during 50 ms prove the timer is stopped, not only idle.
    const int settled = probes;
    QTest::qWait(50);
    QCOMPARE(probes, settled);
}

void TestDesktopBackend::tray_doubleClickShowsWindow()
{
    Window w;
    // Single click and context requests leave the window hidden; only a double click shows it.
    w.backend->sysTrayActivated(QSystemTrayIcon::Trigger);
    w.backend->sysTrayActivated(QSystemTrayIcon::Context);
    QVERIFY(!w.backend->isVisible());
    w.backend->sysTrayActivated(QSystemTrayIcon::DoubleClick);
    QVERIFY(w.backend->isVisible());
    // The tray menu: status action, cloud, quit.
    const QList<QAction*> actions = w.backend->trayMenu()->actions();
    // Five entries; positions 0, 2 and 4 are checked, while 1 and 3 are not inspected.
    QCOMPARE(actions.size(), 5);
    QCOMPARE(actions.at(0), w.backend->trayStatusAction());
    QCOMPARE(actions.at(2), w.action("actionOpenCloud"));
    QCOMPARE(actions.at(4), w.action("actionQuit"));
    w.backend->hide();
    // The status action also shows a hidden window.
    w.backend->trayStatusAction()->trigger();
    QVERIFY(w.backend->isVisible());
}

void TestDesktopBackend::events_toolTipsSwallowedStatusTipsShown()
{
    Window w;
    // Sets "Offline" as the state message, which the empty status tip must restore.
    w.backend->stateChanged(Tarnwick::Disconnected, QStringLiteral("Offline"));
    QLabel* status = w.child<QLabel>("statusLabel");
    QToolButton* button = w.child<QToolButton>("settingsButton");
    // sendEvent() returns true because a filter consumed the tooltip event.
    QHelpEvent tip(QEvent::ToolTip, QPoint(2, 2), button->mapToGlobal(QPoint(2, 2)));
    QVERIFY(QApplication::sendEvent(button, &tip)); // the filter took it

    // A status tip replaces the status label text; an empty one puts the state message back.
    QStatusTipEvent statusTip(QStringLiteral("Settings"));
    QApplication::sendEvent(button, &statusTip);
    QCOMPARE(status->text(), QStringLiteral("Settings"));
    QStatusTipEvent emptyTip{QString()};
    QApplication::sendEvent(button, &emptyTip);
    QCOMPARE(status->text(), QStringLiteral("Offline"));

    // A double click on the tool bar opens the cloud.
    w.backend->settingsLoaded(accountSettings(QStringLiteral("alice")));
    QTest::mouseDClick(w.child<QWidget>("toolBar"), Qt::LeftButton);
    QCOMPARE(w.opened, QStringList{QStringLiteral("https://") + kServer});
}

void TestDesktopBackend::close_hidesOnly_quitActionEmitsQuit()
{
    Window w;
    QSignalSpy quit(w.backend.get(), &DesktopBackend::quit);
    w.backend->show();
    // close() returns false because the close is refused, yet the window is hidden and quit is not
    // emitted.
    QVERIFY(w.backend->close() == false);
    QVERIFY(!w.backend->isVisible());
    QCOMPARE(quit.count(), 0);
    w.action("actionQuit")->trigger();
    QCOMPARE(quit.count(), 1);
}

void TestDesktopBackend::geometry_savedWithSettings()
{
    {
        Window w;
        // writeSettings() stores the window size; the next Window reads it while it is built.
        w.backend->resize(451, 466);
        w.backend->writeSettings(accountSettings(QStringLiteral("alice")));
    }
    Window again;
    QCOMPARE(again.backend->size(), QSize(451, 466));
}

void TestDesktopBackend::firstUse_nothingMadeUntilNeeded()
{
    // Everything is told before any widget exists.
    Window w(DesktopBackend::Construction::OnFirstUse);
    tell(*w.backend, {"settings:alice", "storage:DEV42", "share:pics:/data/pics", "loaded", "state:2:Connecting..."});
    // No child widgets, model or tray icon exist yet.
    QVERIFY(!w.backend->isBuilt());
    QVERIFY(w.backend->findChildren<QWidget*>().isEmpty());
    QVERIFY(!w.backend->model());
    QVERIFY(!w.backend->trayIcon());
    // Nothing ticks for a window nobody sees.
    QVERIFY(!w.backend->isAnimating());
    QVERIFY(!w.backend->isTrayRetryScheduled());
    // What it was told is there to ask.
    QCOMPARE(w.backend->state(), Tarnwick::Connecting);
    QCOMPARE(w.backend->statusMessage(), QStringLiteral("Connecting..."));
    QCOMPARE(w.backend->trayIconPath(), waitIcon(1));
    QCOMPARE(w.backend->listedShares().value(QStringLiteral("pics")), QStringLiteral("/data/pics"));
    QVERIFY(!w.backend->isSignedOut());
    QCOMPARE(w.backend->currentSettings().user(), QStringLiteral("alice"));

    // Building replays the told state: hidden, animating, and 3 rows (add, pics, browse).
    w.backend->ensureBuilt();
    QVERIFY(w.backend->isBuilt());
    QVERIFY(w.backend->isHidden());
    QVERIFY(w.backend->isAnimating());
    QCOMPARE(w.backend->model()->rowCount(), 3);
    // The embedded font is the application's before the first form exists.
    QCOMPARE(QApplication::font().family(), QStringLiteral("DejaVuSans"));
    QCOMPARE(QApplication::font().pixelSize(), 13);
}

void TestDesktopBackend::firstUse_showsWhatWasToldAsACompleteWindowWould_data()
{
    QTest::addColumn<QStringList>("told");
    // "settings:" gives an empty user; "settings:alice:proxy.example" turns on the proxy.
    QTest::newRow("nothing told") << QStringList();
    QTest::newRow("signed in with shares, online")
        << QStringList{"settings:alice",        "storage:DEV42", "share:pics:/data/pics",
                       "share:docs:/data/docs", "loaded",        "state:5:Online"};
    // Removes b, the current row, and adds c twice with different paths, so the duplicate rule and
    // the current row are compared too.
    QTest::newRow("shares after the load, the current one removed") << QStringList{"settings:alice:proxy.example",
                                                                                   "loaded",
                                                                                   "share:a:/data/a",
                                                                                   "share:b:/data/b",
                                                                                   "remove:b",
                                                                                   "share:c:/data/c",
                                                                                   "share:c:/data/c2"};
    QTest::newRow("connecting animates") << QStringList{"settings:", "state:2:Connecting..."};
    // "hidden" comes first so the error stays in the tray.
    QTest::newRow("in the tray, an error opens the sign-in pane")
        << QStringList{"hidden", "settings:", "loaded", "state:4:Login is required"};
    QTest::newRow("signed out after being online")
        << QStringList{"settings:bob", "storage:DEV7", "loaded", "state:5:Online", "state:0:Disconnected."};
}

void TestDesktopBackend::firstUse_showsWhatWasToldAsACompleteWindowWould()
{
    QFETCH(QStringList, told);
    // Both windows get the same commands; only the lazy one needs ensureBuilt() before shown().
    Window complete;
    Window onFirstUse(DesktopBackend::Construction::OnFirstUse);
    tell(*complete.backend, told);
    tell(*onFirstUse.backend, told);
    onFirstUse.backend->ensureBuilt();
    QCOMPARE(shown(onFirstUse), shown(complete));
}

void TestDesktopBackend::firstUse_builtByTheCallsThatNeedIt_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<bool>("built");
    QTest::addColumn<bool>("visible");
    // Columns: the call made, whether it builds the window, and whether the window ends visible.
    QTest::newRow("showStorage") << "showStorage" << true << true;
    QTest::newRow("twk://show") << "parseUrl" << true << true;
    QTest::newRow("an error while not in the tray") << "error" << true << true;
    // showCloud() builds to read the current row but shows nothing.
    QTest::newRow("showCloud reads the current row") << "showCloud" << true << false;
    // An error kept in the tray, plain messages, writeSettings() and updateRate() leave the window
    // unbuilt.
    QTest::newRow("an error in the tray") << "trayError" << false << false;
    QTest::newRow("shares, states and settings") << "tell" << false << false;
    QTest::newRow("settings saved") << "writeSettings" << false << false;
    QTest::newRow("rate asked") << "updateRate" << false << false;
}

void TestDesktopBackend::firstUse_builtByTheCallsThatNeedIt()
{
    QFETCH(QString, call);
    QFETCH(bool, built);
    QFETCH(bool, visible);
    Window w(DesktopBackend::Construction::OnFirstUse);
    // A signed-in, loaded account as the common start.
    tell(*w.backend, {"settings:alice", "loaded"});
    if (call == QLatin1String("showStorage")) {
        w.backend->showStorage();
    } else if (call == QLatin1String("parseUrl")) {
        w.backend->parseUrl(QStringLiteral("twk://show"));
    } else if (call == QLatin1String("error")) {
        // An error without "hidden" builds and shows the window.
        tell(*w.backend, {"state:3:Connection refused"});
    } else if (call == QLatin1String("showCloud")) {
        w.backend->showCloud();
        // The server root is opened.
        QCOMPARE(w.opened, QStringList{QStringLiteral("https://") + kServer});
    } else if (call == QLatin1String("trayError")) {
        tell(*w.backend, {"hidden", "state:4:Login is required"});
        // The settings pane is flagged for later even though nothing is built.
        QVERIFY(w.backend->isSettingsShown());
    } else if (call == QLatin1String("tell")) {
        tell(*w.backend, {"storage:DEV1", "share:a:/data/a", "state:2:Connecting...", "state:5:Online", "remove:a",
                          "state:0:Disconnected."});
    } else if (call == QLatin1String("writeSettings")) {
        w.backend->writeSettings(accountSettings(QStringLiteral("alice")));
    } else if (call == QLatin1String("updateRate")) {
        w.backend->updateRate();
    }
    QCOMPARE(w.backend->isBuilt(), built);
    QCOMPARE(w.backend->isVisible(), visible);
}

void TestDesktopBackend::firstUse_storedGeometryKeptUntilBuilt()
{
    {
        // Stores a size for the next windows to read.
        Window w;
        w.backend->resize(457, 471);
        w.backend->writeSettings(accountSettings(QStringLiteral("alice")));
    }
    {
        // Never built: its default geometry must not replace the user's.
        Window w(DesktopBackend::Construction::OnFirstUse);
        // Never built, so writeSettings() must keep the stored 457×471.
        w.backend->writeSettings(accountSettings(QStringLiteral("alice")));
    }
    Window w(DesktopBackend::Construction::OnFirstUse);
    // The lazy window reads the stored size only while it is built.
    w.backend->ensureBuilt();
    QCOMPARE(w.backend->size(), QSize(457, 471));
}

int main(int argc, char* argv[])
{
    // Settings of the window live under XDG_CONFIG_HOME; keep a direct run
    // away from the real one too.
    QTemporaryDir config;
    // When TWK_TEST_HOME is set, XDG_CONFIG_HOME is left as the environment gives it; `config`
    // lives until main() returns.
    if (qEnvironmentVariableIsEmpty("TWK_TEST_HOME"))
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    // Offscreen unless a platform was given, so the run needs no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The environment must be set before QApplication is created, since the platform plugin is
    // chosen then.
    QApplication app(argc, argv);
    TestDesktopBackend test;
    // qExec() reads the test selection and options from argc and argv.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_desktopbackend.moc"
