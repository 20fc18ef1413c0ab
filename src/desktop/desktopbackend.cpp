/*
 * Runs the desktop window and tray icon: it displays the connection state from stateChanged(), the
 * shares from shareAdded()/shareRemoved() and the settings from settingsLoaded(), and turns user
 * actions into the addShare, removeShare, settingsChanged and signOut signals. With
 * Construction::OnFirstUse the forms are built lazily by ensureBuilt(). Until then each slot
 * records what it was told in members such as m_state, m_settings, m_pendingRows and
 * m_settingsShown, and showToldState() replays them once build() runs. Browser hand-offs go
 * through m_urlOpener and tray detection through m_trayProbe; both can be replaced. Three timers
 * drive the wait animation, the tray retry and the transfer rate.
 */
#include "desktopbackend.h"

#include "activityjournal.h"
#include "activitypane.h"
#include "activityreport.h"
#include "filsystemlinksmodel.h"
#include "folderchooser.h"
#include "settingskeys.h"

#include "ui_advancedsettings.h"
#include "ui_managerdialog.h"
#include "ui_settingswidget.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHeaderView>
#include <QHostInfo>
#include <QIntValidator>
#include <QKeyEvent>
#include <QMenu>
#include <QPropertyAnimation>
#include <QScreen>
#include <QStatusTipEvent>
#include <QStyle>
#include <QTextCodec>
#include <QTextStream>

namespace {

const QString kIconDisconnected = QStringLiteral(":icons/states/icon_disconnected.png");
const QString kIconOnline = QStringLiteral(":icons/states/icon_online.png");
const QString kIconWarning = QStringLiteral(":/resource/fa-status-warning.png");
// waitFrame() fills %1 with a frame number, and nextFrame() keeps that number between 1 and 4.
const QString kIconWaitFrame = QStringLiteral(":icons/states/icon_wait_0%1.png");

QString waitFrame(int frame)
{
    return kIconWaitFrame.arg(frame);
}

// The states that show the wait animation: all but the four settled ones.
bool isWaiting(Tarnwick::ConnectionState state)
{
    return state != Tarnwick::Disconnected && state != Tarnwick::AuthorizationError
        && state != Tarnwick::ConnectionError && state != Tarnwick::Connected;
}

// Cycles 1, 2, 3, 4, 1: frame 2 gives 3 and frame 4 gives 1. Any value of 4 or more also wraps to
// 1.
int nextFrame(int frame)
{
    return frame >= 4 ? 1 : frame + 1;
}

QString linkLabel(const QString& url, const QString& text)
{
    // Both the URL and the text are HTML-escaped before they go into the anchor, so quotes or
    // angle brackets in a server name cannot break the markup the labels render.
    return QStringLiteral("<a href=\"%1\" style=\"color: white; text-decoration: none;\">%2</a>")
        .arg(url.toHtmlEscaped(), text.toHtmlEscaped());
}

bool defaultUrlOpener(const QUrl& url)
{
    // Default for m_urlOpener; setUrlOpener() falls back to it when given an empty function.
    return QDesktopServices::openUrl(url);
}

bool defaultTrayProbe()
{
    // Default for m_trayProbe; setTrayProbe() falls back to it when given an empty function.
    return QSystemTrayIcon::isSystemTrayAvailable();
}

} // namespace

// Only the timers and plain members are set up here; the forms come from build(), either now or on
// first use.
DesktopBackend::DesktopBackend(QWidget* parent, Construction construction)
    : QFrame(parent)
    , m_windowSettings(QString::fromLatin1(SettingsKeys::OrganizationName),
                       QString::fromLatin1(SettingsKeys::ApplicationName))
    , m_statusIconPath(kIconDisconnected)
    , m_trayIconPath(kIconDisconnected)
    , m_buildOnFirstUse(construction == Construction::OnFirstUse)
    , m_urlOpener(defaultUrlOpener)
    , m_trayProbe(defaultTrayProbe)
{
    Tarnwick::registerConnectionStateMetaType();
    TarnwickSettings::registerMetaType();
    m_windowSettings.setIniCodec(QTextCodec::codecForName("UTF-8"));
    m_statusMessage = tr("Disconnected.");

    // This timer's timeout is connected only in build(), to animateStatus and, through
    // createTrayIcon, to animateIcon. Before the build it has no receivers.
    m_animationTimer.setInterval(AnimationIntervalMs);
    m_trayRetryTimer.setSingleShot(true);
    m_trayRetryTimer.setInterval(TrayRetryIntervalMs);
    connect(&m_trayRetryTimer, &QTimer::timeout, this, &DesktopBackend::showTrayIcon);
    m_rateTimer.setInterval(RateIntervalMs);
    // Connected here but started only by showActivityControls(), once a journal exists.
    connect(&m_rateTimer, &QTimer::timeout, this, &DesktopBackend::updateRate);

    // Eager construction builds at once; OnFirstUse waits for the first ensureBuilt().
    if (!m_buildOnFirstUse)
        build();
}

// Process-wide and run once: the static flag makes any later call, even from another instance,
// return at once.
void DesktopBackend::useEmbeddedFont()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    // If the resource font cannot be added (the call returns -1), the application font stays
    // unchanged.
    if (QFontDatabase::addApplicationFont(QStringLiteral(":/resource/DejaVuSans.ttf")) != -1) {
        QFont font(QStringLiteral("DejaVuSans"));
        font.setPixelSize(13);
        QApplication::setFont(font);
    }
}

void DesktopBackend::ensureBuilt()
{
    // Each user-facing entry point calls this first, so the forms exist before they are touched.
    if (!m_built)
        build();
}

void DesktopBackend::build()
{
    // First: what follows may call back into slots that ask whether the
    // forms exist.
    m_built = true;
    // Before any form exists, so that every widget starts with it.
    useEmbeddedFont();
    m_ui = std::make_unique<Ui::ManagerDialog>();
    m_settingsUi = std::make_unique<Ui::SettingsWidget>();
    m_advancedUi = std::make_unique<Ui::AdvancedSettings>();

    // m_ui must be set up first: the settings and advanced forms are placed inside its
    // settingsWidget and advancedWidget placeholders.
    m_ui->setupUi(this);
    m_settingsUi->setupUi(m_ui->settingsWidget);
    m_advancedUi->setupUi(m_ui->advancedWidget);
    // Both panes start hidden, so the share list shows until showSettings() runs.
    m_ui->settingsWidget->hide();
    m_ui->advancedWidget->hide();
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowCloseButtonHint);

    // This must come after m_ui->setupUi: the tray menu reuses the form's actionOpenCloud and
    // actionQuit.
    createTrayIcon();

    setWindowTitle(tr("Tarnwick - %1").arg(QHostInfo::localHostName()));

    // The port editor accepts only integers from 0 to 9999.
    m_advancedUi->proxyPortEdit->setValidator(new QIntValidator(0, 9999, this));
    m_advancedUi->proxyPasswordEdit->setEchoMode(QLineEdit::Password);
    m_settingsUi->passwordEdit->setEchoMode(QLineEdit::Password);
    m_advancedUi->renewCheckBox->setChecked(false);
    // Passing 0 (unchecked) starts the proxy fields disabled; showSettingsInForms() later applies
    // the stored proxy state.
    proxyChecked(0);

    // Shows whatever icon a state change stored before the build, or the disconnected icon if
    // there was none.
    showStateIcon(m_statusIconPath);

    // Second receiver of the animation timer, beside animateIcon() from createTrayIcon(); each
    // tick advances both the status frame and the tray frame.
    connect(&m_animationTimer, &QTimer::timeout, this, &DesktopBackend::animateStatus);
    connect(m_settingsUi->applyButton, &QPushButton::clicked, this, &DesktopBackend::applySettings);
    connect(m_ui->actionAddShare, &QAction::triggered, this, &DesktopBackend::addShareAction);
    connect(m_ui->actionRemoveShare, &QAction::triggered, this, &DesktopBackend::removeShareAction);
    connect(m_ui->actionOpenCloud, &QAction::triggered, this, &DesktopBackend::showCloud);
    connect(m_ui->actionOpenFileManager, &QAction::triggered, this, &DesktopBackend::openFileManagerAction);
    connect(m_ui->actionQuit, &QAction::triggered, this, &DesktopBackend::quit);
    connect(m_ui->actionActivity, &QAction::triggered, this, &DesktopBackend::showActivity);
    connect(m_ui->filesView, &QWidget::customContextMenuRequested, this, &DesktopBackend::beforePopup);
    connect(m_ui->settingsButton, &QToolButton::clicked, this, &DesktopBackend::settingsClicked);
    connect(m_settingsUi->advancedButton, &QPushButton::clicked, this, &DesktopBackend::advancedClick);
    connect(m_advancedUi->okButton, &QPushButton::clicked, this, &DesktopBackend::okAdvanced);
    connect(m_advancedUi->cancelButton, &QPushButton::clicked, this, &DesktopBackend::cancelAdvanced);
    connect(m_advancedUi->proxyCheckBox, &QCheckBox::stateChanged, this, &DesktopBackend::proxyChecked);
    connect(m_ui->filesView, &QAbstractItemView::doubleClicked, this, &DesktopBackend::itemClicked);
    // The account pages go through the same browser hand-off as every other page.
    connect(m_settingsUi->resetLabel, &QLabel::linkActivated, this, &DesktopBackend::openUrl);
    connect(m_settingsUi->registerLabel, &QLabel::linkActivated, this, &DesktopBackend::openUrl);

    // Tool tips are swallowed and status tips go to the status label, for
    // every widget of the window.
    installEventFilter(this);
    // Reaches only the child widgets that exist at this point.
    const QList<QWidget*> children = findChildren<QWidget*>();
    for (QWidget* child : children)
        child->installEventFilter(this);

    m_contextMenu = new QMenu(this);
    m_contextMenu->addAction(m_ui->actionAddShare);
    m_contextMenu->addAction(m_ui->actionRemoveShare);
    m_contextMenu->addSeparator();
    m_contextMenu->addAction(m_ui->actionOpenFileManager);
    m_contextMenu->addAction(m_ui->actionOpenCloud);
    m_contextMenu->addSeparator();
    m_contextMenu->addAction(m_ui->actionQuit);
    // Also added to the window itself, so any shortcuts these actions carry work while the window
    // has focus.
    addActions({m_ui->actionAddShare, m_ui->actionRemoveShare, m_ui->actionOpenFileManager, m_ui->actionOpenCloud,
                m_ui->actionActivity, m_ui->actionQuit});

    m_ui->addButton->setDefaultAction(m_ui->actionAddShare);
    m_ui->actionAddShare->setIcon(QIcon(QStringLiteral(":/resource/add-icon.png")));
    m_ui->cloudButton->setDefaultAction(m_ui->actionOpenCloud);
    m_ui->actionOpenCloud->setIcon(QIcon(kIconOnline));
    m_ui->activityButton->setDefaultAction(m_ui->actionActivity);
    m_ui->actionActivity->setIcon(
        QIcon::fromTheme(QStringLiteral("view-history"), style()->standardIcon(QStyle::SP_FileDialogDetailedView)));
    m_ui->actionActivity->setStatusTip(tr("What the cloud did in your shares"));
    // Only a node that records what the cloud does has anything to show.
    m_ui->actionActivity->setVisible(false);
    m_ui->activityButton->hide();
    m_ui->rateLabel->hide();

    applyStyleSheet();

    // Falls back to the build-time TWK_VERSION when the application sets no version.
    m_ui->versionLabel->setText(tr("Version: %1")
                                    .arg(QCoreApplication::applicationVersion().isEmpty()
                                             ? QStringLiteral(TWK_VERSION)
                                             : QCoreApplication::applicationVersion()));
    m_model = new FilSystemLinksModel(this);
    m_ui->filesView->setModel(m_model);
    m_ui->filesView->setAnimated(true);
    m_ui->filesView->setIndentation(0);
    m_ui->filesView->header()->setFixedHeight(32);
    m_ui->filesView->setIconSize(QSize(32, 32));
    // The add item is created first and selected. itemClicked() treats row 0 as this add item, and
    // updateActions() hides the add action while row 0 is current.
    const QModelIndex addItem = m_model->addAddItem();
    m_ui->filesView->setCurrentIndex(addItem);
    m_ui->filesView->selectionModel()->select(addItem, QItemSelectionModel::ClearAndSelect);
    connect(m_ui->filesView->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &DesktopBackend::currentRowChanged);

    m_ui->settingsButton->setCheckable(true);
    m_ui->settingsButton->setToolTip(tr("Settings"));
    m_ui->settingsButton->setStatusTip(tr("Settings"));

    // Animates the settings pane's geometry; animatePane() drives it together with
    // m_opacityAnimation, and its finished signal triggers animationCompleted().
    m_positionAnimation = new QPropertyAnimation(m_ui->settingsWidget, "geometry", this);
    m_opacityEffect = new QGraphicsOpacityEffect(m_ui->settingsWidget);
    // Not 0: a fully transparent effect would stop painting the pane at all.
    m_opacityEffect->setOpacity(0.001);
    m_ui->settingsWidget->setGraphicsEffect(m_opacityEffect);
    m_opacityAnimation = new QPropertyAnimation(m_opacityEffect, "opacity", this);
    connect(m_positionAnimation, &QPropertyAnimation::finished, this, &DesktopBackend::animationCompleted);

    // First run only: without stored geometry the window takes the middle half of the primary
    // screen. For an available area of 1920x1080 at (0, 0), it moves to (480, 270) and becomes
    // 960x540.
    if (!m_windowSettings.contains(SettingsKeys::key(SettingsKeys::User::Geometry))) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect available = screen->availableGeometry();
            move(available.x() + available.width() / 4, available.y() + available.height() / 4);
            resize(available.width() / 2, available.height() / 2);
        }
    }
    // Picks up a journal handed in by setActivityJournal() before the build.
    if (m_activity)
        showActivityControls();
    // Only a lazily built window can have stored-up state; an eager build happens in the
    // constructor before any slot has run.
    if (m_buildOnFirstUse)
        showToldState();
    // Stored geometry, if there is any, replaces the default placement above.
    restoreSettings();
    updateActions();
    updateButtons();
    // The service may start before the desktop's tray; showTrayIcon keeps asking.
    showTrayIcon();
}

void DesktopBackend::showToldState()
{
    // Replays what slots were told while the window was unbuilt: settings into the forms, storage
    // id, share rows, status text and animation, tray tip, and an open settings pane.
    if (m_settingsTold)
        showSettingsInForms(m_settings);
    // A storage id from storageIdUpdated() may arrive without settings, so it is shown on its own
    // as well.
    if (m_settingsTold || !m_storageId.isEmpty()) {
        m_settingsUi->storageIdEdit->setText(m_storageId);
        m_settingsUi->validtoValueLabel->setText(m_validTo);
    }
    // Replayed in arrival order: a share added and then removed before the build comes out as an
    // add followed by a remove of the same path.
    for (const RowChange& change : qAsConst(m_pendingRows)) {
        switch (change.kind) {
        case RowChange::AddShare:
            addShareRow(change.path);
            break;
        case RowChange::RemoveShare:
            removeShareRow(change.path);
            break;
        case RowChange::AddBrowse:
            m_model->addBrowseItem();
            break;
        }
    }
    m_pendingRows.clear();
    // showStateIcon() already stored the icon. Only the text and the animation, which
    // stateChanged() skips while unbuilt, need catching up.
    if (m_stateTold) {
        m_ui->statusLabel->setText(m_statusMessage);
        if (isWaiting(m_state))
            m_animationTimer.start();
    }
    updateTrayTip();
    if (m_settingsShown)
        showSettings();
}

DesktopBackend::~DesktopBackend()
{
    // The tray icon and menus are children; stop the timers before they go.
    m_animationTimer.stop();
    m_trayRetryTimer.stop();
    m_rateTimer.stop();
}

void DesktopBackend::createTrayIcon()
{
    // The tray animation works independently of the window: animateIcon() needs only m_trayIcon,
    // while animateStatus() needs the forms.
    connect(&m_animationTimer, &QTimer::timeout, this, &DesktopBackend::animateIcon);
    m_trayStatusAction = new QAction(this);
    // Same text that updateTrayTip() later rebuilds from m_statusMessage.
    m_trayStatusAction->setText(tr("%1: %2").arg(QStringLiteral("Tarnwick"), m_statusMessage));
    connect(m_trayStatusAction, &QAction::triggered, this, &DesktopBackend::showStorage);

    m_trayMenu = new QMenu(this);
    m_trayMenu->addAction(m_trayStatusAction);
    m_trayMenu->addSeparator();
    m_trayMenu->addAction(m_ui->actionOpenCloud);
    m_trayMenu->addSeparator();
    m_trayMenu->addAction(m_ui->actionQuit);

    m_trayIcon = new QSystemTrayIcon(this);
    m_trayIcon->setContextMenu(m_trayMenu);
    m_trayIcon->setToolTip(m_trayStatusAction->text());
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &DesktopBackend::sysTrayActivated);
    m_trayIcon->setIcon(QIcon(m_trayIconPath));
    m_trayStatusAction->setIcon(QIcon(m_trayIconPath));
}

void DesktopBackend::applyStyleSheet()
{
    QFile file(QStringLiteral(":/resource/style.qss"));
    if (!file.open(QIODevice::ReadOnly))
        return;
    QString sheet = QString::fromUtf8(file.readAll());
    const QPalette pal = palette();
    // Replaces the @highlight, @inactive and @hover placeholders in the style sheet with the
    // palette's colours as #rrggbb names. If the resource cannot be opened, the window stays
    // unstyled.
    sheet.replace(QLatin1String("@highlight"), pal.brush(QPalette::Highlight).color().name());
    sheet.replace(QLatin1String("@inactive"), pal.brush(QPalette::Mid).color().name());
    sheet.replace(QLatin1String("@hover"), pal.brush(QPalette::Midlight).color().name());
    setStyleSheet(sheet);
}

void DesktopBackend::loaded()
{
    // Before the build, the browse row is queued in m_pendingRows and added by showToldState().
    if (!m_built) {
        m_pendingRows.append({RowChange::AddBrowse, QString()});
        return;
    }
    m_model->addBrowseItem();
}

void DesktopBackend::setUrlOpener(UrlOpener opener)
{
    // An empty function restores the default opener rather than leaving openUrl() with nothing to
    // call.
    m_urlOpener = opener ? std::move(opener) : UrlOpener(defaultUrlOpener);
}

void DesktopBackend::setTrayProbe(TrayProbe probe)
{
    m_trayProbe = probe ? std::move(probe) : TrayProbe(defaultTrayProbe);
}

void DesktopBackend::setTrayRetryInterval(int ms)
{
    m_trayRetryTimer.setInterval(ms);
}

void DesktopBackend::showTrayIcon()
{
    // Retries through the single-shot m_trayRetryTimer, whose timeout calls back here: the check
    // repeats every TrayRetryIntervalMs until the probe reports a tray, then the icon shows and
    // the timer stops.
    if (m_trayProbe()) {
        m_trayRetryTimer.stop();
        m_trayIcon->show();
        return;
    }
    // Desktops often bring their tray up after the programs of the session.
    m_trayRetryTimer.start();
}

// ---- cloud pages and hand-offs ------------------------------------------

QString DesktopBackend::cloudHome() const
{
    // m_server is set by settingsLoaded() and okAdvanced().
    return QStringLiteral("https://") + m_server;
}

void DesktopBackend::openUrl(const QString& url)
{
    // Empty URLs are dropped, and the opener's result is ignored.
    if (url.isEmpty())
        return;
    m_urlOpener(QUrl(url));
}

void DesktopBackend::showStorage()
{
    // Clearing m_keepHidden lets later connection errors bring the window up on their own.
    m_keepHidden = false;
    ensureBuilt();
    show();
    activateWindow();
    raise();
}

void DesktopBackend::showCloud()
{
    // Which page depends on the row that is current in the share list.
    ensureBuilt();
    // A share row opens that share's page; any other row, or no current row, opens the cloud home.
    const int row = currentRow();
    if (m_model->isShareRow(row))
        showShare(m_model->pathAt(row));
    else
        openUrl(cloudHome());
}

void DesktopBackend::showShare(const QString& share)
{
    // For server S, host H and share P this opens S/?item=H/P over https.
    openUrl(QStringLiteral("https://%1/?item=%2/%3").arg(m_server, QHostInfo::localHostName(), share));
}

void DesktopBackend::showDevice()
{
    openUrl(QStringLiteral("https://%1/%2").arg(m_server, QHostInfo::localHostName()));
}

void DesktopBackend::linkStorage()
{
    // The link page is keyed by the storage id that settingsLoaded() or storageIdUpdated() stored.
    openUrl(QStringLiteral("https://%1/link/%2").arg(m_server, m_storageId));
}

void DesktopBackend::parseUrl(const QString& url)
{
    qDebug() << "Parsing command from URL";
    const QString scheme = QStringLiteral("twk://");
    if (!url.startsWith(scheme)) {
        qCritical().noquote() << "Invalid url scheme:" << url;
        return;
    }
    const QString command = url.mid(scheme.size());
    qDebug().noquote() << "Command:" << command;
    if (command.startsWith(QLatin1String("add"))) {
        showStorage();
        // The settings pane is closed first so the folder chooser and the share list, not the
        // sign-in form, are in front.
        if (m_settingsShown)
            hideSettings();
        addShareAction();
    } else if (command.startsWith(QLatin1String("show"))) {
        showStorage();
        if (m_settingsShown)
            hideSettings();
    } else if (command.startsWith(QLatin1String("settings"))) {
        showStorage();
        showSettings();
    }
}

// ---- shares ---------------------------------------------------------------

void DesktopBackend::shareAdded(const QString& share, const QString& path)
{
    // A share name that is already known is ignored, so a repeated announcement never adds a
    // second row.
    if (m_shares.contains(share))
        return;
    // The map is updated even before the build, so removeShareAction() and duplicate checks see
    // the share at once.
    m_shares.insert(share, path);
    if (!m_built) {
        m_pendingRows.append({RowChange::AddShare, path});
        return;
    }
    addShareRow(path);
}

void DesktopBackend::addShareRow(const QString& path)
{
    const QModelIndex idx = m_model->addPath(path);
    m_ui->filesView->setCurrentIndex(idx);
    m_ui->filesView->selectionModel()->select(idx, QItemSelectionModel::ClearAndSelect);
}

void DesktopBackend::shareRemoved(const QString& shareName)
{
    // The caller's string may live in storage this removal changes.
    const QString share = shareName; // NOLINT(performance-unnecessary-copy-initialization): a copy on purpose
    const auto it = m_shares.constFind(share);
    if (it == m_shares.constEnd())
        return;
    // The path is copied out before the entry is removed, as the row removal below still needs it.
    const QString path = it.value();
    m_shares.remove(share);
    if (!m_built) {
        m_pendingRows.append({RowChange::RemoveShare, path});
        return;
    }
    removeShareRow(path);
}

void DesktopBackend::removeShareRow(const QString& path)
{
    m_model->removePath(path);
    // The removed row may have been the current one, so the actions' visibility and tips are
    // recomputed.
    updateActions();
}

int DesktopBackend::currentRow() const
{
    // -1 stands for no row, both before the build and when the view has no current index.
    if (!m_built)
        return -1;
    const QModelIndex current = m_ui->filesView->currentIndex();
    return current.isValid() ? current.row() : -1;
}

void DesktopBackend::addShareAction()
{
    ensureBuilt();
    const QString path = FolderChooser::chooseFolder(this, tr("Select folder"), QDir::homePath());
    // An empty path means the chooser was cancelled, so nothing is emitted.
    if (!path.isEmpty())
        emit addShare(path);
}

void DesktopBackend::removeShareAction()
{
    ensureBuilt();
    const QString path = m_model->pathAt(currentRow());
    if (path.isEmpty())
        return;
    // The controller knows shares by name; the row only holds the path.
    for (auto it = m_shares.constBegin(); it != m_shares.constEnd(); ++it) {
        if (it.value() == path) {
            // A copy: the removal comes back through shareRemoved() and
            // drops the map entry while the signal still runs.
            const QString name = it.key(); // NOLINT(performance-unnecessary-copy-initialization)
            emit removeShare(name);
            return;
        }
    }
}

void DesktopBackend::openFileManagerAction()
{
    ensureBuilt();
    const QString path = m_model->pathAt(currentRow());
    if (!path.isEmpty())
        openUrl(QStringLiteral("file://%1").arg(path));
}

void DesktopBackend::itemClicked(const QModelIndex& index)
{
    if (!index.isValid())
        return;
    ensureBuilt();
    const int row = index.row();
    // Row 0 is the add item. The last row opens the cloud home only once loaded() has added the
    // browse item. Share rows open their own page, and any other row is ignored.
    if (row == 0) {
        addShareAction();
    } else if (row == m_model->rowCount() - 1 && m_model->hasBrowseItem()) {
        openUrl(cloudHome());
    } else if (m_model->isShareRow(row)) {
        showShare(m_model->pathAt(row));
    }
}

void DesktopBackend::currentRowChanged(const QModelIndex& current, const QModelIndex& previous)
{
    Q_UNUSED(current)
    Q_UNUSED(previous)
    updateActions();
}

void DesktopBackend::beforePopup(const QPoint& pos)
{
    // Recomputed before popping up so the menu matches the row under the current selection.
    ensureBuilt();
    updateActions();
    m_contextMenu->popup(m_ui->filesView->viewport()->mapToGlobal(pos));
}

void DesktopBackend::updateActions()
{
    if (!m_built)
        return;
    // Nothing may be current, giving -1: then only the add and open-cloud actions show.
    const int row = currentRow();
    const bool shareRow = m_model && m_model->isShareRow(row);
    const QString path = shareRow ? m_model->pathAt(row) : QString();
    auto setTips = [](QAction* action, const QString& tip) {
        action->setToolTip(tip);
        action->setStatusTip(tip);
    };
    // The add action hides only while row 0, the add item, is current.
    m_ui->actionAddShare->setVisible(row != 0);
    m_ui->actionRemoveShare->setVisible(shareRow);
    m_ui->actionOpenFileManager->setVisible(shareRow);
    // The tips name the current share's path; for non-share rows path is empty and these actions
    // are hidden anyway.
    setTips(m_ui->actionRemoveShare, tr("Remove %1").arg(path));
    setTips(m_ui->actionOpenFileManager, tr("Open %1 in file manager").arg(path));
    m_ui->actionOpenCloud->setVisible(true);
    setTips(m_ui->actionOpenCloud, tr("Browse files online"));
    // Copies the add action's existing tool tip into its status tip, so hovering it writes to the
    // status label through eventFilter().
    setTips(m_ui->actionAddShare, m_ui->actionAddShare->toolTip());
}

void DesktopBackend::sysTrayActivated(QSystemTrayIcon::ActivationReason reason)
{
    // Only a double click opens the window; other activations are left to the context menu.
    if (reason == QSystemTrayIcon::DoubleClick)
        showStorage();
}

// ---- state display --------------------------------------------------------

void DesktopBackend::showStateIcon(const QString& path)
{
    // The paths are kept even while nothing can show them, so build() and the tray start from the
    // current icon.
    m_statusIconPath = path;
    m_trayIconPath = path;
    if (m_built)
        m_ui->imgLabel->setPixmap(QPixmap(path));
    if (m_trayIcon)
        m_trayIcon->setIcon(QIcon(path));
    if (m_trayStatusAction)
        m_trayStatusAction->setIcon(QIcon(path));
}

void DesktopBackend::stateChanged(Tarnwick::ConnectionState status, const QString& statusMessage)
{
    // The state is stored before any display, so showToldState() can replay it after a lazy build.
    m_state = status;
    m_statusMessage = statusMessage;
    m_stateTold = true;
    if (m_built)
        m_ui->statusLabel->setText(statusMessage);
    // Disconnected and both errors mark the user signed out, and AuthorizationError also sets
    // m_renewRequested. Connected opens the cloud home after a sign-in and closes the settings
    // pane. Every other state restarts the wait animation at frame 1.
    switch (status) {
    case Tarnwick::Disconnected:
        showStateIcon(kIconDisconnected);
        m_animationTimer.stop();
        m_signedOut = true;
        m_renewRequested = false;
        updateButtons();
        break;
    case Tarnwick::AuthorizationError:
        m_renewRequested = true;
        Q_FALLTHROUGH();
    case Tarnwick::ConnectionError:
        showStateIcon(kIconWarning);
        m_animationTimer.stop();
        m_signedOut = true;
        // Started in the tray, the window waits for the user; the tray
        // shows the problem and the pane is ready when the window opens.
        if (!m_keepHidden)
            showStorage();
        // The settings pane opens even in the tray case; while unbuilt, showSettings() only
        // records that it should be open.
        showSettings();
        break;
    case Tarnwick::Connected:
        showStateIcon(kIconOnline);
        m_animationTimer.stop();
        // The home page opens only on the transition from signed out or a pending sign-in, not on
        // every reconnect.
        if (m_signedOut || m_signInPending)
            openUrl(cloudHome());
        m_signedOut = false;
        m_signInPending = false;
        m_renewRequested = false;
        if (m_settingsShown)
            hideSettings();
        break;
    case Tarnwick::Authorization:
    case Tarnwick::Connecting:
    default:
        m_iconFrame = 1;
        m_statusFrame = 1;
        showStateIcon(waitFrame(1));
        // A window not built yet starts the animation when it is.
        if (m_built)
            m_animationTimer.start();
        break;
    }
    updateTrayTip();
    updateButtons();
}

void DesktopBackend::updateTrayTip()
{
    if (!m_trayIcon)
        return;
    const QString tip = tr("%1: %2").arg(QStringLiteral("Tarnwick"), m_statusMessage);
    m_trayStatusAction->setText(tip);
    // The rate goes on a second line of the tooltip only; the tray status action keeps the single
    // status line.
    m_trayIcon->setToolTip(m_rateText.isEmpty() ? tip : tip + QLatin1Char('\n') + m_rateText);
}

void DesktopBackend::setActivityJournal(const ActivityJournal* journal)
{
    // Only the first non-null journal is taken; later calls are ignored.
    if (m_activity || !journal)
        return;
    m_activity = journal;
    if (m_built)
        showActivityControls();
}

void DesktopBackend::showActivityControls()
{
    // Built here, so showActivity() can rely on m_activityPane whenever m_activity is set and the
    // forms exist.
    m_activityPane = new ActivityPane(m_activity, this);
    m_ui->actionActivity->setVisible(true);
    m_ui->activityButton->show();
    m_ui->rateLabel->setText(m_rateText);
    m_ui->rateLabel->setVisible(!m_rateText.isEmpty());
    // Only a window follows the rate on its own; until one is built the
    // rate is read when someone asks (updateRate()).
    m_rateTimer.start();
    updateRate();
}

void DesktopBackend::showActivity()
{
    if (!m_activity)
        return;
    ensureBuilt();
    m_activityPane->show();
    m_activityPane->raise();
    m_activityPane->activateWindow();
}

QString DesktopBackend::rateText() const
{
    return m_rateText;
}

void DesktopBackend::updateRate()
{
    if (!m_activity)
        return;
    const ActivityTotals totals = m_activity->totals();
    // Nothing moving means no rate and nothing under way: the text is empty, which hides the label
    // and drops the tooltip's second line. A transfer under way at rate 0 still shows the line.
    const QString text = totals.rate > 0 || totals.underWay > 0
                           ? tr("Transfers: %1").arg(ActivityReport::rateText(totals.rate))
                           : QString();
    // Unchanged text skips the label and tooltip updates on each timer tick.
    if (text == m_rateText)
        return;
    m_rateText = text;
    if (m_built) {
        m_ui->rateLabel->setText(text);
        m_ui->rateLabel->setVisible(!text.isEmpty());
    }
    updateTrayTip();
}

void DesktopBackend::animateIcon()
{
    if (!m_trayIcon)
        return;
    const QString path = waitFrame(m_iconFrame);
    m_trayIconPath = path;
    m_trayIcon->setIcon(QIcon(path));
    m_trayStatusAction->setIcon(QIcon(path));
    // The tray frame and m_statusFrame advance separately but are both reset to 1 by
    // stateChanged().
    m_iconFrame = nextFrame(m_iconFrame);
}

void DesktopBackend::animateStatus()
{
    if (!m_built)
        return;
    const QString path = waitFrame(m_statusFrame);
    m_statusIconPath = path;
    m_ui->imgLabel->setPixmap(QPixmap(path));
    m_statusFrame = nextFrame(m_statusFrame);
}

void DesktopBackend::updateButtons()
{
    if (!m_built)
        return;
    Ui::SettingsWidget& s = *m_settingsUi;
    // The user name is editable only while signed out.
    s.userEdit->setReadOnly(!m_signedOut);
    bool storageVisible = false;
    bool accountVisible = true;
    // A renewal request forces the account fields even when a storage id exists. Otherwise the
    // storage id decides: with one, the storage id and its validity show; without one, the user
    // and password fields show.
    if (m_renewRequested) {
        storageVisible = false;
        accountVisible = true;
    } else {
        storageVisible = !m_storageId.isEmpty();
        accountVisible = m_storageId.isEmpty();
    }
    s.storageLabel->setVisible(storageVisible);
    s.storageIdEdit->setVisible(storageVisible);
    s.validtoLabel->setVisible(storageVisible);
    s.validtoValueLabel->setVisible(storageVisible);
    s.userLabel->setVisible(accountVisible);
    s.userEdit->setVisible(accountVisible);
    s.passwordLabel->setVisible(accountVisible);
    s.passwordEdit->setVisible(accountVisible);

    // Links are rebuilt on every call so they follow a server changed in the advanced pane.
    s.resetLabel->setText(linkLabel(QStringLiteral("https://%1/reset").arg(m_server), tr("Reset password")));
    s.registerLabel->setText(linkLabel(QStringLiteral("https://%1/register").arg(m_server), tr("Create an account")));
    s.resetLabel->setVisible(m_signedOut);
    s.registerLabel->setVisible(m_signedOut);
    s.linksFrame->setVisible(m_signedOut);
    s.applyButton->setText(m_signedOut ? tr("Sign in") : tr("Sign out"));
    // The password field is cleared on every call, and so after each state change.
    s.passwordEdit->clear();
}

// ---- settings panes -------------------------------------------------------

void DesktopBackend::animatePane(const QRect& to, qreal fromOpacity, qreal toOpacity, int durationMs)
{
    // Both animations stop first, so a pane reversed mid-run starts from its current geometry
    // rather than finishing the old run.
    m_positionAnimation->stop();
    m_opacityAnimation->stop();
    m_positionAnimation->setDuration(durationMs);
    m_positionAnimation->setStartValue(m_ui->settingsWidget->geometry());
    m_positionAnimation->setEndValue(to);
    m_opacityAnimation->setDuration(durationMs);
    m_opacityAnimation->setStartValue(fromOpacity);
    m_opacityAnimation->setEndValue(toOpacity);
    m_positionAnimation->start();
    m_opacityAnimation->start();
}

void DesktopBackend::settingsClicked()
{
    ensureBuilt();
    if (m_settingsShown)
        hideSettings();
    else
        showSettings();
}

void DesktopBackend::showSettings()
{
    // While unbuilt, only the flag is stored; showToldState() opens the pane after the build.
    if (!m_built) {
        // Opened with the window.
        m_advancedShown = false;
        m_settingsShown = true;
        return;
    }
    if (m_advancedShown) {
        m_ui->advancedWidget->hide();
        m_advancedShown = false;
    }
    m_settingsShown = true;
    m_ui->settingsButton->setChecked(true);
    m_ui->settingsWidget->setEnabled(true);
    m_ui->filesView->hide();
    m_ui->settingsWidget->show();
    const QRect from = m_ui->settingsWidget->geometry();
    // The height grows to the window height less 46, and never below the collapsed 49: a 400 px
    // window gives 354, a 60 px one gives 49.
    animatePane(QRect(from.x(), from.y(), from.width(), qMax(49, height() - 46)), 0.001, 1.0, 300);
    updateButtons();
}

void DesktopBackend::hideSettings()
{
    m_settingsShown = false;
    if (!m_built)
        return;
    m_ui->settingsButton->setChecked(false);
    const QRect from = m_ui->settingsWidget->geometry();
    // Shrinks to 49 px and fades out; animationCompleted() then hides the pane and shows the share
    // list again.
    animatePane(QRect(from.x(), from.y(), from.width(), 49), 1.0, 0.001, 150);
}

void DesktopBackend::advancedClick()
{
    switchAdvancedView();
}

void DesktopBackend::switchAdvancedView()
{
    ensureBuilt();
    const QRect from = m_ui->settingsWidget->geometry();
    m_advancedRequested = true;
    // Collapses the sign-in pane; animationCompleted() sees m_advancedRequested and shows the
    // advanced pane in its place.
    animatePane(QRect(from.x(), from.y(), from.width(), 49), 1.0, 0.001, 150);
}

void DesktopBackend::animationCompleted()
{
    // Three outcomes after a geometry animation: swap to the advanced pane, settle an expanded
    // sign-in pane, or return to the share list.
    if (m_advancedRequested) {
        // Cleared here, or the next opening of the sign-in pane would flip
        // straight back to the advanced view.
        m_advancedRequested = false;
        m_ui->settingsWidget->hide();
        m_ui->advancedWidget->show();
        m_advancedShown = true;
    } else if (m_settingsShown) {
        m_ui->settingsWidget->updateGeometry();
        m_ui->splitter->refresh();
    } else {
        m_ui->settingsWidget->hide();
        m_ui->advancedWidget->hide();
        m_ui->filesView->show();
        m_advancedShown = false;
        m_advancedRequested = false;
    }
    m_ui->settingsButton->setChecked(m_settingsShown);
}

void DesktopBackend::settingsLoaded(const TarnwickSettings& settings)
{
    m_settings = settings;
    // The stored copy never keeps a password.
    m_settings.setPassword(QString());
    m_server = settings.server();
    m_account = settings.user();
    m_storageId = settings.storageId();
    m_validTo = settings.validTo();
    m_password.clear();
    m_settingsTold = true;
    // An empty user name counts as signed out, which turns the apply button into Sign in.
    m_signedOut = settings.user().isEmpty();
    if (m_built)
        showSettingsInForms(settings);
    updateButtons();
}

void DesktopBackend::showSettingsInForms(const TarnwickSettings& settings)
{
    m_settingsUi->userEdit->setText(settings.user());
    m_settingsUi->userEdit->setReadOnly(true);
    m_settingsUi->storageIdEdit->setText(settings.storageId());
    m_settingsUi->validtoValueLabel->setText(settings.validTo());
    m_settingsUi->passwordEdit->clear();

    Ui::AdvancedSettings& a = *m_advancedUi;
    a.autostartCheckBox->setChecked(settings.autostart() != 0);
    a.proxyCheckBox->setChecked(settings.useProxy());
    a.serverEdit->setText(settings.server());
    a.proxyHostEdit->setText(settings.proxyHost());
    a.proxyPortEdit->setText(QString::number(settings.proxyPort()));
    a.proxyUserEdit->setText(settings.proxyUser());
    a.proxyPasswordEdit->setText(settings.proxyPassword());
    a.renewCheckBox->setChecked(false);
    proxyChecked(a.proxyCheckBox->checkState());
}

void DesktopBackend::storageIdUpdated(const QString& deviceId, const QString& validTo)
{
    m_storageId = deviceId;
    m_validTo = validTo;
    if (m_built) {
        m_settingsUi->storageIdEdit->setText(deviceId);
        m_settingsUi->validtoValueLabel->setText(validTo);
    }
    // Receiving a storage id means the sign-in succeeded, so the forms switch to the signed-in
    // layout.
    m_signedOut = false;
    updateButtons();
}

void DesktopBackend::applySettings()
{
    // The account and password come from the sign-in pane.
    ensureBuilt();
    m_renewRequested = m_advancedUi->renewCheckBox->isChecked();
    // Ticking renew turns the apply button's action into a fresh sign-in, even while signed in.
    if (m_renewRequested)
        m_signedOut = true;
    m_account = m_settingsUi->userEdit->text().trimmed();
    m_password = m_settingsUi->passwordEdit->text();
    m_settings.setUser(m_account);
    m_settings.setPassword(m_password);
    m_settings.setResetId(m_renewRequested);
    // The autostart entry is written or removed from the stored flag on every apply.
    setAutostart(m_settings.autostart() != 0);
    m_advancedUi->renewCheckBox->setChecked(false);
    // While signed out the button means Sign in: the account goes out with a cleared storage id,
    // and m_signInPending makes the next Connected open the cloud home. While signed in it means
    // Sign out.
    if (m_signedOut) {
        m_storageId.clear();
        m_settings.setStorageId(QString());
        m_signInPending = true;
        emit settingsChanged(m_settings);
    } else {
        m_signInPending = false;
        emit signOut();
    }
    // The password lives only as long as the sign-in it was typed for.
    m_password.clear();
    m_settings.setPassword(QString());
    m_settings.setResetId(false);
    m_settingsUi->passwordEdit->clear();
}

void DesktopBackend::okAdvanced()
{
    ensureBuilt();
    Ui::AdvancedSettings& a = *m_advancedUi;
    const QString server = a.serverEdit->text().trimmed();
    // A changed server or a ticked renew box asks for a new storage id with these settings.
    if (server != m_settings.server() || a.renewCheckBox->isChecked())
        m_renewRequested = true;
    m_settings.setServer(server);
    m_settings.setAutostart(a.autostartCheckBox->isChecked() ? 1 : 0);
    setAutostart(m_settings.autostart() != 0);
    m_settings.setUseProxy(a.proxyCheckBox->isChecked());
    m_settings.setProxyHost(a.proxyHostEdit->text().trimmed());
    // toInt() gives 0 for an empty or non-numeric port.
    m_settings.setProxyPort(a.proxyPortEdit->text().toInt());
    m_settings.setProxyUser(a.proxyUserEdit->text());
    m_settings.setProxyPassword(a.proxyPasswordEdit->text());
    m_settings.setResetId(m_renewRequested);
    m_server = server;
    // Returns to the sign-in pane; showSettings() hides the advanced pane first.
    showSettings();
    a.renewCheckBox->setChecked(false);
    emit settingsChanged(m_settings);
    // The reset flag travels only with this one emission.
    m_settings.setResetId(false);
}

void DesktopBackend::cancelAdvanced()
{
    ensureBuilt();
    m_advancedUi->renewCheckBox->setChecked(false);
    showSettings();
}

void DesktopBackend::proxyChecked(int checked)
{
    ensureBuilt();
    // Called with a check state; only Qt::Checked enables the fields, so partially checked counts
    // as off.
    const bool on = checked == Qt::Checked;
    Ui::AdvancedSettings& a = *m_advancedUi;
    for (QWidget* w : {static_cast<QWidget*>(a.proxyHostEdit), static_cast<QWidget*>(a.proxyHostLabel),
                       static_cast<QWidget*>(a.proxyPortEdit), static_cast<QWidget*>(a.proxyPortLabel),
                       static_cast<QWidget*>(a.proxyUserEdit), static_cast<QWidget*>(a.proxyUserLabel),
                       static_cast<QWidget*>(a.proxyPasswordEdit), static_cast<QWidget*>(a.proxyPasswordLabel)})
        w->setEnabled(on);
}

void DesktopBackend::writeSettings(const TarnwickSettings& settings)
{
    // Kept even while unbuilt, without its password, so the next apply or advanced OK starts from
    // it.
    m_settings = settings;
    m_settings.setPassword(QString());
    // A window never built has no geometry of its own: the one stored
    // stays for the day it is.
    if (!m_built)
        return;
    m_windowSettings.setValue(SettingsKeys::key(SettingsKeys::User::Geometry), saveGeometry());
    m_windowSettings.sync();
}

void DesktopBackend::restoreSettings()
{
    const QByteArray geometry = m_windowSettings.value(SettingsKeys::key(SettingsKeys::User::Geometry)).toByteArray();
    // An empty value leaves the current geometry, for example the default placement from build().
    if (!geometry.isEmpty())
        restoreGeometry(geometry);
}

// ---- keyboard and events --------------------------------------------------

bool DesktopBackend::eventFilter(QObject* watched, QEvent* event)
{
    // Tool tips are swallowed everywhere. Status tips replace the status label text, and an empty
    // tip restores the connection message. A double click on the toolbar opens the cloud.
    switch (event->type()) {
    case QEvent::ToolTip:
        return true;
    case QEvent::StatusTip: {
        const QString tip = static_cast<QStatusTipEvent*>(event)->tip();
        if (m_built)
            m_ui->statusLabel->setText(tip.isEmpty() ? m_statusMessage : tip);
        return true;
    }
    case QEvent::MouseButtonDblClick:
        if (watched == m_ui->toolBar) {
            showCloud();
            return true;
        }
        break;
    default:
        break;
    }
    return QFrame::eventFilter(watched, event);
}

void DesktopBackend::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        // Escape only closes the settings pane and never closes the window.
        if (m_settingsShown)
            hideSettings();
        event->accept();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        ensureBuilt();
        // Enter confirms the advanced pane if it is open, otherwise applies the sign-in pane,
        // otherwise activates the current share row as a double click would.
        if (m_advancedShown)
            okAdvanced();
        else if (m_settingsShown)
            applySettings();
        else
            itemClicked(m_ui->filesView->currentIndex());
        event->accept();
        return;
    default:
        QFrame::keyPressEvent(event);
    }
}

void DesktopBackend::closeEvent(QCloseEvent* event)
{
    // The node lives on in the tray; quitting is an explicit action.
    hide();
    event->ignore();
}

// ---- autostart -------------------------------------------------------------

QString DesktopBackend::autostartFilePath()
{
    // The per-user autostart entry, under .config/autostart in the home directory.
    return QDir::homePath() + QStringLiteral("/.config/autostart/%1.desktop").arg(QStringLiteral("tarnwick"));
}

QString DesktopBackend::autostartContent(const QString& program)
{
    // Exec takes a command line: a path with blanks or quotes must be quoted.
    QString exec = program;
    // A program path containing any of these characters is quoted as a whole.
    static const QString needsQuoting = QStringLiteral(" \t\"'\\><~|&;$*?#()`");
    bool quote = false;
    for (const QChar c : program)
        quote = quote || needsQuoting.contains(c);
    if (quote) {
        // Backslashes are escaped first, so the backslashes added for quotes, backticks and
        // dollars are not doubled. For example, /opt/my app/bin becomes "/opt/my app/bin", and a $
        // inside becomes \$.
        exec.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
        exec.replace(QLatin1Char('"'), QLatin1String("\\\""));
        exec.replace(QLatin1Char('`'), QLatin1String("\\`"));
        exec.replace(QLatin1Char('$'), QLatin1String("\\$"));
        exec = QLatin1Char('"') + exec + QLatin1Char('"');
    }
    return QStringLiteral("[Desktop Entry]\nType=Application\nName=Tarnwick\nGenericName=tarnwick\n"
                          "Comment=Share your files online\nExec=%1 -t\nCategories=Network;\nIcon=tarnwick\n")
        .arg(exec);
}

bool DesktopBackend::setAutostart(bool on)
{
    const QString path = autostartFilePath();
    // Turning autostart off succeeds when the entry is absent or was removed.
    if (!on)
        return !QFile::exists(path) || QFile::remove(path);
    // Creates the autostart directory if needed; a failure here shows up as the open below
    // failing.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        qWarning().noquote() << "Cannot write the autostart entry" << path;
        return false;
    }
    // The entry always points at the running executable, so each apply rewrites it with the
    // current path.
    file.write(autostartContent(QCoreApplication::applicationFilePath()).toUtf8());
    return true;
}
