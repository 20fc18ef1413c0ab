/*
 * Checks SimpleCrypt against an independent model of its binary form: version byte 3, a flags byte
 * (0x01 compressed, 0x02 checksum, 0x04 hash), then a block that starts with a random byte,
 * continues with the integrity field and the data, and is chained byte by byte with the key. The
 * local helpers rebuild that form by hand, and setFixedRandomByteForTesting pins the random byte
 * so exact ciphertexts can be compared; cleanup unpins it after every test. Other tests run each
 * compression and protection mode there and back, and feed broken, short or hand-built inputs to
 * see which error lastError reports.
 */
#include "simplecrypt.h"

#include <QCryptographicHash>
#include <QtEndian>
#include <QtTest>

namespace {

// Written out here instead of calling qChecksum, so that the cipher's choice
// of CRC is checked too: CRC-16 as in ISO 3309 (reflected 0x1021, start and
// final value 0xFFFF).
quint16 crc16Iso3309(const QByteArray& data)
{
    // The register starts at 0xFFFF and each byte is folded into its low end.
    quint16 crc = 0xffff;
    for (char c : data) {
        crc ^= static_cast<quint8>(c);
        // Reflected form: bits are taken lowest first, so the loop shifts right and XORs with
        // 0x8408, which is 0x1021 bit-reversed.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<quint16>((crc >> 1) ^ 0x8408) : static_cast<quint16>(crc >> 1);
    }
    // Final XOR with 0xFFFF, so "123456789" ends at 0x906e, as checked below.
    return static_cast<quint16>(crc ^ 0xffff);
}

QByteArray chain(const QByteArray& block, quint64 key)
{
    // Each output byte is the input byte XOR the key byte for its position XOR the previous output
    // byte, so a change at one position alters every byte after it.
    QByteArray out(block.size(), '\0');
    // The chain starts from zero, so the first byte is only block[0] XOR the key's low byte.
    quint8 last = 0;
    for (int i = 0; i < block.size(); ++i) {
        // Key bytes are used lowest first and repeat every eight positions: for kKey, position 0
        // uses 0xEF, position 1 uses 0xCD, and position 8 uses 0xEF again.
        const quint8 keyByte = static_cast<quint8>(key >> (8 * (i % 8)));
        last = static_cast<quint8>(static_cast<quint8>(block.at(i)) ^ keyByte ^ last);
        out[i] = static_cast<char>(last);
    }
    return out;
}

// Binary form assembled from its parts, for inputs the cipher itself would never make.
QByteArray handMade(char version, char flags, const QByteArray& blockAfterRandomByte, quint64 key)
{
    // Decryption treats the first block byte as the random byte; 0x11 is written there and does
    // not appear in the output, as the checksum-precedence test shows.
    return QByteArray(1, version) + QByteArray(1, flags) + chain(QByteArray(1, '\x11') + blockAfterRandomByte, key);
}

QByteArray bigEndian16(quint16 value)
{
    QByteArray out(2, '\0');
    // The CRC field is stored high byte first.
    qToBigEndian(value, out.data());
    return out;
}

// Every byte differs, so using the wrong key byte at any position would change the worked
// ciphertext.
const quint64 kKey = Q_UINT64_C(0x0123456789ABCDEF);

} // namespace

class TestSimpleCrypt : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void stringToHash_matchesKnownValues_data();
    void stringToHash_matchesKnownValues();

    void handCrc_matchesKnownCheckValue();
    void fixedRandomByte_givesCipherTextComputedByHand();

    void roundTrip_restoresPlainTextInEveryMode_data();
    void roundTrip_restoresPlainTextInEveryMode();
    void compressionAuto_compressesOnlyWhenShorter_data();
    void compressionAuto_compressesOnlyWhenShorter();

    void sameText_givesDifferentCipherTexts();
    void wrongKey_failsIntegrityWithEmptyResult();
    void wrongKeyWithHash_failsIntegrityWithEmptyResult();
    void badVersion_givesUnknownVersionAndWarning();
    void noKey_failsBothWaysWithWarning();
    void shortInput_givesEmptyAndKeepsLastError();
    void truncatedIntegrityField_failsIntegrity_data();
    void truncatedIntegrityField_failsIntegrity();
    void bothIntegrityFlags_checksumTakesPrecedence();
    void compressedWithoutIntegrity_hugeLengthPrefixIsRejected();
    void keyZero_isAValidKey();
    void rand_comesFromAGenerator();
};

void TestSimpleCrypt::cleanup()
{
    // -1 unpins the random byte, so later tests get random bytes again; the setting is static and
    // shared by every SimpleCrypt object.
    SimpleCrypt::setFixedRandomByteForTesting(-1);
}

void TestSimpleCrypt::stringToHash_matchesKnownValues_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("abc") << QStringLiteral("abc") << Q_INT64_C(5086657333815357634);
    QTest::newRow("empty") << QString() << Q_INT64_C(4439851323553804410);
}

void TestSimpleCrypt::stringToHash_matchesKnownValues()
{
    QFETCH(QString, text);
    QFETCH(qint64, expected);
    QCOMPARE(SimpleCrypt::stringToHash(text), expected);
    QCOMPARE(SimpleCrypt::stringToHash(QString(text)), expected);
}

void TestSimpleCrypt::handCrc_matchesKnownCheckValue()
{
    // The published check value of this CRC; anchors the helper above.
    QCOMPARE(crc16Iso3309("123456789"), quint16(0x906e));
}

void TestSimpleCrypt::fixedRandomByte_givesCipherTextComputedByHand()
{
    // Pins the random byte so the output is fully determined.
    SimpleCrypt::setFixedRandomByteForTesting(0x5a);
    SimpleCrypt crypt(kKey);
    const QByteArray cypher = crypt.encryptToByteArray(QByteArray("abc"));

    // The block before chaining holds the random byte, the big-endian CRC of the data and then the
    // data; default settings give flags 0x02 and no compression for a text this short.
    const QByteArray block = QByteArray(1, '\x5a') + bigEndian16(crc16Iso3309("abc")) + QByteArray("abc");
    const QByteArray expected = QByteArray("\x03\x02", 2) + chain(block, kKey);
    // First chained byte: 0x5a XOR 0xEF (kKey's low byte) XOR 0 = 0xB5, the third byte of the hex
    // below.
    QCOMPARE(cypher.toHex(), expected.toHex());
    // Worked out on paper as well, so the helpers above can't share a mistake with the cipher.
    QCOMPARE(cypher.toHex(), QByteArray("0302b5e6688085a3"));
    // The string form is the Base64 of those same eight bytes.
    QCOMPARE(crypt.encryptToString(QStringLiteral("abc")), QStringLiteral("AwK15miAhaM="));
    QCOMPARE(crypt.lastError(), SimpleCrypt::ErrorNoError);
}

void TestSimpleCrypt::roundTrip_restoresPlainTextInEveryMode_data()
{
    QTest::addColumn<int>("compression");
    QTest::addColumn<int>("protection");
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<int>("expectedFlags");

    const QByteArray shortText("abc");
    // Long, repetitive text that deflate shrinks, so auto mode compresses it.
    const QByteArray longText = QByteArray("the same words again and again ").repeated(40);
    // Digests chained together: bytes of every value that deflate can't shrink.
    QByteArray binary;
    // Sixteen 20-byte SHA-1 digests give exactly 320 bytes.
    for (QByteArray digest("seed"); binary.size() < 320;) {
        digest = QCryptographicHash::hash(digest, QCryptographicHash::Sha1);
        binary.append(digest);
    }

    const struct
    {
        const char* name;
        int mode;
    } compressions[] = {{"auto", SimpleCrypt::CompressionAuto},
                        {"always", SimpleCrypt::CompressionAlways},
                        {"never", SimpleCrypt::CompressionNever}};
    const struct
    {
        const char* name;
        int mode;
        int flag;
    } protections[] = {{"none", SimpleCrypt::ProtectionNone, 0},
                       {"checksum", SimpleCrypt::ProtectionChecksum, 0x02},
                       {"hash", SimpleCrypt::ProtectionHash, 0x04}};
    const struct
    {
        const char* name;
        QByteArray bytes;
        bool shrinks;
    } plains[] = {{"short", shortText, false},
                  {"long", longText, true},
                  {"binary", binary, false},
                  {"empty", QByteArray(), false}};

    // 3 compressions × 3 protections × 4 plain texts give 36 rows.
    for (const auto& c : compressions) {
        for (const auto& p : protections) {
            for (const auto& plain : plains) {
                // Expected flags are the compression bit when mode is always, or auto with a text
                // that shrinks, plus the protection flag: auto/checksum/long gives 0x03 and
                // never/hash/binary gives 0x04.
                const bool compressed = c.mode == SimpleCrypt::CompressionAlways
                                     || (c.mode == SimpleCrypt::CompressionAuto && plain.shrinks);
                QTest::addRow("%s/%s/%s", c.name, p.name, plain.name)
                    << c.mode << p.mode << plain.bytes << ((compressed ? 0x01 : 0) | p.flag);
            }
        }
    }
}

void TestSimpleCrypt::roundTrip_restoresPlainTextInEveryMode()
{
    QFETCH(int, compression);
    QFETCH(int, protection);
    QFETCH(QByteArray, plain);
    QFETCH(int, expectedFlags);

    SimpleCrypt crypt(kKey);
    crypt.setCompressionMode(static_cast<SimpleCrypt::CompressionMode>(compression));
    crypt.setIntegrityProtectionMode(static_cast<SimpleCrypt::IntegrityProtectionMode>(protection));

    const QByteArray cypher = crypt.encryptToByteArray(plain);
    QCOMPARE(crypt.lastError(), SimpleCrypt::ErrorNoError);
    // Even an empty plain text yields version, flags and random byte.
    QVERIFY(cypher.size() >= 3);
    QCOMPARE(int(cypher.at(0)), 3);
    QCOMPARE(int(cypher.at(1)), expectedFlags);
    // Longer plain text must not show up verbatim; three bytes or fewer could match by chance.
    if (plain.size() > 3)
        QVERIFY(!cypher.contains(plain));

    // A fresh object with the same key reads the text, so nothing the reader needs lives only in
    // the writer.
    SimpleCrypt reader(kKey);
    QCOMPARE(reader.decryptToByteArray(cypher), plain);
    QCOMPARE(reader.lastError(), SimpleCrypt::ErrorNoError);

    const QString text = crypt.encryptToString(plain);
    // Decoding from Base64 and encoding again gives the same string, so the text form is canonical
    // Base64.
    QCOMPARE(text, QString::fromLatin1(QByteArray::fromBase64(text.toLatin1()).toBase64()));
    // decryptToByteArray also accepts the text form.
    QCOMPARE(reader.decryptToByteArray(text), plain);
}

void TestSimpleCrypt::compressionAuto_compressesOnlyWhenShorter_data()
{
    QTest::addColumn<QString>("plain");
    QTest::addColumn<int>("expectedFlags");
    // An unconfigured object uses checksum protection (0x02) and compresses only when that helps:
    // 3 bytes stay plain, while 900 repetitive characters compress (0x03).
    QTest::newRow("abc") << QStringLiteral("abc") << 0x02;
    QTest::newRow("long repetitive") << QStringLiteral("abcabcabc").repeated(100) << 0x03;
}

void TestSimpleCrypt::compressionAuto_compressesOnlyWhenShorter()
{
    QFETCH(QString, plain);
    QFETCH(int, expectedFlags);
    SimpleCrypt crypt(kKey);
    const QByteArray cypher = crypt.encryptToByteArray(plain);
    QCOMPARE(int(cypher.at(1)), expectedFlags);
    QCOMPARE(crypt.decryptToString(cypher), plain);
}

void TestSimpleCrypt::sameText_givesDifferentCipherTexts()
{
    SimpleCrypt crypt(kKey);
    const QString plain = QStringLiteral("storage:Grüße.txt");
    QSet<QString> seen;
    for (int i = 0; i < 16; ++i) {
        const QString cypher = crypt.encryptToString(plain);
        QCOMPARE(crypt.decryptToString(cypher), plain);
        seen.insert(cypher);
    }
    // Sixteen equal random first bytes would happen once in 256^15 runs.
    QVERIFY(seen.size() > 1);
}

void TestSimpleCrypt::wrongKey_failsIntegrityWithEmptyResult()
{
    SimpleCrypt writer(kKey);
    const QString cypher = writer.encryptToString(QStringLiteral("storage:file.txt"));
    // kKey + 1 differs only in the lowest key byte, yet the checksum still catches it.
    SimpleCrypt reader(kKey + 1);
    QVERIFY(reader.decryptToByteArray(cypher).isEmpty());
    QCOMPARE(reader.lastError(), SimpleCrypt::ErrorIntegrityFailed);
    // The string form fails the same way.
    QVERIFY(reader.decryptToString(cypher).isEmpty());
}

void TestSimpleCrypt::wrongKeyWithHash_failsIntegrityWithEmptyResult()
{
    SimpleCrypt writer(kKey);
    writer.setIntegrityProtectionMode(SimpleCrypt::ProtectionHash);
    const QByteArray cypher = writer.encryptToByteArray(QByteArray("storage:file.txt"));
    // ~kKey flips every key bit, and the hash field no longer matches.
    SimpleCrypt reader(~kKey);
    QVERIFY(reader.decryptToByteArray(cypher).isEmpty());
    QCOMPARE(reader.lastError(), SimpleCrypt::ErrorIntegrityFailed);
}

void TestSimpleCrypt::badVersion_givesUnknownVersionAndWarning()
{
    SimpleCrypt crypt(kKey);
    QByteArray cypher = crypt.encryptToByteArray(QByteArray("abc"));
    // Only the version byte changes; flags and block stay as the cipher wrote them.
    cypher[0] = 2;
    QTest::ignoreMessage(QtWarningMsg, "Invalid version or not a cyphertext.");
    QVERIFY(crypt.decryptToByteArray(cypher).isEmpty());
    QCOMPARE(crypt.lastError(), SimpleCrypt::ErrorUnknownVersion);

    // The text form says the same when its first decoded byte is wrong.
    QTest::ignoreMessage(QtWarningMsg, "Invalid version or not a cyphertext.");
    QVERIFY(crypt.decryptToString(QString::fromLatin1(cypher.toBase64())).isEmpty());
    QCOMPARE(crypt.lastError(), SimpleCrypt::ErrorUnknownVersion);
}

void TestSimpleCrypt::noKey_failsBothWaysWithWarning()
{
    SimpleCrypt crypt;
    // A default-constructed object has no key, and both directions refuse with ErrorNoKeySet and a
    // warning.
    QVERIFY(!crypt.hasKey());
    QTest::ignoreMessage(QtWarningMsg, "No key set.");
    QVERIFY(crypt.encryptToString(QStringLiteral("abc")).isEmpty());
    QCOMPARE(crypt.lastError(), SimpleCrypt::ErrorNoKeySet);

    SimpleCrypt keyed(kKey);
    const QByteArray cypher = keyed.encryptToByteArray(QByteArray("abc"));
    QTest::ignoreMessage(QtWarningMsg, "No key set.");
    QVERIFY(crypt.decryptToByteArray(cypher).isEmpty());
    QCOMPARE(crypt.lastError(), SimpleCrypt::ErrorNoKeySet);

    // Setting the key afterwards lets the same object read the text.
    crypt.setKey(kKey);
    QCOMPARE(crypt.decryptToByteArray(cypher), QByteArray("abc"));
}

void TestSimpleCrypt::shortInput_givesEmptyAndKeepsLastError()
{
    SimpleCrypt crypt(kKey);
    QByteArray bad = crypt.encryptToByteArray(QByteArray("abc"));
    // Puts lastError into a known error state first, so the short inputs below can show they leave
    // it untouched.
    bad[0] = 9;
    QTest::ignoreMessage(QtWarningMsg, "Invalid version or not a cyphertext.");
    crypt.decryptToByteArray(bad);
    QCOMPARE(crypt.lastError(), SimpleCrypt::ErrorUnknownVersion);

    // Two bytes, version and flags with no block, give an empty result without touching lastError,
    // and so does an empty input.
    QVERIFY(crypt.decryptToByteArray(QByteArray("\x03\x02", 2)).isEmpty());
    QCOMPARE(crypt.lastError(), SimpleCrypt::ErrorUnknownVersion);
    QVERIFY(crypt.decryptToByteArray(QByteArray()).isEmpty());
    QCOMPARE(crypt.lastError(), SimpleCrypt::ErrorUnknownVersion);
}

void TestSimpleCrypt::truncatedIntegrityField_failsIntegrity_data()
{
    QTest::addColumn<int>("flags");
    QTest::addColumn<QByteArray>("afterRandomByte");
    // The checksum needs two bytes after the random byte, so one or none must fail integrity; the
    // hash row shows that 19 bytes are too few for the hash field.
    QTest::newRow("checksum, one byte left") << 0x02 << QByteArray("\x7f", 1);
    QTest::newRow("checksum, nothing left") << 0x02 << QByteArray();
    QTest::newRow("hash, 19 bytes left") << 0x04 << QByteArray(19, 'x');
}

void TestSimpleCrypt::truncatedIntegrityField_failsIntegrity()
{
    QFETCH(int, flags);
    QFETCH(QByteArray, afterRandomByte);
    SimpleCrypt crypt(kKey);
    QVERIFY(crypt.decryptToByteArray(handMade(3, static_cast<char>(flags), afterRandomByte, kKey)).isEmpty());
    QCOMPARE(crypt.lastError(), SimpleCrypt::ErrorIntegrityFailed);
}

void TestSimpleCrypt::bothIntegrityFlags_checksumTakesPrecedence()
{
    // With flags 0x06 both integrity bits are set, but only a CRC follows the random byte.
    const QByteArray data("payload");
    SimpleCrypt crypt(kKey);
    // Only a checksum follows the random byte; were the hash read, this would fail.
    const QByteArray cypher = handMade(3, 0x06, bigEndian16(crc16Iso3309(data)) + data, kKey);
    QCOMPARE(crypt.decryptToByteArray(cypher), data);
    QCOMPARE(crypt.lastError(), SimpleCrypt::ErrorNoError);
}

void TestSimpleCrypt::compressedWithoutIntegrity_hugeLengthPrefixIsRejected()
{
    // What a wrong key makes of a compressed text without integrity field:
    // a length prefix of 4 GiB in front of a few bytes.
    const QByteArray data = QByteArray("\xff\xff\xff\xf0", 4) + QByteArray(12, '\x42');
    SimpleCrypt crypt(kKey);
    // With flag 0x01 alone, the block holds only the random byte and the compressed data;
    // decryption refuses the oversized length prefix with ErrorIntegrityFailed instead of
    // returning data.
    QVERIFY(crypt.decryptToByteArray(handMade(3, 0x01, data, kKey)).isEmpty());
    QCOMPARE(crypt.lastError(), SimpleCrypt::ErrorIntegrityFailed);

    // A real compressed text without integrity field still reads back.
    crypt.setIntegrityProtectionMode(SimpleCrypt::ProtectionNone);
    crypt.setCompressionMode(SimpleCrypt::CompressionAlways);
    // 100000 equal bytes compress far below their size, so the real length prefix is large but
    // matches the data.
    const QByteArray plain = QByteArray(100000, 'z');
    QCOMPARE(crypt.decryptToByteArray(crypt.encryptToByteArray(plain)), plain);
}

void TestSimpleCrypt::keyZero_isAValidKey()
{
    SimpleCrypt::setFixedRandomByteForTesting(0);
    // Key 0 still counts as set: hasKey is true.
    SimpleCrypt crypt(0);
    QVERIFY(crypt.hasKey());
    const QByteArray cypher = crypt.encryptToByteArray(QByteArray("abc"));
    QCOMPARE(crypt.lastError(), SimpleCrypt::ErrorNoError);
    // With key 0 and random byte 0 the chain alone scrambles the block.
    const QByteArray block = QByteArray(1, '\0') + bigEndian16(crc16Iso3309("abc")) + QByteArray("abc");
    // Only the block after version and flags is compared; with every key byte zero, each output
    // byte is the block byte XOR the previous output.
    QCOMPARE(cypher.mid(2).toHex(), chain(block, 0).toHex());
    QCOMPARE(crypt.decryptToByteArray(cypher), QByteArray("abc"));
}

void TestSimpleCrypt::rand_comesFromAGenerator()
{
    QSet<quint32> values;
    // Eight calls must not all return the same value.
    for (int i = 0; i < 8; ++i)
        values.insert(SimpleCrypt::rand());
    QVERIFY(values.size() > 1);
}

QTEST_GUILESS_MAIN(TestSimpleCrypt)
#include "tst_simplecrypt.moc"
