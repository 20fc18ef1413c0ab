#pragma once

#include <QString>

/**
 * What the service says about the TLS library at start-up, found out
 * without initialising it.
 *
 * Qt's network module loads OpenSSL's libssl on first use and initialises
 * it there and then (QSslSocket::supportsSsl()); that costs a few MiB of a
 * service that may stay idle all day. These answers come without that:
 * whether the library Qt will load is there, and the version of the
 * libcrypto the program runs with, which is the one libssl runs with too.
 */
class TlsLibrary
{
public:
    /**
     * True when libssl of the major version Qt was built against (or, for
     * OpenSSL 1.1, "libssl.so.1.1") is there to be loaded: beside the
     * libcrypto the program runs with, or else where the loader finds it
     * (it is then loaded to see, never initialised).
     */
    static bool isLoadable();
    /**
     * The version text of the OpenSSL library found at run time, as
     * QSslSocket::sslLibraryVersionString() gives it ("OpenSSL 3.0.19 27 Jan
     * 2026"), or empty when the TLS library cannot be loaded.
     */
    static QString runtimeVersionString();
    /** The file name isLoadable() tries, such as "libssl.so.3". */
    static QString libraryFileName();
};
