#pragma once

#include <QObject>

namespace Tarnwick {
Q_NAMESPACE

/**
 * The node's connection to the cloud as the client controller publishes it.
 * The numeric values travel through queued connections and settle the
 * IPC status, so they must not change.
 */
enum ConnectionState {
    Disconnected = 0,       ///< not connected and not trying
    Authorization = 1,      ///< device provisioning in progress
    Connecting = 2,         ///< a connection attempt is running or scheduled
    ConnectionError = 3,    ///< the last attempt failed and no retry is scheduled
    AuthorizationError = 4, ///< provisioning failed
    Connected = 5           ///< the link to the cloud is up
};
Q_ENUM_NS(ConnectionState)

/**
 * Registers ConnectionState with the meta-type system under its full name
 * and under the short name "ConnectionState", so that signals declared with
 * either spelling can cross queued connections. Safe to call repeatedly.
 */
void registerConnectionStateMetaType();

} // namespace Tarnwick
