#include "sslhelper.h"

#include <QFile>
#include <QSslKey>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include <sys/stat.h>

namespace {

struct BioFree
{
    void operator()(BIO* b) const { BIO_free(b); }
};
struct KeyFree
{
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ReqFree
{
    void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

KeyPtr readKey(const QByteArray& pem, const char* pass)
{
    BioPtr bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(pass)));
}

quint64 publicExponent(EVP_PKEY* key)
{
    BIGNUM* e = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1)
        return 0;
    const quint64 value = BN_get_word(e);
    BN_free(e);
    return value;
}

// What an older node wrote: the same key form, encrypted with DES-CBC.
QByteArray desEncrypted(EVP_PKEY* key, const QByteArray& pass)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_PrivateKey_traditional(bio.get(), key, EVP_des_cbc(),
                                             reinterpret_cast<const unsigned char*>(pass.constData()), pass.size(),
                                             nullptr, nullptr)
        != 1)
        return QByteArray();
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, int(size));
}

int unixMode(const QString& path)
{
    struct stat status
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

} // namespace

class TestSslHelper : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void generatedKey_isRsa2048WithExponent65537InAes256TraditionalPem();
    void generatedKey_opensOnlyWithItsPassPhrase();
    void keyFile_isPrivateToItsOwner();
    void keyFile_unwritablePath_fails();
    void csr_carriesCommonNameAndKeyAndValidSignature_data();
    void csr_carriesCommonNameAndKeyAndValidSignature();
    void csr_wrongPassPhraseOrMissingKey_failsEmpty();
    void desKey_fromOlderNode_loadsAfterLegacyCiphers();
    void needsLegacyCipher_data();
    void needsLegacyCipher();

private:
    QTemporaryDir m_dir;
    QByteArray m_pem;
    QString m_keyPath;
};

void TestSslHelper::initTestCase()
{
    QVERIFY(m_dir.isValid());
    SslHelper helper;
    QVERIFY(helper.genPrivateKeyToBytes(2048, "device-key", m_pem));
    m_keyPath = m_dir.filePath(QStringLiteral("user.key"));
    QFile file(m_keyPath);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(m_pem);
}

void TestSslHelper::generatedKey_isRsa2048WithExponent65537InAes256TraditionalPem()
{
    QVERIFY(m_pem.startsWith("-----BEGIN RSA PRIVATE KEY-----"));
    QVERIFY(m_pem.contains("Proc-Type: 4,ENCRYPTED"));
    QVERIFY(m_pem.contains("DEK-Info: AES-256-CBC,"));
    KeyPtr key = readKey(m_pem, "device-key");
    QVERIFY(key);
    QCOMPARE(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
    QCOMPARE(EVP_PKEY_get_bits(key.get()), 2048);
    QCOMPARE(publicExponent(key.get()), quint64(65537));
}

void TestSslHelper::generatedKey_opensOnlyWithItsPassPhrase()
{
    QVERIFY(!QSslKey(m_pem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, "device-key").isNull());
    QVERIFY(QSslKey(m_pem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, "other-key").isNull());
}

void TestSslHelper::keyFile_isPrivateToItsOwner()
{
    SslHelper helper;
    const QString path = m_dir.filePath(QStringLiteral("written.key"));
    QVERIFY(helper.genPrivateKeyToFile(1024, path, "pass"));
    QCOMPARE(unixMode(path), 0600);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(readKey(file.readAll(), "pass"));
}

void TestSslHelper::keyFile_unwritablePath_fails()
{
    SslHelper helper;
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^Unable to save private key to file!")));
    QVERIFY(!helper.genPrivateKeyToFile(1024, m_dir.filePath(QStringLiteral("no/such/folder/user.key")), "pass"));
}

void TestSslHelper::csr_carriesCommonNameAndKeyAndValidSignature_data()
{
    QTest::addColumn<QString>("commonName");
    QTest::newRow("plain") << QStringLiteral("alice");
    QTest::newRow("utf-8") << QStringLiteral("J\u00f6rg \u00d8stergaard");
    QTest::newRow("device id") << QStringLiteral("Ab3dE9xYz0");
}

void TestSslHelper::csr_carriesCommonNameAndKeyAndValidSignature()
{
    QFETCH(QString, commonName);
    SslHelper helper;
    bool ok = false;
    const QByteArray csr = helper.genCSRToBytes(ok, m_keyPath, "device-key", commonName);
    QVERIFY(ok);
    QVERIFY(csr.startsWith("-----BEGIN CERTIFICATE REQUEST-----"));

    BioPtr bio(BIO_new_mem_buf(csr.constData(), csr.size()));
    std::unique_ptr<X509_REQ, ReqFree> request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    QVERIFY(request);
    QCOMPARE(X509_REQ_get_version(request.get()), 0L);
    EVP_PKEY* publicKey = X509_REQ_get0_pubkey(request.get());
    QVERIFY(publicKey);
    QCOMPARE(X509_REQ_verify(request.get(), publicKey), 1);
    KeyPtr key = readKey(m_pem, "device-key");
    QCOMPARE(EVP_PKEY_eq(publicKey, key.get()), 1);

    X509_NAME* subject = X509_REQ_get_subject_name(request.get());
    QCOMPARE(X509_NAME_entry_count(subject), 1);
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    QVERIFY(index >= 0);
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    const QString name = QString::fromUtf8(reinterpret_cast<const char*>(utf8), length);
    OPENSSL_free(utf8);
    QCOMPARE(name, commonName);
    QCOMPARE(X509_REQ_get_signature_nid(request.get()), NID_sha256WithRSAEncryption);
}

void TestSslHelper::csr_wrongPassPhraseOrMissingKey_failsEmpty()
{
    SslHelper helper;
    bool ok = true;
    QVERIFY(helper.genCSRToBytes(ok, m_keyPath, "wrong", QStringLiteral("alice")).isEmpty());
    QVERIFY(!ok);
    ok = true;
    QVERIFY(
        helper.genCSRToBytes(ok, m_dir.filePath(QStringLiteral("missing.key")), "device-key", QStringLiteral("alice"))
            .isEmpty());
    QVERIFY(!ok);
}

void TestSslHelper::desKey_fromOlderNode_loadsAfterLegacyCiphers()
{
    // Writing DES needs the legacy provider as much as reading does.
    QVERIFY(SslHelper::enableLegacyCiphers());
    KeyPtr key = readKey(m_pem, "device-key");
    const QByteArray des = desEncrypted(key.get(), "old-device-key");
    QVERIFY(des.contains("DEK-Info: DES-CBC,"));
    QVERIFY(SslHelper::needsLegacyCipher(des));
    const QString path = m_dir.filePath(QStringLiteral("old.key"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(des);
    file.close();

    SslHelper helper;
    bool ok = false;
    const QByteArray csr = helper.genCSRToBytes(ok, path, "old-device-key", QStringLiteral("alice"));
    QVERIFY(ok);
    QVERIFY(!csr.isEmpty());
    QVERIFY(!QSslKey(des, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, "old-device-key").isNull());
}

void TestSslHelper::needsLegacyCipher_data()
{
    QTest::addColumn<QByteArray>("pem");
    QTest::addColumn<bool>("legacy");
    const QByteArray head = "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: ";
    QTest::newRow("des-cbc") << head + "DES-CBC,0011223344556677\n\nAAAA\n" << true;
    QTest::newRow("aes-256-cbc") << head + "AES-256-CBC,00112233445566778899AABBCCDDEEFF\n\nAAAA\n" << false;
    QTest::newRow("triple des") << head + "DES-EDE3-CBC,0011223344556677\n\nAAAA\n" << false;
    QTest::newRow("blowfish") << head + "BF-CBC,0011223344556677\n\nAAAA\n" << true;
    QTest::newRow("unencrypted") << QByteArray("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n") << false;
}

void TestSslHelper::needsLegacyCipher()
{
    QFETCH(QByteArray, pem);
    QFETCH(bool, legacy);
    QCOMPARE(SslHelper::needsLegacyCipher(pem), legacy);
}

QTEST_GUILESS_MAIN(TestSslHelper)
#include "tst_sslhelper.moc"
