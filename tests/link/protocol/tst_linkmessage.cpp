/*
 * Tests LinkMessage, which holds a type and a result enumeration, a data hash, entry data made of
 * named records, a payload, an error text and a sender ID, and which turns itself into a link
 * frame with toFrame() and back again with fromFrame(). The first cases cover the enum names, the
 * toString() rendering, record editing, Clear() and copying. The encoding cases check that every
 * field survives a round trip, null or empty included, both directly and through
 * LinkFrameAssembler. Frames written by hand with FrameBytes must decode and be produced again
 * byte for byte. Malformed frames, including values nested deeper than LinkWire::MaxValueDepth,
 * must be refused while the message keeps its old contents.
 */
#include "framebytes.h"
#include "linkframeassembler.h"
#include "linkmessage.h"
#include "linkwire.h"

#include <QDateTime>
#include <QDebug>
#include <QMetaEnum>
#include <QRandomGenerator>
#include <QTest>
#include <QTimeZone>
#include <QUrl>

#include <memory>

using TestSupport::FrameBytes;
using EntryData = QHash<QString, QVariantHash>;
// Needed so that EntryData can be a QTest data column and be fetched with QFETCH.
Q_DECLARE_METATYPE(EntryData)

namespace {

QByteArray randomBytes(int size, quint32 seed)
{
    // A fixed seed gives the same bytes on every run; bounded(256) gives 0 to 255.
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(generator.bounded(256));
    return bytes;
}

// Nested lists @p depth containers deep, written by hand.
QByteArray nestedLists(int depth)
{
    // Each outer list holds exactly one element, the next list, and the innermost one is empty;
    // for example, depth 3 gives list(1)[list(1)[list(0)]].
    FrameBytes bytes;
    for (int i = 1; i < depth; ++i)
        bytes.variantHeader(QMetaType::QVariantList).u32(1);
    bytes.variantHeader(QMetaType::QVariantList).u32(0);
    return bytes.bytes();
}

// A frame whose data map holds one entry "key" with @p valueBytes as value.
QByteArray frameWithValue(const QByteArray& valueBytes)
{
    // The body is type, result, a null payload, a data count of 1, the key, the given value bytes,
    // an entry count of 0 and a null error string; frame() puts the length in front.
    return FrameBytes()
        .i32(LinkMessage::FileInfo)
        .i32(LinkMessage::OK)
        .byteArray(QByteArray())
        .u32(1)
        .string(QStringLiteral("key"))
        .raw(valueBytes)
        .u32(0)
        .string(QString())
        .frame();
}

} // namespace

class TestLinkMessage : public QObject
{
    Q_OBJECT

private slots:
    void typeNames_comeBackAsSpelled_data();
    void typeNames_comeBackAsSpelled();
    void resultNames_comeBackAsSpelled_data();
    void resultNames_comeBackAsSpelled();
    void enumerations_printByName();
    void unnamedValues_renderEmpty();

    void defaultMessage_rendersNullNotYethandledAndEmptyBody();
    void toString_rendersDataInIterationOrder();
    void insertEntryDataValue_unknownRecord_leavesEntryDataUnchanged();
    void insertEntryDataValue_afterAddingRecord_addsKey();
    void clear_keepsSenderIdAndMakesErrorEmptyNotNull();
    void copy_takesParentAndEveryField();

    void emptyMessage_encodesTo32BytesHolding32();
    void roundTrip_keepsEveryField_data();
    void roundTrip_keepsEveryField();
    void handWrittenFrame_decodesAndEncoderProducesSameBytes();
    void badFrame_refusedAndMessageUnchanged_data();
    void badFrame_refusedAndMessageUnchanged();
    void nesting_atLimitDecodes();
    void duplicateKeyOnWire_lastValueWinsWithoutMultiHash();
};

void TestLinkMessage::typeNames_comeBackAsSpelled_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("name");
    // The names are listed in enum order, and the loop below pairs them with the values from -1
    // upward.
    const char* names[] = {"Null",
                           "BadCertificate",
                           "SwitchPort",
                           "Ping",
                           "PingReply",
                           "ConnectDataSockets",
                           "MkDir",
                           "Remove",
                           "FileInfo",
                           "FileOpen",
                           "FileClose",
                           "FilePos",
                           "FileSeek",
                           "FileRead",
                           "FileWrite",
                           "AddShare",
                           "RemoveShare",
                           "FuseMounted",
                           "CollectionChanged",
                           "ManageStorage",
                           "UpdateShare",
                           "GetPublicLink",
                           "RemovePublicLink",
                           "Copy",
                           "Move",
                           "Rename"};
    // Starting at -1 makes Null -1, BadCertificate 0, and so on up to FileRead at 12, which
    // matches the hand-written frame further down.
    int value = -1;
    for (const char* name : names) {
        QTest::newRow(name) << value << QString::fromLatin1(name);
        ++value;
    }
}

void TestLinkMessage::typeNames_comeBackAsSpelled()
{
    QFETCH(int, value);
    QFETCH(QString, name);
    LinkMessage message;
    message.setMessageType(LinkMessage::LinkMessageType(value));
    QCOMPARE(message.messageTypeString(), name);
    // The enum is also known to the meta-object system, so QMetaEnum gives the same spelling.
    QCOMPARE(QString::fromLatin1(QMetaEnum::fromType<LinkMessage::LinkMessageType>().valueToKey(value)), name);
}

void TestLinkMessage::resultNames_comeBackAsSpelled_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("name");
    const char* names[] = {"NotYethandled", "OK",       "BadData", "CantHandle", "UnknownRequest",
                           "UnknownClient", "LinkError"};
    int value = -1;
    for (const char* name : names) {
        QTest::newRow(name) << value << QString::fromLatin1(name);
        ++value;
    }
}

void TestLinkMessage::resultNames_comeBackAsSpelled()
{
    QFETCH(int, value);
    QFETCH(QString, name);
    LinkMessage message;
    message.setResultCode(LinkMessage::LinkMessageResult(value));
    QCOMPARE(message.messageResultCodeString(), name);
}

void TestLinkMessage::enumerations_printByName()
{
    QString text;
    // QDebug prints the names of the enum values, not their numbers.
    QDebug(&text) << LinkMessage::NotYethandled << LinkMessage::RemovePublicLink;
    QVERIFY2(text.contains(QLatin1String("NotYethandled")), qPrintable(text));
    QVERIFY2(text.contains(QLatin1String("RemovePublicLink")), qPrintable(text));
}

void TestLinkMessage::unnamedValues_renderEmpty()
{
    LinkMessage message;
    // Neither 99 nor -7 has a name, so both strings are empty while toString() keeps its labels.
    message.setMessageType(LinkMessage::LinkMessageType(99));
    message.setResultCode(LinkMessage::LinkMessageResult(-7));
    QCOMPARE(message.messageTypeString(), QString());
    QCOMPARE(message.messageResultCodeString(), QString());
    QCOMPARE(message.toString(), QStringLiteral("Type: , Result: , Body: "));
}

void TestLinkMessage::defaultMessage_rendersNullNotYethandledAndEmptyBody()
{
    LinkMessage message;
    QCOMPARE(message.toString(), QStringLiteral("Type: Null, Result: NotYethandled, Body: "));
    // A default message has a null error text and a null sender ID, not empty ones; Clear()
    // behaves differently.
    QVERIFY(message.getErrorMsg().isNull());
    QVERIFY(message.getSenderID().isNull());
    QVERIFY(message.getPayLoad().isEmpty());
}

void TestLinkMessage::toString_rendersDataInIterationOrder()
{
    LinkMessage ping;
    ping.setMessageType(LinkMessage::PingReply);
    ping.setResultCode(LinkMessage::OK);
    ping.insertDataValue(QStringLiteral("ping"), 3);
    // A single entry renders as {key: value}.
    QCOMPARE(ping.toString(), QStringLiteral("Type: PingReply, Result: OK, Body: {ping: 3}"));

    LinkMessage message;
    message.insertDataValue(QStringLiteral("filePath"), QStringLiteral("/host/a b"));
    message.insertDataValue(QStringLiteral("maxReadSize"), 524288);
    message.insertDataValue(QStringLiteral("atEnd"), true);
    QStringList expected;
    // QHash order is not fixed, so the expected text is built by walking the same hash; entries
    // are joined by a bare comma, with no space.
    const QHash<QString, QVariant> data = message.getData();
    for (auto it = data.cbegin(); it != data.cend(); ++it)
        expected << QStringLiteral("{%1: %2}").arg(it.key(), it.value().toString());
    QCOMPARE(message.messageDataString(), expected.join(QLatin1Char(',')));
    QVERIFY(message.messageDataString().contains(QLatin1String("{filePath: /host/a b}")));
    QVERIFY(message.messageDataString().contains(QLatin1String("{atEnd: true}")));
    QVERIFY(!message.messageDataString().contains(QLatin1String(", ")));
}

void TestLinkMessage::insertEntryDataValue_unknownRecord_leavesEntryDataUnchanged()
{
    LinkMessage message;
    message.addEntryDataRecord(QStringLiteral("other"), {{QStringLiteral("size"), 1}});
    const auto before = message.getEntryData();
    // An unknown record name is ignored, and no record is created for it.
    message.insertEntryDataValue(QStringLiteral("missing"), QStringLiteral("size"), 5);
    QCOMPARE(message.getEntryData(), before);
    QVERIFY(!message.getEntryData().contains(QStringLiteral("missing")));
}

void TestLinkMessage::insertEntryDataValue_afterAddingRecord_addsKey()
{
    LinkMessage message;
    message.addEntryDataRecord(QStringLiteral("a.txt"), QVariantHash());
    message.insertEntryDataValue(QStringLiteral("a.txt"), QStringLiteral("size"), 5);
    // A second insert under the same key overwrites the value.
    message.insertEntryDataValue(QStringLiteral("a.txt"), QStringLiteral("size"), 6);
    QCOMPARE(message.getEntryData().value(QStringLiteral("a.txt")), (QVariantHash{{QStringLiteral("size"), 6}}));

    // Adding a record under a name that already exists replaces the whole record, so "size" is
    // gone.
    message.addEntryDataRecord(QStringLiteral("a.txt"), {{QStringLiteral("isDir"), true}});
    QCOMPARE(message.getEntryData().value(QStringLiteral("a.txt")), (QVariantHash{{QStringLiteral("isDir"), true}}));
}

void TestLinkMessage::clear_keepsSenderIdAndMakesErrorEmptyNotNull()
{
    LinkMessage message;
    message.setMessageType(LinkMessage::FileWrite);
    message.setResultCode(LinkMessage::CantHandle);
    message.insertDataValue(QStringLiteral("ID"), 4);
    message.addEntryDataRecord(QStringLiteral("x"), {{QStringLiteral("size"), 1}});
    message.setPayLoad("bytes");
    message.setSenderID(QStringLiteral("0123456789abcdef0123456789abcdef"));
    // Clear() resets everything except the sender ID and leaves the error text empty but not null.
    message.Clear();
    QCOMPARE(message.getMessageType(), LinkMessage::Null);
    QCOMPARE(message.getResultCode(), LinkMessage::NotYethandled);
    QVERIFY(message.getData().isEmpty());
    QVERIFY(message.getEntryData().isEmpty());
    QVERIFY(message.getPayLoad().isEmpty());
    QVERIFY(!message.getErrorMsg().isNull());
    QVERIFY(message.getErrorMsg().isEmpty());
    QCOMPARE(message.getSenderID(), QStringLiteral("0123456789abcdef0123456789abcdef"));
}

void TestLinkMessage::copy_takesParentAndEveryField()
{
    QObject parent;
    LinkMessage original(&parent);
    original.setMessageType(LinkMessage::Copy);
    original.setResultCode(LinkMessage::BadData);
    original.insertDataValue(QStringLiteral("destPath"), QStringLiteral("/h/x"));
    original.addEntryDataRecord(QStringLiteral("e"), {{QStringLiteral("k"), 1}});
    original.setErrorMsg(QStringLiteral("why"));
    original.setSenderID(QStringLiteral("peer"));
    original.setPayLoad("payload");

    // Both the copy constructor and the assignment must carry over the parent as well as every
    // field.
    const auto check = [&](const LinkMessage& copy) {
        QCOMPARE(copy.parent(), &parent);
        QCOMPARE(copy.getMessageType(), original.getMessageType());
        QCOMPARE(copy.getResultCode(), original.getResultCode());
        QCOMPARE(copy.getData(), original.getData());
        QCOMPARE(copy.getEntryData(), original.getEntryData());
        QCOMPARE(copy.getErrorMsg(), original.getErrorMsg());
        QCOMPARE(copy.getSenderID(), original.getSenderID());
        QCOMPARE(copy.getPayLoad(), original.getPayLoad());
    };
    {
        LinkMessage constructed(original);
        check(constructed);
    }
    {
        LinkMessage assigned;
        // This sender ID must be overwritten by the assignment.
        assigned.setSenderID(QStringLiteral("old"));
        assigned = original;
        check(assigned);
    }
}

void TestLinkMessage::emptyMessage_encodesTo32BytesHolding32()
{
    LinkMessage message;
    // An empty but not null error text; the default message below has a null one, and both must
    // encode to the same 32 bytes.
    message.setErrorMsg(QLatin1String(""));
    const QByteArray frame = message.toFrame();
    QCOMPARE(frame.size(), 32);
    // The first 8 bytes are the frame length in big-endian order: 0x20, which is 32, the size of
    // the whole frame.
    QCOMPARE(frame.left(8), QByteArray("\0\0\0\0\0\0\0\x20", 8));
    // Same size with null payload and null error text: both have a marker of their own.
    QCOMPARE(LinkMessage().toFrame().size(), 32);

    LinkMessage decoded;
    QVERIFY(decoded.fromFrame(frame));
    QVERIFY(decoded.getData().isEmpty());
    QVERIFY(decoded.getEntryData().isEmpty());
    QVERIFY(decoded.getPayLoad().isEmpty());
    QVERIFY(decoded.getErrorMsg().isEmpty());
}

void TestLinkMessage::roundTrip_keepsEveryField_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("result");
    QTest::addColumn<QVariantHash>("data");
    QTest::addColumn<EntryData>("entryData");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("error");

    const QDateTime utc(QDate(2024, 2, 29), QTime(23, 59, 58, 123), Qt::UTC);
    const QDateTime local(QDate(1999, 12, 31), QTime(12, 0), Qt::LocalTime);
    // 5 * 3600 + 1800 is an offset of 19800 seconds, which is +05:30.
    const QDateTime offset(QDate(2030, 1, 1), QTime(1, 2, 3), Qt::OffsetFromUTC, 5 * 3600 + 1800);
    // 5000000000 does not fit in 32 bits, so the record needs a qint64.
    const QVariantHash record{{QStringLiteral("size"), qint64(5000000000LL)},
                              {QStringLiteral("lastModDate"), utc},
                              {QStringLiteral("isDir"), false},
                              {QStringLiteral("mimeType"), QStringLiteral("text/plain")}};

    QTest::newRow("empty") << int(LinkMessage::Null) << int(LinkMessage::NotYethandled) << QVariantHash() << EntryData()
                           << QByteArray() << QString();
    QTest::newRow("string") << int(LinkMessage::FileOpen) << int(LinkMessage::OK)
                            << QVariantHash{{QStringLiteral("filePath"), QStringLiteral("/host/Ünïcode ✓/𝄞.txt")}}
                            << EntryData() << QByteArray() << QString();
    QTest::newRow("int") << int(LinkMessage::Ping) << int(LinkMessage::OK)
                         << QVariantHash{{QStringLiteral("ping"), -2147483647 - 1}} << EntryData() << QByteArray()
                         << QString();
    QTest::newRow("qint64") << int(LinkMessage::FileSeek) << int(LinkMessage::OK)
                            << QVariantHash{{QStringLiteral("pos"), qint64(Q_INT64_C(9007199254740993))}} << EntryData()
                            << QByteArray() << QString();
    QTest::newRow("bool") << int(LinkMessage::FileRead) << int(LinkMessage::OK)
                          << QVariantHash{{QStringLiteral("atEnd"), true}, {QStringLiteral("other"), false}}
                          << EntryData() << QByteArray() << QString();
    QTest::newRow("double") << int(LinkMessage::FileInfo) << int(LinkMessage::OK)
                            << QVariantHash{{QStringLiteral("ratio"), 0.1}, {QStringLiteral("big"), -1.5e300}}
                            << EntryData() << QByteArray() << QString();
    QTest::newRow("datetimes") << int(LinkMessage::FileInfo) << int(LinkMessage::OK)
                               << QVariantHash{{QStringLiteral("utc"), utc},
                                               {QStringLiteral("local"), local},
                                               {QStringLiteral("offset"), offset},
                                               {QStringLiteral("zone"),
                                                QDateTime(QDate(2024, 7, 1), QTime(8, 0), QTimeZone("Europe/Berlin"))},
                                               {QStringLiteral("invalid"), QDateTime()}}
                               << EntryData() << QByteArray() << QString();
    QTest::newRow("nested") << int(LinkMessage::UpdateShare) << int(LinkMessage::OK)
                            << QVariantHash{{QStringLiteral("shares"),
                                             QVariantList{QVariantHash{{QStringLiteral("name"), QStringLiteral("a")},
                                                                       {QStringLiteral("ids"), QVariantList{1, 2}}},
                                                          QVariantMap{{QStringLiteral("m"), QStringLiteral("v")}},
                                                          QStringList{QStringLiteral("x"), QString()}, QVariant(),
                                                          QVariantList()}}}
                            << EntryData() << QByteArray() << QString();
    QTest::newRow("other scalars") << int(LinkMessage::GetPublicLink) << int(LinkMessage::OK)
                                   << QVariantHash{{QStringLiteral("url"), QUrl(QStringLiteral("https://h/x?y=1"))},
                                                   {QStringLiteral("bytes"), QByteArray("\0\1", 2)},
                                                   {QStringLiteral("uint"), 4000000000u},
                                                   {QStringLiteral("ulonglong"), Q_UINT64_C(18000000000000000000)},
                                                   {QStringLiteral("date"), QDate(2001, 9, 9)},
                                                   {QStringLiteral("time"), QTime(1, 46, 40)}}
                                   << EntryData() << QByteArray() << QString();
    QTest::newRow("records") << int(LinkMessage::FileInfo) << int(LinkMessage::OK)
                             << QVariantHash{{QStringLiteral("isDir"), true}}
                             << EntryData{{QStringLiteral("a.txt"), record},
                                          {QStringLiteral("empty"), QVariantHash()},
                                          {QStringLiteral("ü"), {{QStringLiteral("k"), QVariantList{record}}}}}
                             << QByteArray() << QString();
    QTest::newRow("error") << int(LinkMessage::MkDir) << int(LinkMessage::CantHandle) << QVariantHash() << EntryData()
                           << QByteArray() << QStringLiteral("Path not found: ä/ö");
    // A type and a result that no enum value names are carried over as plain integers.
    QTest::newRow("unknown type and result")
        << 1000 << -99 << QVariantHash() << EntryData() << QByteArray() << QStringLiteral("x");
    QTest::newRow("payload 1 byte") << int(LinkMessage::FileWrite) << int(LinkMessage::NotYethandled)
                                    << QVariantHash{{QStringLiteral("ID"), 3}} << EntryData() << QByteArray("\0", 1)
                                    << QString();
    // QByteArray("") is empty but not null; the round trip must keep that apart from the null
    // payloads of the other rows.
    QTest::newRow("payload empty not null") << int(LinkMessage::FileRead) << int(LinkMessage::OK) << QVariantHash()
                                            << EntryData() << QByteArray("") << QString();
    QTest::newRow("payload 64 KiB") << int(LinkMessage::FileRead) << int(LinkMessage::OK)
                                    << QVariantHash{{QStringLiteral("atEnd"), false}} << EntryData()
                                    << randomBytes(65536, 1) << QString();
    QTest::newRow("payload 512 KiB") << int(LinkMessage::FileRead) << int(LinkMessage::OK)
                                     << QVariantHash{{QStringLiteral("atEnd"), true}} << EntryData()
                                     << randomBytes(512 * 1024, 2) << QString();
}

void TestLinkMessage::roundTrip_keepsEveryField()
{
    QFETCH(int, type);
    QFETCH(int, result);
    QFETCH(QVariantHash, data);
    QFETCH(EntryData, entryData);
    QFETCH(QByteArray, payload);
    QFETCH(QString, error);

    LinkMessage message;
    message.setMessageType(LinkMessage::LinkMessageType(type));
    message.setResultCode(LinkMessage::LinkMessageResult(result));
    message.setData(data);
    message.setEntryData(entryData);
    message.setPayLoad(payload);
    message.setErrorMsg(error);
    // Set here, yet the check expects it null after decoding: the sender ID is not part of the
    // frame.
    message.setSenderID(QStringLiteral("never sent"));

    const QByteArray frame = message.toFrame();
    // QDataStream reads big-endian by default, so the first 8 bytes give the length field, which
    // counts the whole frame, its own 8 bytes included.
    QDataStream lengthStream(frame);
    qint64 length = 0;
    lengthStream >> length;
    QCOMPARE(length, qint64(frame.size()));

    const auto check = [&](const LinkMessage& decoded) {
        QCOMPARE(int(decoded.getMessageType()), type);
        QCOMPARE(int(decoded.getResultCode()), result);
        QCOMPARE(decoded.getData(), data);
        QCOMPARE(decoded.getEntryData(), entryData);
        QCOMPARE(decoded.getPayLoad(), payload);
        // QByteArray and QString equality does not tell null from empty, so null-ness is compared
        // on its own.
        QCOMPARE(decoded.getPayLoad().isNull(), payload.isNull());
        QCOMPARE(decoded.getErrorMsg(), error);
        QCOMPARE(decoded.getErrorMsg().isNull(), error.isNull());
        QVERIFY(decoded.getSenderID().isNull());
    };

    LinkMessage decoded;
    QVERIFY(decoded.fromFrame(frame));
    check(decoded);

    // The same frame through the assembler must give the same fields and leave nothing buffered.
    LinkFrameAssembler assembler;
    QVERIFY(assembler.append(frame));
    std::unique_ptr<LinkMessage> assembled(assembler.takeMessage());
    QVERIFY(assembled);
    check(*assembled);
    QVERIFY(!assembler.hasMessage());
    QCOMPARE(assembler.bufferedBytes(), 0);
}

void TestLinkMessage::handWrittenFrame_decodesAndEncoderProducesSameBytes()
{
    // The payload includes zero, 0x01 and 0xff bytes.
    const QByteArray payload("\0\1\xffpay", 6);
    const QByteArray frame = FrameBytes()
                                 .i32(12) // FileRead
                                 .i32(0)  // OK
                                 .byteArray(payload)
                                 .u32(1)
                                 .string(QStringLiteral("atEnd"))
                                 .variantBool(true)
                                 .u32(1)
                                 .string(QStringLiteral("a.txt"))
                                 .u32(1)
                                 .string(QStringLiteral("size"))
                                 .variantLongLong(5)
                                 .string(QStringLiteral("Größe"))
                                 .frame();
    // 8 + 4 + 4 + (4 + 6) + 4 + (4 + 10) + (5 + 1) + 4 + (4 + 10) + 4 + (4 + 8) + (5 + 8) + (4 + 10)
    QCOMPARE(frame.size(), 111);

    LinkMessage decoded;
    QVERIFY(decoded.fromFrame(frame));
    QCOMPARE(decoded.getMessageType(), LinkMessage::FileRead);
    QCOMPARE(decoded.getResultCode(), LinkMessage::OK);
    QCOMPARE(decoded.getPayLoad(), payload);
    QCOMPARE(decoded.getData(), (QVariantHash{{QStringLiteral("atEnd"), true}}));
    // The value must decode as Bool, not be turned into another type.
    QCOMPARE(decoded.getData().value(QStringLiteral("atEnd")).userType(), int(QMetaType::Bool));
    const QVariant size = decoded.getEntryData().value(QStringLiteral("a.txt")).value(QStringLiteral("size"));
    // Written with variantLongLong, so it must come back as LongLong.
    QCOMPARE(size.userType(), int(QMetaType::LongLong));
    QCOMPARE(size.toLongLong(), 5);
    QCOMPARE(decoded.getErrorMsg(), QStringLiteral("Größe"));

    LinkMessage message;
    message.setMessageType(LinkMessage::FileRead);
    message.setResultCode(LinkMessage::OK);
    message.setPayLoad(payload);
    message.insertDataValue(QStringLiteral("atEnd"), true);
    message.addEntryDataRecord(QStringLiteral("a.txt"), {{QStringLiteral("size"), qint64(5)}});
    message.setErrorMsg(QStringLiteral("Größe"));
    // The encoder must produce exactly the hand-written bytes; comparing spaced hex makes a
    // failing diff easy to read.
    QCOMPARE(message.toFrame().toHex(' '), frame.toHex(' '));
}

void TestLinkMessage::badFrame_refusedAndMessageUnchanged_data()
{
    QTest::addColumn<QByteArray>("frame");

    // A frame that decodes; most rows below reuse its body good.mid(8), which skips its 8-byte
    // length field.
    const QByteArray good = frameWithValue(FrameBytes().variantInt(1).bytes());
    // The length field is one more and one less than the real size.
    QTest::newRow("length field larger than frame") << FrameBytes().raw(good.mid(8)).frameWithLength(good.size() + 1);
    QTest::newRow("length field smaller than frame") << FrameBytes().raw(good.mid(8)).frameWithLength(good.size() - 1);
    QTest::newRow("bytes left over inside frame") << FrameBytes().raw(good.mid(8)).raw("left").frame();
    // The last 2 bytes are cut off, so the final field is incomplete.
    QTest::newRow("truncated field") << FrameBytes().raw(good.mid(8, good.size() - 8 - 2)).frame();
    // Five 4-byte fields plus the 8-byte length give 28 bytes, below 32.
    QTest::newRow("shorter than 32 bytes") << FrameBytes().i32(0).i32(0).u32(0).u32(0).u32(0).frame();
    // A payload count of 1000 with only 12 bytes after it.
    QTest::newRow("payload count beyond frame")
        << FrameBytes().i32(1).i32(0).u32(1000).u32(0).u32(0).u32(0xFFFFFFFF).frame();
    // A string byte count of 3 cannot hold whole UTF-16 units, which take 2 bytes each.
    QTest::newRow("odd string byte count")
        << frameWithValue(FrameBytes().variantHeader(QMetaType::QString).u32(3).raw("abc").bytes());
    // Qt can stream an easing curve, but the protocol does not accept that type.
    QTest::newRow("type outside the protocol (easing curve)")
        << frameWithValue(FrameBytes().variantHeader(QMetaType::QEasingCurve).raw(QByteArray(32, '\0')).bytes());
    // A type given by name after QMetaType::User must be refused, even when the name is a type the
    // protocol accepts.
    QTest::newRow("user type by name") << frameWithValue(
        FrameBytes().variantHeader(QMetaType::User).byteArray("QVariantList").u32(0).bytes());
    // Counts of 0x7FFFFFFF with no elements after them.
    QTest::newRow("list count beyond bytes")
        << frameWithValue(FrameBytes().variantHeader(QMetaType::QVariantList).u32(0x7FFFFFFF).bytes());
    QTest::newRow("string list count beyond bytes")
        << frameWithValue(FrameBytes().variantHeader(QMetaType::QStringList).u32(0x7FFFFFFF).bytes());
    // 7 is not one of the Qt::TimeSpec values.
    QTest::newRow("date-time with unknown time spec")
        << frameWithValue(FrameBytes().variantHeader(QMetaType::QDateTime).i64(2460000).u32(1234).i8(7).bytes());
    // A zone ID that the system does not list is refused, here one written like a path.
    QTest::newRow("date-time in a zone the system does not list")
        << frameWithValue(FrameBytes()
                              .variantHeader(QMetaType::QDateTime)
                              .i64(2460000)
                              .u32(1234)
                              .i8(Qt::TimeZone)
                              .string(QStringLiteral("../../../../etc/hostname"))
                              .bytes());
    QTest::newRow("date-time in an unlisted zone after an offset marker")
        << frameWithValue(FrameBytes()
                              .variantHeader(QMetaType::QDateTime)
                              .i64(2460000)
                              .u32(1234)
                              .i8(Qt::TimeZone)
                              .string(QStringLiteral("OffsetFromUtc"))
                              .string(QStringLiteral("Nowhere/Atlantis"))
                              .raw(QByteArray(40, '\0'))
                              .bytes());
    // One level over MaxValueDepth must fail, and so must 100000 levels.
    QTest::newRow("nesting one level too deep") << frameWithValue(nestedLists(LinkWire::MaxValueDepth + 1));
    QTest::newRow("nesting 100000 levels") << frameWithValue(nestedLists(100000));
}

void TestLinkMessage::badFrame_refusedAndMessageUnchanged()
{
    QFETCH(QByteArray, frame);
    // The message is given contents first, so that a refused frame can be seen to leave them as
    // they were.
    LinkMessage message;
    message.setMessageType(LinkMessage::Rename);
    message.insertDataValue(QStringLiteral("kept"), 1);
    QVERIFY(!message.fromFrame(frame));
    QCOMPARE(message.getMessageType(), LinkMessage::Rename);
    QCOMPARE(message.getData(), (QVariantHash{{QStringLiteral("kept"), 1}}));
}

void TestLinkMessage::nesting_atLimitDecodes()
{
    LinkMessage message;
    QVERIFY(message.fromFrame(frameWithValue(nestedLists(LinkWire::MaxValueDepth))));
    QVariant value = message.getData().value(QStringLiteral("key"));
    int depth = 0;
    // Each level is counted by stepping into its first element; the empty innermost list gives a
    // null QVariant, which ends the loop.
    while (value.userType() == QMetaType::QVariantList) {
        ++depth;
        const QVariantList list = value.toList();
        value = list.isEmpty() ? QVariant() : list.first();
    }
    QCOMPARE(depth, LinkWire::MaxValueDepth);
}

void TestLinkMessage::duplicateKeyOnWire_lastValueWinsWithoutMultiHash()
{
    // Two data entries with the same key "k", holding 1 and then 2.
    const QByteArray frame = FrameBytes()
                                 .i32(LinkMessage::FileInfo)
                                 .i32(LinkMessage::OK)
                                 .byteArray(QByteArray())
                                 .u32(2)
                                 .string(QStringLiteral("k"))
                                 .variantInt(1)
                                 .string(QStringLiteral("k"))
                                 .variantInt(2)
                                 .u32(0)
                                 .string(QString())
                                 .frame();
    LinkMessage message;
    QVERIFY(message.fromFrame(frame));
    // The data ends with a single value for "k", the later one, and not two values as a QMultiHash
    // would keep.
    QCOMPARE(message.getData().size(), 1);
    QCOMPARE(message.getData().count(QStringLiteral("k")), 1);
    QCOMPARE(message.getData().value(QStringLiteral("k")), QVariant(2));
}

QTEST_GUILESS_MAIN(TestLinkMessage)
#include "tst_linkmessage.moc"
