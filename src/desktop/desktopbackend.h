#pragma once

#include "connectionstate.h"
#include "twksettings.h"

#include <QFrame>
#include <QMap>
#include <QModelIndex>
#include <QPoint>
#include <QSettings>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

class ActivityJournal;
class ActivityPane;
class FilSystemLinksModel;
class QAction;
class QGraphicsOpacityEffect;
class QMenu;
class QPropertyAnimation;

namespace Ui {
class ManagerDialog;
class SettingsWidget;
class AdvancedSettings;
} // namespace Ui

/**
 * The desktop face of the node: the manager window (list of shares,
 * sign-in pane, advanced pane) and the tray icon with its menu.
 *
 * It holds no node logic. It shows what the client controller reports
 * through its slots and turns the user's gestures into its signals. Cloud
 * pages open in the desktop's browser and folders in its file manager,
 * through one URL opener that tests may replace. It also writes or removes
 * the autostart entry of the desktop login when the user applies the
 * settings (applySettings(), okAdvanced()); loading settings shows them and
 * touches no file.
 *
 * Closing the window only hides it; actionQuit emits quit().
 *
 * Made with Construction::OnFirstUse, the object holds only what it was
 * told (settings, shares, state) until something needs the window: showing
 * it, a gesture that reads its forms, or the activity pane. Forms, share
 * list, style sheet, tray icon and the application font are made then,
 * filled from what was told so far. A service without a display that is
 * never asked for its window so never pays for one.
 */
class DesktopBackend : public QFrame
{
    Q_OBJECT

public:
    /** Opens a URL in the desktop's browser or file manager; true when handed over. */
    using UrlOpener = std::function<bool(const QUrl&)>;
    /** Whether the desktop offers a system tray now. */
    using TrayProbe = std::function<bool()>;

    static constexpr int TrayRetryIntervalMs = 5000;
    static constexpr int AnimationIntervalMs = 300;

    enum class Construction {
        Complete,  ///< forms, tray and share list are made at once
        OnFirstUse ///< made by the first call that needs them (see ensureBuilt())
    };

    explicit DesktopBackend(QWidget* parent = nullptr, Construction construction = Construction::Complete);
    ~DesktopBackend() override;

    /**
     * Called once by the node after settings and shares are loaded: appends
     * the "Browse files" row, before which later shares are inserted.
     */
    void loaded();

    /**
     * Makes forms, share list, menus, tray icon and style sheet now, if they
     * are not made yet, and shows in them what the window was told so far.
     * The window stays hidden.
     */
    void ensureBuilt();
    /** True once the forms exist. */
    bool isBuilt() const { return m_built; }

    /**
     * Makes the embedded DejaVu Sans (13 px) the application's font, once
     * per process; the first window does so before it makes its forms.
     */
    static void useEmbeddedFont();

    /** Replaces the browser and file-manager hand-off (QDesktopServices by default). */
    void setUrlOpener(UrlOpener opener);
    /** Replaces the tray check (QSystemTrayIcon::isSystemTrayAvailable by default). */
    void setTrayProbe(TrayProbe probe);
    /** How long showTrayIcon() waits before asking again while there is no tray. */
    void setTrayRetryInterval(int ms);

    /** How often the status bar and the tray follow the current transfer rate. */
    static constexpr int RateIntervalMs = 1000;
    /**
     * Shows what the cloud does from @p journal (which must outlive the
     * window): the "Activity" action opens the pane that lists it, and the
     * status bar and tray tool tip show the total rate while anything moves.
     */
    void setActivityJournal(const ActivityJournal* journal);
    /** The activity pane; null until a journal was set and the window is built. */
    ActivityPane* activityPane() const { return m_activityPane; }
    /** The rate in the status bar; empty while nothing moves. */
    QString rateText() const;

    /**
     * For a start in the tray: the window stays hidden until the user opens
     * it (showStorage()); connection and sign-in errors show in the tray
     * only, and the settings pane is ready when the window opens.
     */
    void keepHiddenUntilOpened() { m_keepHidden = true; }
    bool isKeptHidden() const { return m_keepHidden; }

    /** "~/.config/autostart/tarnwick.desktop" in the current user's home. */
    static QString autostartFilePath();
    /** The autostart entry that starts @p program with the tray option. */
    static QString autostartContent(const QString& program);
    /** Writes (on) or removes (off) the autostart entry for this program. */
    static bool setAutostart(bool on);

    Tarnwick::ConnectionState state() const { return m_state; }
    QString statusMessage() const { return m_statusMessage; }
    bool isSignedOut() const { return m_signedOut; }
    bool isRenewRequested() const { return m_renewRequested; }
    /** The settings pane is open (also while its advanced view shows). */
    bool isSettingsShown() const { return m_settingsShown; }
    bool isAdvancedShown() const { return m_advancedShown; }
    bool isAnimating() const { return m_animationTimer.isActive(); }
    bool isTrayRetryScheduled() const { return m_trayRetryTimer.isActive(); }
    int trayRetryInterval() const { return m_trayRetryTimer.interval(); }
    /** The share list; like the menus and the tray icon, null until the window is built. */
    FilSystemLinksModel* model() const { return m_model; }
    QSystemTrayIcon* trayIcon() const { return m_trayIcon; }
    QAction* trayStatusAction() const { return m_trayStatusAction; }
    QMenu* contextMenu() const { return m_contextMenu; }
    QMenu* trayMenu() const { return m_trayMenu; }
    /** Resource paths of the pictures now shown by the status image and by the tray. */
    QString statusIconPath() const { return m_statusIconPath; }
    QString trayIconPath() const { return m_trayIconPath; }
    TarnwickSettings currentSettings() const { return m_settings; }
    /** Share name → local path of the listed shares. */
    QMap<QString, QString> listedShares() const { return m_shares; }

signals:
    /** The user chose a folder to share. */
    void addShare(const QString& sharePath);
    /** The user removed the share of that name. */
    void removeShare(const QString& shareName);
    /** Sign-in or changed settings; the controller applies them. */
    void settingsChanged(const TarnwickSettings& settings);
    void signOut();
    void quit();

public slots:
    void showStorage();
    void showCloud();
    void showShare(const QString& share);
    void showDevice();
    void linkStorage();
    void parseUrl(const QString& url);
    void shareAdded(const QString& share, const QString& path);
    void shareRemoved(const QString& share);
    void stateChanged(Tarnwick::ConnectionState status, const QString& statusMessage);
    void storageIdUpdated(const QString& deviceId, const QString& validTo);
    void settingsLoaded(const TarnwickSettings& settings);
    void writeSettings(const TarnwickSettings& settings);
    void showTrayIcon();
    /** Shows, raises and activates the activity pane. */
    void showActivity();
    /** Reads the current rate from the journal into the status bar and the tray tool tip. */
    void updateRate();

    void addShareAction();
    void removeShareAction();
    void openFileManagerAction();
    void showSettings();
    void hideSettings();
    void applySettings();
    void settingsClicked();
    void advancedClick();
    void switchAdvancedView();
    void cancelAdvanced();
    void okAdvanced();
    void proxyChecked(int checked);
    void itemClicked(const QModelIndex& index);
    void currentRowChanged(const QModelIndex& current, const QModelIndex& previous);
    void beforePopup(const QPoint& pos);
    void sysTrayActivated(QSystemTrayIcon::ActivationReason reason);
    void animateIcon();
    void animateStatus();
    void animationCompleted();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void build();
    /** Shows in the freshly made forms what a window made on first use was told before. */
    void showToldState();
    void showSettingsInForms(const TarnwickSettings& settings);
    void showActivityControls();
    void addShareRow(const QString& path);
    void removeShareRow(const QString& path);
    void createTrayIcon();
    void applyStyleSheet();
    void updateButtons();
    void updateActions();
    void restoreSettings();
    void showStateIcon(const QString& path);
    void openUrl(const QString& url);
    QString cloudHome() const;
    int currentRow() const;
    void animatePane(const QRect& to, qreal fromOpacity, qreal toOpacity, int durationMs);
    /** "Tarnwick: <status message>", and the rate while anything moves. */
    void updateTrayTip();

    std::unique_ptr<Ui::ManagerDialog> m_ui;
    std::unique_ptr<Ui::SettingsWidget> m_settingsUi;
    std::unique_ptr<Ui::AdvancedSettings> m_advancedUi;
    FilSystemLinksModel* m_model = nullptr;
    TarnwickSettings m_settings;
    QSettings m_windowSettings;

    QMenu* m_contextMenu = nullptr;
    QSystemTrayIcon* m_trayIcon = nullptr;
    QMenu* m_trayMenu = nullptr;
    QAction* m_trayStatusAction = nullptr;

    QTimer m_animationTimer;
    QTimer m_trayRetryTimer;
    // The tray and the status image each step through all four frames.
    int m_iconFrame = 1;
    int m_statusFrame = 1;

    Tarnwick::ConnectionState m_state = Tarnwick::Disconnected;
    QString m_statusMessage;
    bool m_signedOut = true;
    bool m_renewRequested = false;
    bool m_keepHidden = false;
    // Set by the user's sign-in: the account and certificate reports that
    // precede the connection clear the signed-out flag, yet the home page
    // is still due once the link is up.
    bool m_signInPending = false;

    QString m_server;
    QString m_storageId;
    QString m_validTo;
    QString m_account;
    QString m_password;
    QMap<QString, QString> m_shares;

    bool m_settingsShown = false;
    bool m_advancedShown = false;
    bool m_advancedRequested = false;
    QPropertyAnimation* m_positionAnimation = nullptr;
    QPropertyAnimation* m_opacityAnimation = nullptr;
    QGraphicsOpacityEffect* m_opacityEffect = nullptr;

    QString m_statusIconPath;
    QString m_trayIconPath;
    bool m_built = false;
    bool m_buildOnFirstUse = false;
    bool m_settingsTold = false;
    bool m_stateTold = false;
    // Share list changes told before the window was built, in order:
    // replayed on the new share list they leave the same rows, in the same
    // order and with the same one current, as the window would have had.
    struct RowChange
    {
        enum Kind { AddShare, RemoveShare, AddBrowse } kind;
        QString path;
    };
    QList<RowChange> m_pendingRows;
    UrlOpener m_urlOpener;
    TrayProbe m_trayProbe;

    const ActivityJournal* m_activity = nullptr;
    ActivityPane* m_activityPane = nullptr;
    QTimer m_rateTimer;
    QString m_rateText;
};
