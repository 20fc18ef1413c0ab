#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

/**
 * Makes the device's private key and its certificate signing request with
 * OpenSSL's EVP interface. Holds no state.
 *
 * Keys are RSA with public exponent 65537, written in the traditional PEM
 * form ("BEGIN RSA PRIVATE KEY") and encrypted with AES-256-CBC under a pass
 * phrase. Keys that older nodes wrote with DES-CBC still load: reading one
 * loads OpenSSL's legacy provider (see enableLegacyCiphers()).
 */
class SslHelper : public QObject
{
    Q_OBJECT

public:
    explicit SslHelper(QObject* parent = nullptr);

    /**
     * Generates an RSA key of @p bits bits and writes it to @p out as an
     * encrypted traditional PEM key. False, leaving @p out empty, on failure.
     */
    bool genPrivateKeyToBytes(int bits, const char* passPhrase, QByteArray& out);
    /**
     * The same, then writes the bytes to @p path (created or truncated, mode
     * 0600). False with a critical log line when generation or writing fails.
     */
    bool genPrivateKeyToFile(int bits, QString path, const char* passPhrase);
    /**
     * A PEM certificate request (version 0, subject CN = @p commonName,
     * SHA-256) for the encrypted key in @p keyPath. @p ok tells whether every
     * step succeeded; on failure the result is empty.
     */
    QByteArray genCSRToBytes(bool& ok, QString keyPath, const char* passPhrase, QString commonName);
    /** The same for the encrypted PEM key @p pem itself. */
    QByteArray genCSRFromKey(bool& ok, const QByteArray& pem, const char* passPhrase, const QString& commonName);

    /**
     * Loads OpenSSL's legacy provider next to the default one, once per
     * process, so that keys encrypted with DES-CBC decrypt. True when both
     * providers are available.
     */
    static bool enableLegacyCiphers();
    /** Whether @p pem is an encrypted PEM key whose cipher only the legacy provider knows. */
    static bool needsLegacyCipher(const QByteArray& pem);
};
