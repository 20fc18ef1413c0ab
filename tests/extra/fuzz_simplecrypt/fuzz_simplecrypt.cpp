// Feeds arbitrary bytes to the cipher's decoder, and checks that whatever it
// enciphers in any mode comes back unchanged.
//
// Input: one byte of modes, eight bytes of key, then the cipher text (or
// plain text for the round trip).

#include "simplecrypt.h"

#include <QByteArray>
#include <QtEndian>

#include <cstdint>
#include <cstdlib>

namespace {

void quietMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (qInstallMessageHandler(quietMessages), true);
    Q_UNUSED(quiet)
    if (size < 9)
        return 0;
    const quint8 modes = data[0];
    const quint64 key = qFromLittleEndian<quint64>(data + 1);
    const QByteArray rest(reinterpret_cast<const char*>(data + 9), static_cast<int>(size - 9));

    SimpleCrypt crypt(key);
    crypt.setCompressionMode(static_cast<SimpleCrypt::CompressionMode>(modes % 3));
    crypt.setIntegrityProtectionMode(static_cast<SimpleCrypt::IntegrityProtectionMode>((modes / 3) % 3));

    // Any input is either refused or read; nothing else may happen.
    const QByteArray decoded = crypt.decryptToByteArray(rest);
    if (!decoded.isEmpty() && crypt.lastError() != SimpleCrypt::ErrorNoError)
        abort();
    crypt.decryptToString(QString::fromLatin1(rest));

    const QByteArray cypher = crypt.encryptToByteArray(rest);
    SimpleCrypt reader(key);
    if (reader.decryptToByteArray(cypher) != rest || reader.lastError() != SimpleCrypt::ErrorNoError)
        abort();
    return 0;
}
