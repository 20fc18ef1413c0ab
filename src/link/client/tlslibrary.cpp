#include "tlslibrary.h"

#include <QFile>
#include <QSslSocket>

#include <openssl/crypto.h>

#include <dlfcn.h>

QString TlsLibrary::libraryFileName()
{
    // Qt looks first for the library of the version it was built against:
    // OpenSSL 3 names it by its major version, 1.1 by "1.1".
    const long build = QSslSocket::sslLibraryBuildVersionNumber();
    const long major = (build >> 28) & 0xf;
    if (major >= 3)
        return QStringLiteral("libssl.so.%1").arg(major);
    return QStringLiteral("libssl.so.1.1");
}

bool TlsLibrary::isLoadable()
{
    // RTLD_LAZY: nothing is resolved that is not called, and nothing is.
    void* handle = ::dlopen(QFile::encodeName(libraryFileName()).constData(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle)
        return false;
    ::dlclose(handle);
    return true;
}

QString TlsLibrary::runtimeVersionString()
{
    if (!isLoadable())
        return QString();
    // A constant of the library: asking for it initialises nothing.
    return QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION));
}
