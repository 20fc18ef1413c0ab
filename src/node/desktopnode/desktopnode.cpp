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
    // Without a display nobody sees the window until asked for it (and
    // there is no tray to keep an icon in): it is made then.
    , backend(nullptr, isHeadless() ? DesktopBackend::Construction::OnFirstUse : DesktopBackend::Construction::Complete)
{
    TarnwickNode* node = this;
    TarnwickClient* c = &client;
    DesktopBackend* b = &backend;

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
            Qt::QueuedConnection); // 39
    // 40, share database errors to the controller's linkError: the
    // controller connects that itself, and a second connection here would
    // log every error twice.
    connect(LocalDB::instance(), &LocalDB::publicLinkAdded, l, &TarnwickLinkClient::publicLinkAdded); // 41

    // The chosen server is the cloud: in place before the first connection.
    connect(c, &TarnwickClient::cloudHostChanged, l, &TarnwickLinkClient::setCloudHost, Qt::DirectConnection);
    // The sign-in path keeps the identity on disk; only the id in memory goes.
    connect(c, &TarnwickClient::forgetDeviceId, l, &TarnwickLinkClient::clearDeviceId, Qt::DirectConnection);
    connect(l, &TarnwickLinkClient::signInStarted, c, &TarnwickClient::provisioningStarted);
    connect(l, &TarnwickLinkClient::signInFinished, c, &TarnwickClient::provisioningFinished);
    connect(l, &TarnwickLinkClient::signInStarted, this, &TarnwickDesktopNode::provisioningStarted);
    connect(l, &TarnwickLinkClient::signInFinished, this, &TarnwickDesktopNode::provisioningFinished);

    // A sign-in from the command line: a fresh sign-in with the credentials.
    // Queued, so that it starts after the IPC server has finished handling
    // the request.
    connect(node, &TarnwickNode::authRequest, this, &TarnwickDesktopNode::signInWith, Qt::QueuedConnection);
    connect(c, &TarnwickClient::stateChanged, this, &TarnwickDesktopNode::followSignIn);

    client.readSettings();
    backend.loaded();
}

TarnwickDesktopNode::~TarnwickDesktopNode() = default;

bool TarnwickDesktopNode::close(int workerTimeoutMs)
{
    // First: what follows may have to be cut short.
    client.writeSettings();
    return linkClient.stopWorkers(workerTimeoutMs);
}

bool TarnwickDesktopNode::isHeadless()
{
    return QGuiApplication::platformName() == QLatin1String("offscreen")
        || QGuiApplication::platformName() == QLatin1String("minimal");
}

void TarnwickDesktopNode::signInWith(const QString& user, const QString& password)
{
    if (m_signInPending) {
        // Whoever asked has been told so already (the IPC server answers at once).
        qDebug() << "A sign-in is under way";
        return;
    }
    if (user.isEmpty() || password.isEmpty()) {
        // Nothing to sign in with: the identity there is stays as it is.
        qDebug() << "Sign-in needs a user name and a password";
        emit signInSettled();
        return;
    }
    TarnwickSettings settings = client.settings();
    settings.setUser(user);
    settings.setPassword(password);
    settings.setResetId(true);
    m_signInPending = true;
    emit signInStarted();
    client.applySettings(settings);
    // Nothing started (or it ended at once): the state now is the outcome,
    // or the connection that follows decides.
    followSignIn(client.state());
}

void TarnwickDesktopNode::provisioningStarted()
{
    m_provisioning = true;
    if (!m_signInPending) {
        // A sign-in from the window: the IPC server hears of it too.
        m_signInPending = true;
        emit signInStarted();
    }
}

void TarnwickDesktopNode::provisioningFinished()
{
    m_provisioning = false;
    followSignIn(client.state());
}

void TarnwickDesktopNode::followSignIn(Tarnwick::ConnectionState state)
{
    // While the cloud is asked, the old link going down says nothing about the outcome.
    if (!m_signInPending || m_provisioning)
        return;
    if (state == Tarnwick::AuthorizationError || state == Tarnwick::ConnectionError || state == Tarnwick::Connected) {
        m_signInPending = false;
        emit signInSettled();
    }
}
