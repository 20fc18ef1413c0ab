/*
 * Generates the device's RSA key and a certificate signing request for it with OpenSSL's EVP
 * interface, passing PEM text through memory BIOs. Key generation makes the key, writes it as
 * AES-256-CBC encrypted traditional PEM, and can save it with owner-only permissions. The request
 * path reads that encrypted PEM from a file or from bytes, loads the legacy provider first when
 * its DEK-Info names an old cipher, and signs a request with SHA-256 whose subject is only a CN.
 * The only process-wide state is the pair of providers that enableLegacyCiphers loads once.
 */
#include "sslhelper.h"

#include <QDebug>
#include <QFile>
#include <QSaveFile>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

struct BioFree
{
    void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree
{
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree
{
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BnFree
{
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct ReqFree
{
    void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct NameFree
{
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};

using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// BIO_get_mem_data points data at the BIO's own buffer, so the bytes are copied before the BIO is
// freed; an empty BIO gives an empty array, which callers treat as failure.
QByteArray bioBytes(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, int(size)) : QByteArray();
}

// Public exponent RSA_F4 (65537); if any setup step fails, the result is null and the caller
// reports the failure.
PkeyPtr generateRsa(int bits)
{
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    std::unique_ptr<BIGNUM, BnFree> exponent(BN_new());
    if (!ctx || !exponent || BN_set_word(exponent.get(), RSA_F4) != 1)
        return nullptr;
    if (EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0
        || EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) <= 0)
        return nullptr;
    EVP_PKEY* key = nullptr;
    // The key is only allocated when generation succeeds, so a failure here has nothing to free.
    if (EVP_PKEY_generate(ctx.get(), &key) <= 0)
        return nullptr;
    return PkeyPtr(key);
}

PkeyPtr readKey(const QByteArray& pem, const char* passPhrase)
{
    BioPtr bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    if (!bio)
        return nullptr;
    // An empty pass phrase must not make OpenSSL prompt on the terminal.
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr,
                                            const_cast<char*>(passPhrase ? passPhrase : ""));
    return PkeyPtr(key);
}

} // namespace

SslHelper::SslHelper(QObject* parent)
    : QObject(parent)
{
    // Cipher, digest and error-string tables are initialised once, when the helper is built,
    // before any key or request work.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                        nullptr);
}

bool SslHelper::enableLegacyCiphers()
{
    static std::once_flag once;
    static bool loaded = false;
    static OSSL_PROVIDER* legacy = nullptr;
    static OSSL_PROVIDER* standard = nullptr;
    // call_once makes the load happen at most once per process; a failed load is cached as false
    // and is not retried.
    std::call_once(once, [] {
        // Loading "legacy" alone would hide the default provider's ciphers.
        legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        standard = OSSL_PROVIDER_load(nullptr, "default");
        loaded = legacy && standard;
        // Clearing the queue keeps a failed load from showing up as the error of a later,
        // unrelated OpenSSL call.
        if (!loaded)
            ERR_clear_error();
        // Handed back at exit, so that the providers are released like
        // everything else OpenSSL holds.
        std::atexit([] {
            if (legacy)
                OSSL_PROVIDER_unload(legacy);
            if (standard)
                OSSL_PROVIDER_unload(standard);
        });
    });
    return loaded;
}

bool SslHelper::needsLegacyCipher(const QByteArray& pem)
{
    const int info = pem.indexOf("DEK-Info:");
    if (info < 0)
        return false;
    // Example: "DEK-Info: des-cbc,1A2B…" gives "DES-CBC,1A2B…", which matches the "DES-CBC"
    // prefix; "DES-EDE3-CBC" matches no prefix and stays on the default provider. With no newline
    // after the header, the negative length makes mid() take the rest of the text.
    const QByteArray cipher = pem.mid(info + 9, pem.indexOf('\n', info) - info - 9).trimmed().toUpper();
    // Ciphers that OpenSSL 3 moved out of its default provider.
    static const char* const legacy[] = {"DES-CBC", "DESX", "BF-", "CAST", "IDEA", "RC2", "RC4", "SEED"};
    for (const char* prefix : legacy) {
        if (cipher.startsWith(prefix))
            return true;
    }
    return false;
}

bool SslHelper::genPrivateKeyToBytes(int bits, const char* passPhrase, QByteArray& out)
{
    // Cleared first, so every failure path leaves out empty.
    out.clear();
    PkeyPtr key = generateRsa(bits);
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!key || !bio)
        return false;
    // A null pass phrase is treated as the empty one.
    const QByteArray pass(passPhrase ? passPhrase : "");
    const int written = PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), EVP_aes_256_cbc(),
                                                             reinterpret_cast<const unsigned char*>(pass.constData()),
                                                             pass.size(), nullptr, nullptr);
    if (written != 1) {
        ERR_clear_error();
        return false;
    }
    out = bioBytes(bio.get());
    return !out.isEmpty();
}

bool SslHelper::genPrivateKeyToFile(int bits, QString path, const char* passPhrase)
{
    QByteArray pem;
    if (!genPrivateKeyToBytes(bits, passPhrase, pem)) {
        qCritical() << "Unable to generate private key!";
        return false;
    }
    // Written to a new file first: a half-written key must never replace a whole one.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(pem) != pem.size() || !file.commit()) {
        qCritical() << "Unable to save private key to file!" << path;
        return false;
    }
    return true;
}

QByteArray SslHelper::genCSRToBytes(bool& ok, QString keyPath, const char* passPhrase, QString commonName)
{
    // Set first, so an unreadable key file returns an empty request with ok false.
    ok = false;
    QFile file(keyPath);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return genCSRFromKey(ok, file.readAll(), passPhrase, commonName);
}

QByteArray SslHelper::genCSRFromKey(bool& ok, const QByteArray& pem, const char* passPhrase, const QString& commonName)
{
    ok = false;
    // The provider must be loaded before the key is read, or a DES-encrypted key would not
    // decrypt; its result is not checked, so a missing provider shows up as readKey failing.
    if (needsLegacyCipher(pem))
        enableLegacyCiphers();
    PkeyPtr key = readKey(pem, passPhrase);
    if (!key) {
        ERR_clear_error();
        return QByteArray();
    }

    std::unique_ptr<X509_REQ, ReqFree> request(X509_REQ_new());
    std::unique_ptr<X509_NAME, NameFree> subject(X509_NAME_new());
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!request || !subject || !bio)
        return QByteArray();
    const QByteArray cn = commonName.toUtf8();
    // Version 0 is the encoding of a version 1 request. The steps run in order, and the first one
    // that fails ends the chain with an empty result.
    if (X509_REQ_set_version(request.get(), 0) != 1
        || X509_NAME_add_entry_by_txt(subject.get(), "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(cn.constData()), cn.size(), -1, 0)
               != 1
        || X509_REQ_set_subject_name(request.get(), subject.get()) != 1
        || X509_REQ_set_pubkey(request.get(), key.get()) != 1
        || X509_REQ_sign(request.get(), key.get(), EVP_sha256()) <= 0
        || PEM_write_bio_X509_REQ(bio.get(), request.get()) != 1) {
        ERR_clear_error();
        return QByteArray();
    }
    QByteArray csr = bioBytes(bio.get());
    // ok is true only when PEM text was produced.
    ok = !csr.isEmpty();
    return csr;
}
