#include "tlslibrary.h"

#include <QFile>
#include <QFileInfo>
#include <QSslSocket>

#include <openssl/crypto.h>

#include <dlfcn.h>

namespace {

// The folder of the libcrypto this program runs with; empty when unknown.
QString libcryptoFolder()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&OpenSSL_version), &info) == 0 || !info.dli_fname)
        return QString();
    return QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath();
}

} // namespace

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
    // libssl is installed beside its libcrypto: finding it there costs a
    // stat, where loading it would keep it mapped for good (OpenSSL's
    // libraries are never unloaded).
    const QString folder = libcryptoFolder();
    if (!folder.isEmpty() && QFileInfo::exists(folder + QLatin1Char('/') + libraryFileName()))
        return true;
    // Elsewhere only the loader knows. RTLD_LAZY: nothing is resolved that
    // is not called, and nothing is.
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
