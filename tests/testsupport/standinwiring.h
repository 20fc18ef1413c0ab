#pragma once

#include "standinlinkclient.h"
#include "twkclient.h"

#include <QObject>

namespace TestSupport {

/**
 * Wires a controller to a stand-in link client with the connections and
 * delivery types the desktop node uses for the real link client. Header
 * only: just the tests that link the controller include it.
 */
inline void wireControllerToLink(TarnwickClient* c, StandInLinkClient* l)
{
    QObject::connect(l, &StandInLinkClient::linkConnected, c, &TarnwickClient::linkConnected);
    QObject::connect(l, &StandInLinkClient::linkDisconnected, c, &TarnwickClient::linkDisconnected);
    QObject::connect(l, &StandInLinkClient::connectionError, c, &TarnwickClient::connectionError);
    QObject::connect(l, &StandInLinkClient::sslError, c, &TarnwickClient::sslError);
    QObject::connect(l, &StandInLinkClient::PrivateKeyError, c, &TarnwickClient::pkiError);
    QObject::connect(l, &StandInLinkClient::PrivateKeyStatus, c, &TarnwickClient::pkiStatusChange);
    QObject::connect(l, &StandInLinkClient::SslOK, c, &TarnwickClient::certLoaded);
    QObject::connect(l, &StandInLinkClient::accountCreated, c, &TarnwickClient::accountCreated);
    // Queued: ConnectToCloud, and onConnect with it, runs only when the event loop next runs, so a
    // test must process events before reading connectCalls.
    QObject::connect(c, &TarnwickClient::connectCloud, l, &StandInLinkClient::ConnectToCloud, Qt::QueuedConnection);
    // Direct: the reset and clear counters change inside the emit itself.
    QObject::connect(c, &TarnwickClient::resetLink, l, &StandInLinkClient::ResetDeviceId, Qt::DirectConnection);
    QObject::connect(c, &TarnwickClient::forgetDeviceId, l, &StandInLinkClient::clearDeviceId, Qt::DirectConnection);
    QObject::connect(l, &StandInLinkClient::signInStarted, c, &TarnwickClient::provisioningStarted);
    QObject::connect(l, &StandInLinkClient::signInFinished, c, &TarnwickClient::provisioningFinished);
    QObject::connect(c, &TarnwickClient::authRequired, l, &StandInLinkClient::authRequested);
    QObject::connect(c, &TarnwickClient::disconnectCloud, l, &StandInLinkClient::DisconnectFromCloud,
                     Qt::QueuedConnection);
    QObject::connect(c, &TarnwickClient::shareAdded, l, &StandInLinkClient::AddLocalShare, Qt::QueuedConnection);
    QObject::connect(c, &TarnwickClient::shareRemoved, l, &StandInLinkClient::RemoveLocalShare, Qt::QueuedConnection);
    QObject::connect(c, &TarnwickClient::collectionChanged, l, &StandInLinkClient::collectionChanged,
                     Qt::QueuedConnection);
    // Direct, so cloudHosts holds the new host as soon as the signal returns.
    QObject::connect(c, &TarnwickClient::cloudHostChanged, l, &StandInLinkClient::setCloudHost, Qt::DirectConnection);
}

} // namespace TestSupport
