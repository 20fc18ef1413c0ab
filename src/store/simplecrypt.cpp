/*
 * Encrypts and decrypts byte strings with a 64-bit key by XORing each byte with a key byte and
 * with the previous cipher byte. encrypt() lays out a version byte and a flags byte in clear text,
 * followed by the enciphered block: one random byte, an optional checksum or SHA-1 field, and the
 * data, which may be compressed. decryptToByteArray() reverses these steps and records the outcome
 * in m_lastError. The QString overloads go through UTF-8 and Base64. randomByte() draws from the
 * system generator unless a process-wide fixed byte has been set for tests.
 */
#include "simplecrypt.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QRandomGenerator>
#include <QtEndian>

#include <atomic>

namespace {

// Sent as the first byte of every cipher text; decryptToByteArray() rejects any other value with
// ErrorUnknownVersion.
constexpr char kVersion = 3;
// Bits of the clear flags byte; decryption checks the checksum bit before the hash bit and applies
// the compressed bit last.
constexpr char kFlagCompressed = 0x01;
constexpr char kFlagChecksum = 0x02;
constexpr char kFlagHash = 0x04;
constexpr int kChecksumSize = 2;
constexpr int kHashSize = 20;
constexpr qint64 kMaxDeflateRatio = 1032;

// -1 means no fixed byte; otherwise a value from 0 to 255 that randomByte() returns to every
// caller in the process.
std::atomic<int> s_fixedRandomByte{-1};

quint16 checksumOf(const QByteArray& data)
{
    // CRC-16 per ISO 3309, computed over the data after compression.
    return qChecksum(data.constData(), static_cast<uint>(data.size()), Qt::ChecksumIso3309);
}

} // namespace

SimpleCrypt::SimpleCrypt() = default;

SimpleCrypt::SimpleCrypt(quint64 key)
{
    setKey(key);
}

void SimpleCrypt::setKey(quint64 key)
{
    m_key = key;
    // Key byte i holds bits 8i to 8i+7, so key 0x0102 gives the parts 02, 01, 00, 00, 00, 00, 00,
    // 00.
    m_keyParts.resize(8);
    for (int i = 0; i < 8; ++i)
        m_keyParts[i] = static_cast<char>((m_key >> (8 * i)) & 0xff);
}

QByteArray SimpleCrypt::encipher(const QByteArray& block) const
{
    QByteArray out(block);
    char last = 0;
    for (int i = 0; i < out.size(); ++i) {
        // Changing the random byte at position 0 by some delta XORs every later output byte by
        // that same delta, so every byte of the token changes.
        out[i] = static_cast<char>(out.at(i) ^ m_keyParts.at(i % 8) ^ last);
        last = out.at(i);
    }
    return out;
}

QByteArray SimpleCrypt::decipher(const QByteArray& block) const
{
    QByteArray out(block);
    char last = 0;
    for (int i = 0; i < out.size(); ++i) {
        // The cipher byte is saved before it is overwritten because the chain runs on cipher
        // bytes, not plain bytes.
        const char current = out.at(i);
        out[i] = static_cast<char>(current ^ m_keyParts.at(i % 8) ^ last);
        last = current;
    }
    return out;
}

QByteArray SimpleCrypt::encryptToByteArray(const QByteArray& plain)
{
    return encrypt(plain, static_cast<char>(randomByte()));
}

QByteArray SimpleCrypt::encrypt(const QByteArray& plain, char randomByte)
{
    // m_keyParts stays empty until setKey() is called.
    if (m_keyParts.isEmpty()) {
        qWarning() << "No key set.";
        m_lastError = ErrorNoKeySet;
        return QByteArray();
    }

    QByteArray data = plain;
    char flags = 0;
    if (m_compressionMode == CompressionAlways) {
        data = qCompress(data, 9);
        flags |= kFlagCompressed;
    } else if (m_compressionMode == CompressionAuto) {
        const QByteArray compressed = qCompress(data, 9);
        // Auto keeps the compressed form only when it is strictly shorter; a short text such as
        // "id:name" grows under qCompress, which adds a 4-byte length prefix and a zlib header, so
        // it stays uncompressed.
        if (compressed.size() < data.size()) {
            data = compressed;
            flags |= kFlagCompressed;
        }
    }

    QByteArray integrity;
    if (m_protectionMode == ProtectionChecksum) {
        flags |= kFlagChecksum;
        integrity.resize(kChecksumSize);
        qToBigEndian<quint16>(checksumOf(data), integrity.data());
    } else if (m_protectionMode == ProtectionHash) {
        flags |= kFlagHash;
        integrity = QCryptographicHash::hash(data, QCryptographicHash::Sha1);
    }

    QByteArray block;
    block.reserve(1 + integrity.size() + data.size());
    // Block layout: random byte, then 0, 2 or 20 integrity bytes, then the data.
    block.append(randomByte).append(integrity).append(data);

    QByteArray result;
    result.reserve(2 + block.size());
    result.append(kVersion).append(flags).append(encipher(block));
    m_lastError = ErrorNoError;
    return result;
}

QByteArray SimpleCrypt::encryptToByteArray(const QString& plain)
{
    return encryptToByteArray(plain.toUtf8());
}

QString SimpleCrypt::encryptToString(const QString& plain)
{
    return encryptToString(plain.toUtf8());
}

QString SimpleCrypt::encryptToString(const QString& plain, quint8 randomByte)
{
    const QByteArray cypher = encrypt(plain.toUtf8(), static_cast<char>(randomByte));
    // Base64 output may end in "=" padding.
    return cypher.isEmpty() ? QString() : QString::fromLatin1(cypher.toBase64());
}

QString SimpleCrypt::encryptToString(const QByteArray& plain)
{
    const QByteArray cypher = encryptToByteArray(plain);
    if (cypher.isEmpty())
        return QString();
    return QString::fromLatin1(cypher.toBase64());
}

QByteArray SimpleCrypt::decryptToByteArray(const QByteArray& cypher)
{
    if (m_keyParts.isEmpty()) {
        qWarning() << "No key set.";
        m_lastError = ErrorNoKeySet;
        return QByteArray();
    }
    // Input shorter than 3 bytes returns empty without touching m_lastError, so the previous error
    // value stays.
    if (cypher.size() < 3)
        return QByteArray();
    if (cypher.at(0) != kVersion) {
        m_lastError = ErrorUnknownVersion;
        qWarning() << "Invalid version or not a cyphertext.";
        return QByteArray();
    }

    const char flags = cypher.at(1);
    // The first deciphered byte is the random byte that only scrambles the chain.
    QByteArray data = decipher(cypher.mid(2)).mid(1);

    if (flags & kFlagChecksum) {
        if (data.size() < kChecksumSize) {
            m_lastError = ErrorIntegrityFailed;
            return QByteArray();
        }
        // The big-endian checksum sits just before the data; it is stripped first so the CRC
        // covers only the data.
        const quint16 stored = qFromBigEndian<quint16>(data.constData());
        data.remove(0, kChecksumSize);
        if (checksumOf(data) != stored) {
            m_lastError = ErrorIntegrityFailed;
            return QByteArray();
        }
    } else if (flags & kFlagHash) {
        if (data.size() < kHashSize) {
            m_lastError = ErrorIntegrityFailed;
            return QByteArray();
        }
        const QByteArray stored = data.left(kHashSize);
        data.remove(0, kHashSize);
        if (QCryptographicHash::hash(data, QCryptographicHash::Sha1) != stored) {
            m_lastError = ErrorIntegrityFailed;
            return QByteArray();
        }
    }

    if (flags & kFlagCompressed) {
        // Without an integrity field a wrong key still reaches this point with
        // garbage; its length prefix could ask qUncompress for gigabytes. No
        // deflate stream expands by more than about 1032 times.
        if (data.size() < 4) {
            m_lastError = ErrorIntegrityFailed;
            return QByteArray();
        }
        // qCompress's 4-byte big-endian length prefix. For a 10-byte stream, any value above 10 ×
        // 1032 + 64 = 10384 is refused.
        const quint32 expected = qFromBigEndian<quint32>(data.constData());
        const qint64 streamSize = data.size() - 4;
        if (expected > streamSize * kMaxDeflateRatio + 64) {
            m_lastError = ErrorIntegrityFailed;
            return QByteArray();
        }
        data = qUncompress(data);
        // qUncompress returns empty on failure, so an empty result counts only when the prefix
        // promised 0 bytes.
        if (data.isEmpty() && expected != 0) {
            m_lastError = ErrorIntegrityFailed;
            return QByteArray();
        }
    }

    m_lastError = ErrorNoError;
    return data;
}

QByteArray SimpleCrypt::decryptToByteArray(const QString& cypher)
{
    return decryptToByteArray(QByteArray::fromBase64(cypher.toLatin1()));
}

QString SimpleCrypt::decryptToString(const QString& cypher)
{
    return QString::fromUtf8(decryptToByteArray(cypher));
}

QString SimpleCrypt::decryptToString(const QByteArray& cypher)
{
    return QString::fromUtf8(decryptToByteArray(cypher));
}

qint64 SimpleCrypt::stringToHash(const QString& text)
{
    // The MD5 digest is folded to 64 bits by XORing its two big-endian halves.
    const QByteArray digest = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5);
    const qint64 high = qFromBigEndian<qint64>(digest.constData());
    const qint64 low = qFromBigEndian<qint64>(digest.constData() + 8);
    return high ^ low;
}

quint32 SimpleCrypt::rand()
{
    return QRandomGenerator::system()->generate();
}

quint8 SimpleCrypt::randomByte()
{
    const int fixed = s_fixedRandomByte.load();
    return static_cast<quint8>(fixed >= 0 ? fixed : (rand() & 0xff));
}

void SimpleCrypt::init() {}

void SimpleCrypt::setFixedRandomByteForTesting(int byte)
{
    // Any negative value clears the fixed byte; other values keep only their low byte, so 300
    // becomes 44.
    s_fixedRandomByte.store(byte >= 0 ? (byte & 0xff) : -1);
}
