/*
 * Builds the service socket paths from ipcSocketDirectory() and a user-id suffix, and reads the
 * peer's user id from a connected descriptor; isService() and getIPCSuffix() both go by the real
 * user id from getuid(), not the effective one.
 */
#include "ipcsocketname.h"

#include <QByteArray>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace {
const char kSocketBaseName[] = "twkservice";
const char kSocketDirVariable[] = "TARNWICK_SOCKET_DIR";
} // namespace

bool isService()
{
    return ::getuid() == 0;
}

QString ipcSocketDirectory()
{
    QString dir = QString::fromLocal8Bit(qgetenv(kSocketDirVariable));
    // Stops at one character so that a directory of "/" stays "/" instead of becoming empty, which
    // would fall back to /tmp.
    while (dir.size() > 1 && dir.endsWith(QLatin1Char('/')))
        dir.chop(1);
    return dir.isEmpty() ? QStringLiteral("/tmp") : dir;
}

QString ipcSuffixForUid(unsigned int uid)
{
    return QLatin1Char('-') + QString::number(uid, 16);
}

QString getIPCSuffix(bool service)
{
    return service ? QString() : ipcSuffixForUid(::getuid());
}

QString getIPCSocketName(bool service)
{
    const QString dir = ipcSocketDirectory();
    // Only the directory "/" can still end in a slash here; it gives "/twkservice" rather than
    // "//twkservice".
    const QString separator = dir.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/");
    return dir + separator + QLatin1String(kSocketBaseName) + getIPCSuffix(service);
}

qint64 ipcPeerUid(qintptr descriptor)
{
    if (descriptor < 0)
        return -1;
    struct ucred credentials
    {
    };
    socklen_t size = sizeof(credentials);
    // A credential block of the wrong size counts as unknown, just like a failed call, so callers
    // see -1 in both cases.
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0
        || size != sizeof(credentials))
        return -1;
    return static_cast<qint64>(credentials.uid);
}
