#pragma once

#include <QString>

/**
 * Names of the local sockets that controller and service meet on.
 *
 * The root service listens on "<dir>/twkservice"; a service run by an
 * ordinary user on "<dir>/twkservice-" followed by its user id in lower-case
 * hexadecimal. <dir> is /tmp unless the environment variable
 * TARNWICK_SOCKET_DIR names another folder (tests use that to keep away
 * from the sockets of a service the developer runs).
 */

/** True exactly when the process's real user id is 0. */
bool isService();

/** Folder of the service sockets, without a trailing slash. */
QString ipcSocketDirectory();

/** Suffix of a per-user socket for @p uid: "-" and the id in hexadecimal (1000 gives "-3e8"). */
QString ipcSuffixForUid(unsigned int uid);

/** Empty for the root service, otherwise ipcSuffixForUid() of the real user id. */
QString getIPCSuffix(bool service);

/** Full socket path of the root service (@p service true) or of this user's service. */
QString getIPCSocketName(bool service);

/**
 * User id of the process at the other end of the connected local socket
 * @p descriptor, read from the kernel (SO_PEERCRED); -1 when unknown.
 */
qint64 ipcPeerUid(qintptr descriptor);
