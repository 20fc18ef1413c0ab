#include "desktopnode.h"

#include "localdb.h"
#include "settingskeys.h"

#include <QDebug>
#include <QGuiApplication>
#include <QUrl>

TarnwickDesktopNode::TarnwickDesktopNode(const QString& configPath, QObject* parent)
    : TarnwickNode(configPath, parent)
    , linkClient(&systemConfig, &hostResource, nullptr)
    , client(&userSettings, &hostResource, nullptr)
    , backend(nullptr)
{
    TarnwickNode* node = this;
    TarnwickClient* c = &client;
    DesktopBackend* b = &backend;
    LocalDB* db = LocalDB::instance();

    if (isHeadless()) {
        // Nobody would see a browser opened here, and a desktop helper
        // started without a display only fails noisily.
        b->setUrlOpener([](const QUrl& url) {
            qInfo().noquote() << "No display; open this yourself:" << url.toString();
            return false;
        });
        b->setTrayProbe([] { return false; });
    }
    linkClient.setActivityJournal(&activity);
    b->setActivityJournal(&activity);
    c->setTreatSslErrorsAsWarnings(
        SettingsKeys::value(systemConfig, SettingsKeys::System::NetworkTreatSslErrorsAsWarnings).toBool());

    // The order matters where two receivers share a signal: the window
    // hears about a share or a state before the link client and the IPC
    // server do.
    TarnwickLinkClient* l = &linkClient;
    connect(node, &TarnwickNode::addShare, c, &TarnwickClient::addShare);                                     //  1
    connect(node, &TarnwickNode::removeShare, c, &TarnwickClient::removeShare);                               //  2
    connect(node, &TarnwickNode::connectCloud, l, &TarnwickLinkClient::ConnectToCloud, Qt::QueuedConnection); //  3
    connect(node, &TarnwickNode::disconnectCloud, c, &TarnwickClient::signOut, Qt::QueuedConnection);         //  4
    connect(node, &TarnwickNode::showCloud, b, &DesktopBackend::showCloud);                                   //  5
    connect(node, &TarnwickNode::showStorage, b, &DesktopBackend::showStorage);                               //  6
    connect(node, &TarnwickNode::linkStorage, b, &DesktopBackend::linkStorage);                               //  7
    connect(node, &TarnwickNode::showShare, b, &DesktopBackend::showShare);                                   //  8
    connect(node, &TarnwickNode::parseUrl, b, &DesktopBackend::parseUrl, Qt::QueuedConnection);               //  9
    connect(node, &TarnwickNode::resetLink, l, &TarnwickLinkClient::clearDeviceId);                           // 10
    connect(node, &TarnwickNode::quit, c, &TarnwickClient::quit);                                             // 11
    connect(b, &DesktopBackend::addShare, c, &TarnwickClient::addShare, Qt::QueuedConnection);                // 12
    connect(b, &DesktopBackend::removeShare, c, &TarnwickClient::removeShare);                                // 13
    connect(b, &DesktopBackend::settingsChanged, c, &TarnwickClient::applySettings);                          // 14
    connect(b, &DesktopBackend::signOut, c, &TarnwickClient::signOut);                                        // 15
    connect(b, &DesktopBackend::quit, c, &TarnwickClient::quit);                                              // 16
    connect(c, &TarnwickClient::shareAdded, b, &DesktopBackend::shareAdded);                                  // 17
    connect(c, &TarnwickClient::shareRemoved, b, &DesktopBackend::shareRemoved);                              // 18
    connect(c, &TarnwickClient::stateChanged, b, &DesktopBackend::stateChanged);                              // 19
    connect(c, &TarnwickClient::storageIdUpdated, b, &DesktopBackend::storageIdUpdated);                      // 20
    connect(c, &TarnwickClient::settingsLoaded, b, &DesktopBackend::settingsLoaded);                          // 21
    connect(c, &TarnwickClient::settingsSaved, b, &DesktopBackend::writeSettings);                            // 22
    connect(c, &TarnwickClient::stateChanged, node, &TarnwickNode::stateChanged);                             // 23
    connect(l, &TarnwickLinkClient::SslOK, node, &TarnwickNode::certLoaded);                                  // 24
    connect(l, &TarnwickLinkClient::linkConnected, c, &TarnwickClient::linkConnected);                        // 25
    connect(l, &TarnwickLinkClient::linkDisconnected, c, &TarnwickClient::linkDisconnected);                  // 26
    connect(l, &TarnwickLinkClient::connectionError, c, &TarnwickClient::connectionError);                    // 27
    connect(l, &TarnwickLinkClient::sslError, c, &TarnwickClient::sslError);                                  // 28
    connect(l, &TarnwickLinkClient::PrivateKeyError, c, &TarnwickClient::pkiError);                           // 29
    connect(l, &TarnwickLinkClient::PrivateKeyStatus, c, &TarnwickClient::pkiStatusChange);                   // 30
    connect(l, &TarnwickLinkClient::SslOK, c, &TarnwickClient::certLoaded);                                   // 31
    connect(l, &TarnwickLinkClient::accountCreated, c, &TarnwickClient::accountCreated);                      // 32
    connect(c, &TarnwickClient::connectCloud, l, &TarnwickLinkClient::ConnectToCloud, Qt::QueuedConnection);  // 33
    connect(c, &TarnwickClient::resetLink, l, &TarnwickLinkClient::ResetDeviceId, Qt::DirectConnection);      // 34
    connect(c, &TarnwickClient::authRequired, l, &TarnwickLinkClient::authRequested);                         // 35
    connect(c, &TarnwickClient::disconnectCloud, l, &TarnwickLinkClient::DisconnectFromCloud,
            Qt::QueuedConnection);                                                                        // 36
    connect(c, &TarnwickClient::shareAdded, l, &TarnwickLinkClient::AddLocalShare, Qt::QueuedConnection); // 37
    connect(c, &TarnwickClient::shareRemoved, l, &TarnwickLinkClient::RemoveLocalShare,
            Qt::QueuedConnection); // 38
    connect(c, &TarnwickClient::collectionChanged, l, &TarnwickLinkClient::collectionChanged,
            Qt::QueuedConnection);                                                   // 39
    connect(db, &LocalDB::error, c, &TarnwickClient::linkError);                     // 40
    connect(db, &LocalDB::publicLinkAdded, l, &TarnwickLinkClient::publicLinkAdded); // 41

    // A sign-in from the command line: the IPC server has already asked
    // for the link reset, so this is a fresh sign-in with the credentials.
    // Queued: provisioning waits for the cloud in an event loop of its own,
    // which must not run inside the IPC server's handling of the request
    // (the requesting socket may go away in it).
    connect(node, &TarnwickNode::authRequest, this, &TarnwickDesktopNode::signInWith, Qt::QueuedConnection);
    connect(c, &TarnwickClient::stateChanged, this, &TarnwickDesktopNode::followSignIn);

    client.readSettings();
    backend.loaded();
}

TarnwickDesktopNode::~TarnwickDesktopNode() = default;

void TarnwickDesktopNode::close() {}

bool TarnwickDesktopNode::isHeadless()
{
    return QGuiApplication::platformName() == QLatin1String("offscreen")
        || QGuiApplication::platformName() == QLatin1String("minimal");
}

void TarnwickDesktopNode::signInWith(const QString& user, const QString& password)
{
    TarnwickSettings settings = client.settings();
    settings.setUser(user);
    settings.setPassword(password);
    settings.setResetId(true);
    // Everyone who follows the state (the window, the controller that asked
    // over IPC) sees the sign-in begin, even when the state before it was
    // an error that the sign-in may end in again.
    client.setState(Tarnwick::Authorization, tr("Signing in"));
    // Provisioning runs inside this call; the reset at its start reports
    // "Login is required", which is the old identity's end, not the outcome.
    m_signInPending = false;
    client.applySettings(settings);
    const Tarnwick::ConnectionState state = client.state();
    if (state == Tarnwick::AuthorizationError || state == Tarnwick::ConnectionError || state == Tarnwick::Connected) {
        emit signInSettled();
        return;
    }
    // Provisioned: the connection that follows decides.
    m_signInPending = true;
}

void TarnwickDesktopNode::followSignIn(Tarnwick::ConnectionState state)
{
    if (!m_signInPending)
        return;
    if (state == Tarnwick::AuthorizationError || state == Tarnwick::ConnectionError || state == Tarnwick::Connected) {
        m_signInPending = false;
        emit signInSettled();
    }
}
