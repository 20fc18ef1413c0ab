#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

/**
 * Small symmetric cipher with a 64-bit key, used for the tokens of public
 * links, plus the string hash that gives links their ids and the process's
 * source of random numbers.
 *
 * Binary form of a cipher text: one version byte (always 3), one flag byte
 * (0x01 compressed, 0x02 CRC-16 checksum, 0x04 SHA-1 hash) and the enciphered
 * block. The block is a random byte, the integrity field and the data, each
 * byte chained with the key byte (i mod 8) and the previous cipher byte.
 * The text form is the Base64 encoding of the binary form.
 *
 * Failures return an empty result and set lastError().
 */
class SimpleCrypt
{
public:
    enum CompressionMode {
        CompressionAuto = 0, ///< compress only when that makes the data shorter
        CompressionAlways = 1,
        CompressionNever = 2
    };

    enum IntegrityProtectionMode {
        ProtectionNone = 0,
        ProtectionChecksum = 1, ///< CRC-16 (ISO 3309) of the stored data
        ProtectionHash = 2      ///< SHA-1 digest of the stored data
    };

    enum Error { ErrorNoError = 0, ErrorNoKeySet = 1, ErrorUnknownVersion = 2, ErrorIntegrityFailed = 3 };

    /** A cipher without key: every operation fails with ErrorNoKeySet until setKey(). */
    SimpleCrypt();
    explicit SimpleCrypt(quint64 key);

    /** Sets the key; 0 is a valid key. */
    void setKey(quint64 key);
    bool hasKey() const { return !m_keyParts.isEmpty(); }

    void setCompressionMode(CompressionMode mode) { m_compressionMode = mode; }
    CompressionMode compressionMode() const { return static_cast<CompressionMode>(m_compressionMode); }
    void setIntegrityProtectionMode(IntegrityProtectionMode mode) { m_protectionMode = mode; }
    IntegrityProtectionMode integrityProtectionMode() const
    {
        return static_cast<IntegrityProtectionMode>(m_protectionMode);
    }
    /** Outcome of the last operation. */
    Error lastError() const { return static_cast<Error>(m_lastError); }

    /** Binary form of the cipher text of @p plain. */
    QByteArray encryptToByteArray(const QByteArray& plain);
    /** Binary form of the cipher text of the UTF-8 bytes of @p plain. */
    QByteArray encryptToByteArray(const QString& plain);
    /** Text form (Base64) of the cipher text of the UTF-8 bytes of @p plain. */
    QString encryptToString(const QString& plain);
    /** Text form (Base64) of the cipher text of @p plain. */
    QString encryptToString(const QByteArray& plain);
    /**
     * Text form of the cipher text of the UTF-8 bytes of @p plain, made with
     * @p randomByte in place of the random first byte. The random byte is
     * all that tells two cipher texts of the same plain text and key apart:
     * a caller that needs one no one else holds goes through all 256.
     */
    QString encryptToString(const QString& plain, quint8 randomByte);

    /** Plain bytes of a binary-form cipher text. */
    QByteArray decryptToByteArray(const QByteArray& cypher);
    /** Plain bytes of a text-form cipher text. */
    QByteArray decryptToByteArray(const QString& cypher);
    /** Plain bytes, read as UTF-8, of a text-form cipher text. */
    QString decryptToString(const QString& cypher);
    /** Plain bytes, read as UTF-8, of a binary-form cipher text. */
    QString decryptToString(const QByteArray& cypher);

    /**
     * 64-bit hash of a string: the MD5 digest of its UTF-8 bytes read as two
     * big-endian signed 64-bit numbers combined by exclusive or.
     */
    static qint64 stringToHash(const QString& text);
    /** A 32-bit number from the operating system's random generator. */
    static quint32 rand();
    /** A random byte as the cipher would start with: the fixed one while a test has set it. */
    static quint8 randomByte();
    /** Kept for callers that initialise the cipher once; nothing needs doing. */
    static void init();

    /**
     * Tests only: makes every following cipher text start with @p byte
     * instead of a random byte, so a test can compare it byte for byte.
     * A negative value restores the random byte.
     */
    static void setFixedRandomByteForTesting(int byte);

private:
    QByteArray encrypt(const QByteArray& plain, char randomByte);
    QByteArray encipher(const QByteArray& block) const;
    QByteArray decipher(const QByteArray& block) const;

    quint64 m_key = 0;
    QByteArray m_keyParts;
    int m_compressionMode = CompressionAuto;
    int m_protectionMode = ProtectionChecksum;
    int m_lastError = ErrorNoError;
};
