/*
 * Tests LinkFrameAssembler, which takes the bytes of link frames in pieces of any size, through
 * append() or readFrom() on a QIODevice, and queues each complete frame as a decoded LinkMessage
 * that takeMessage() hands out in arrival order. Frames come either from LinkMessage::toFrame() or
 * are written byte by byte with FrameBytes, so that bad lengths and bad contents can be built. A
 * length field outside the allowed range puts the assembler into a failed state that refuses all
 * further input until reset(). A frame of valid length whose contents do not decode is dropped
 * with a warning and counted, and the bytes after it are still read.
 */
#include "framebytes.h"
#include "linkframeassembler.h"
#include "linkmessage.h"
#include "linkwire.h"

#include <QBuffer>
#include <QRegularExpression>
#include <QTest>

#include <limits>
#include <memory>
#include <vector>

using TestSupport::FrameBytes;

namespace {

// Every sample carries data values, one entry record and a payload, so a decoded copy shows that
// all parts crossed the assembler; @p id tells the messages apart.
LinkMessage sample(LinkMessage::LinkMessageType type, int id, const QByteArray& payload = QByteArray())
{
    LinkMessage message;
    message.setMessageType(type);
    message.setResultCode(LinkMessage::OK);
    message.insertDataValue(QStringLiteral("ID"), id);
    message.insertDataValue(QStringLiteral("filePath"), QStringLiteral("/host/share/file %1").arg(id));
    message.addEntryDataRecord(QStringLiteral("entry"), {{QStringLiteral("size"), qint64(id)}});
    message.setPayLoad(payload);
    return message;
}

// Each message handed out goes into a unique_ptr, so it is deleted along with the vector; the loop
// ends at the first null, which means the queue is empty.
std::vector<std::unique_ptr<LinkMessage>> takeAll(LinkFrameAssembler& assembler)
{
    std::vector<std::unique_ptr<LinkMessage>> messages;
    while (LinkMessage* message = assembler.takeMessage())
        messages.emplace_back(message);
    return messages;
}

// A frame of a valid length whose contents do not decode.
QByteArray undecodable(const QByteArray& afterHeader)
{
    // frame() puts the length field in front of the given bytes, so the length is right while the
    // body does not decode.
    return FrameBytes().raw(afterHeader).frame();
}

// Used as a regular expression in QTest::ignoreMessage, so it only has to match the start of the
// warning text.
const char* const DropWarning = "Dropped a link frame of";

} // namespace

class TestLinkFrameAssembler : public QObject
{
    Q_OBJECT

private slots:
    void frameSplitAtAnyPoint_yieldsOneMessageOnlyWhenComplete();
    void frameByteByByte_yieldsOneMessage();
    void twoFramesInOneBuffer_yieldTwoInOrder();
    void surplusBytes_startTheNextFrame();
    void deviceFeed_readsEveryFrameAvailable();
    void frameLengthOutOfRange_failsAndAllocatesNothing_data();
    void frameLengthOutOfRange_failsAndAllocatesNothing();
    void frameLengthAtLimits_accepted_data();
    void frameLengthAtLimits_accepted();
    void undecodableFrame_droppedAndNextFrameDelivered_data();
    void undecodableFrame_droppedAndNextFrameDelivered();
    void reset_forgetsPartialFrameAndError();
};

// Every cut from 1 to size - 1 is tried: the first piece must give no message and stay buffered
// whole, and the second must give one message and leave nothing buffered or allocated.
void TestLinkFrameAssembler::frameSplitAtAnyPoint_yieldsOneMessageOnlyWhenComplete()
{
    const LinkMessage message = sample(LinkMessage::FileWrite, 7, QByteArray("payload bytes"));
    const QByteArray frame = message.toFrame();
    for (int split = 1; split < frame.size(); ++split) {
        LinkFrameAssembler assembler;
        QVERIFY(assembler.append(frame.left(split)));
        QVERIFY2(!assembler.hasMessage(), qPrintable(QString::number(split)));
        QCOMPARE(assembler.bufferedBytes(), qint64(split));
        QVERIFY(assembler.append(frame.mid(split)));
        auto messages = takeAll(assembler);
        QCOMPARE(int(messages.size()), 1);
        QCOMPARE(messages[0]->getData(), message.getData());
        QCOMPARE(messages[0]->getEntryData(), message.getEntryData());
        QCOMPARE(messages[0]->getPayLoad(), message.getPayLoad());
        QCOMPARE(assembler.bufferedBytes(), 0);
        QCOMPARE(assembler.allocatedBytes(), 0);
    }
}

// Checking hasMessage() before each single byte shows that the message appears only with the last
// byte.
void TestLinkFrameAssembler::frameByteByByte_yieldsOneMessage()
{
    const LinkMessage message = sample(LinkMessage::FileRead, 1, QByteArray(300, 'x'));
    const QByteArray frame = message.toFrame();
    LinkFrameAssembler assembler;
    for (int i = 0; i < frame.size(); ++i) {
        QVERIFY(!assembler.hasMessage());
        QVERIFY(assembler.append(frame.constData() + i, 1));
    }
    QCOMPARE(assembler.pendingMessages(), 1);
    std::unique_ptr<LinkMessage> decoded(assembler.takeMessage());
    QCOMPARE(decoded->getPayLoad(), QByteArray(300, 'x'));
}

void TestLinkFrameAssembler::twoFramesInOneBuffer_yieldTwoInOrder()
{
    LinkFrameAssembler assembler;
    QVERIFY(assembler.append(sample(LinkMessage::FileOpen, 1).toFrame() + sample(LinkMessage::FileClose, 2).toFrame()));
    auto messages = takeAll(assembler);
    QCOMPARE(int(messages.size()), 2);
    QCOMPARE(messages[0]->getMessageType(), LinkMessage::FileOpen);
    QCOMPARE(messages[1]->getMessageType(), LinkMessage::FileClose);
    QCOMPARE(assembler.bufferedBytes(), 0);
}

void TestLinkFrameAssembler::surplusBytes_startTheNextFrame()
{
    const QByteArray first = sample(LinkMessage::FileRead, 1, "one").toFrame();
    const QByteArray second = sample(LinkMessage::FileRead, 2, "two").toFrame();
    const QByteArray third = sample(LinkMessage::FileRead, 3, "three").toFrame();
    const QByteArray all = first + second + third;
    // Cut inside the length of the second frame, then inside the payload of the third.
    const int cut1 = first.size() + 5;
    // cut1 leaves 5 of the 8 bytes of the second frame's length field buffered; cut2 leaves 22
    // bytes of the third frame, that is 8 for the length, 4 each for type, result and payload
    // count, and 2 bytes of "three".
    const int cut2 = first.size() + second.size() + 22;

    LinkFrameAssembler assembler;
    QVERIFY(assembler.append(all.left(cut1)));
    QCOMPARE(assembler.pendingMessages(), 1);
    QCOMPARE(assembler.bufferedBytes(), 5);
    QVERIFY(assembler.append(all.mid(cut1, cut2 - cut1)));
    QCOMPARE(assembler.pendingMessages(), 2);
    QCOMPARE(assembler.bufferedBytes(), 22);
    QVERIFY(assembler.append(all.mid(cut2)));
    auto messages = takeAll(assembler);
    QCOMPARE(int(messages.size()), 3);
    QCOMPARE(messages[0]->getPayLoad(), QByteArray("one"));
    QCOMPARE(messages[1]->getPayLoad(), QByteArray("two"));
    QCOMPARE(messages[2]->getPayLoad(), QByteArray("three"));
}

void TestLinkFrameAssembler::deviceFeed_readsEveryFrameAvailable()
{
    // A 512 KiB payload followed by a second frame, so readFrom() has to keep reading until the
    // device is at its end and not stop after one frame.
    QByteArray payload(512 * 1024, Qt::Uninitialized);
    for (int i = 0; i < payload.size(); ++i)
        payload[i] = char(i * 7);
    QByteArray bytes = sample(LinkMessage::FileRead, 1, payload).toFrame() + sample(LinkMessage::Ping, 2).toFrame();
    QBuffer device(&bytes);
    QVERIFY(device.open(QIODevice::ReadOnly));
    LinkFrameAssembler assembler;
    QVERIFY(assembler.readFrom(&device));
    QVERIFY(device.atEnd());
    auto messages = takeAll(assembler);
    QCOMPARE(int(messages.size()), 2);
    QCOMPARE(messages[0]->getPayLoad(), payload);
    QCOMPARE(messages[1]->getMessageType(), LinkMessage::Ping);
}

// Each row lies outside [MinFrameSize, MaxFrameSize]: zero, one below, negative, one above and the
// largest qint64.
void TestLinkFrameAssembler::frameLengthOutOfRange_failsAndAllocatesNothing_data()
{
    QTest::addColumn<qint64>("length");
    QTest::newRow("zero") << qint64(0);
    QTest::newRow("below minimum") << LinkWire::MinFrameSize - 1;
    QTest::newRow("negative") << qint64(-1);
    QTest::newRow("one above maximum") << LinkWire::MaxFrameSize + 1;
    QTest::newRow("largest qint64") << std::numeric_limits<qint64>::max();
}

void TestLinkFrameAssembler::frameLengthOutOfRange_failsAndAllocatesNothing()
{
    QFETCH(qint64, length);
    LinkFrameAssembler assembler;
    // A good frame first: messages already complete stay available.
    QVERIFY(assembler.append(sample(LinkMessage::Ping, 1).toFrame()));
    // The body announces a very large payload count; allocatedBytes() staying 0 shows that the
    // length is refused before any buffer is sized from that count.
    const QByteArray bad = FrameBytes()
                               .i32(LinkMessage::FileWrite)
                               .i32(0)
                               .u32(0x7FFFFFFF)
                               .raw(QByteArray(64, 'z'))
                               .frameWithLength(length);
    QVERIFY(!assembler.append(bad));
    QVERIFY(assembler.hasFailed());
    // The error text names the refused length, e.g. "-1" for the negative row.
    QVERIFY(assembler.errorString().contains(QString::number(length)));
    QCOMPARE(assembler.allocatedBytes(), 0);
    QCOMPARE(assembler.bufferedBytes(), 0);
    QCOMPARE(assembler.pendingMessages(), 1);
    // Nothing more is accepted, not even a good frame.
    QVERIFY(!assembler.append(sample(LinkMessage::Ping, 2).toFrame()));
    QCOMPARE(assembler.pendingMessages(), 1);
}

void TestLinkFrameAssembler::frameLengthAtLimits_accepted_data()
{
    QTest::addColumn<qint64>("length");
    QTest::newRow("minimum") << LinkWire::MinFrameSize;
    QTest::newRow("maximum") << LinkWire::MaxFrameSize;
}

void TestLinkFrameAssembler::frameLengthAtLimits_accepted()
{
    QFETCH(qint64, length);
    // The payload fills everything above the minimum, so the minimum row has an empty payload and
    // the maximum row the largest payload that is allowed.
    const qint64 payloadSize = length - LinkWire::MinFrameSize;
    const QByteArray start
        = FrameBytes().i32(LinkMessage::FileWrite).i32(0).u32(quint32(payloadSize)).frameWithLength(length);
    LinkFrameAssembler assembler;
    QVERIFY(assembler.append(start));
    QVERIFY(!assembler.hasFailed());
    // The payload is held in one array of exactly the announced size.
    QVERIFY(assembler.allocatedBytes() <= payloadSize + 64);
    QByteArray rest(int(payloadSize), 'p');
    // After the payload come an empty data count, an empty entry count and a null error string,
    // which complete the frame.
    rest += FrameBytes().u32(0).u32(0).string(QString()).bytes();
    QVERIFY(assembler.append(rest));
    std::unique_ptr<LinkMessage> message(assembler.takeMessage());
    QVERIFY(message);
    QCOMPARE(message->getPayLoad().size(), int(payloadSize));
}

void TestLinkFrameAssembler::undecodableFrame_droppedAndNextFrameDelivered_data()
{
    QTest::addColumn<QByteArray>("frame");
    // Data count 0, entry count 0 and an empty error string: a body ends correctly after this.
    const QByteArray emptyTail = FrameBytes().u32(0).u32(0).string(QString()).bytes();
    // Each row breaks the body in one way: two extra bytes after a complete body, a payload count
    // of 13 with only 12 bytes, an entry count of 5 with no records, a QRect value, and a string
    // that announces 40 bytes but has 4.
    QTest::newRow("bytes left over") << undecodable(
        FrameBytes().i32(2).i32(0).byteArray("p").raw(emptyTail).raw("xy").bytes());
    QTest::newRow("payload count beyond frame")
        << undecodable(FrameBytes().i32(2).i32(0).u32(13).raw(QByteArray(12, '\0')).raw(emptyTail).bytes());
    QTest::newRow("entry count beyond bytes")
        << undecodable(FrameBytes().i32(2).i32(0).u32(0).u32(0).u32(5).string(QString()).bytes());
    QTest::newRow("unsupported value type") << undecodable(FrameBytes()
                                                               .i32(2)
                                                               .i32(0)
                                                               .u32(0)
                                                               .u32(1)
                                                               .string("k")
                                                               .variantHeader(QMetaType::QRect)
                                                               .raw(QByteArray(16, '\0'))
                                                               .u32(0)
                                                               .string(QString())
                                                               .bytes());
    QTest::newRow("truncated string") << undecodable(
        FrameBytes().i32(2).i32(0).u32(0).u32(0).u32(0).u32(40).raw("abcd").bytes());
}

void TestLinkFrameAssembler::undecodableFrame_droppedAndNextFrameDelivered()
{
    QFETCH(QByteArray, frame);
    // QTest also fails the case if this warning is not emitted.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QString::fromLatin1(DropWarning)));
    LinkFrameAssembler assembler;
    const QByteArray good = sample(LinkMessage::FileInfo, 9).toFrame();
    // Fed in two pieces so that the drop happens with the next frame half there.
    const QByteArray bytes = frame + good;
    // The first piece ends 3 bytes into the good frame, so the drop happens while part of the next
    // frame is already buffered.
    QVERIFY(assembler.append(bytes.left(frame.size() + 3)));
    QVERIFY(assembler.append(bytes.mid(frame.size() + 3)));
    QCOMPARE(assembler.droppedFrames(), 1);
    auto messages = takeAll(assembler);
    QCOMPARE(int(messages.size()), 1);
    QCOMPARE(messages[0]->getData().value(QStringLiteral("ID")).toInt(), 9);
}

// A 500-byte cut of a frame whose payload is 1000 bytes: allocatedBytes() of at least 1000 shows
// that the payload buffer is sized once its count is read, and reset() must free it.
void TestLinkFrameAssembler::reset_forgetsPartialFrameAndError()
{
    LinkFrameAssembler assembler;
    QVERIFY(assembler.append(sample(LinkMessage::FileRead, 1, QByteArray(1000, 'a')).toFrame().left(500)));
    QVERIFY(assembler.allocatedBytes() >= 1000);
    assembler.reset();
    QCOMPARE(assembler.bufferedBytes(), 0);
    QCOMPARE(assembler.allocatedBytes(), 0);
    // A length of 8 is refused, so the assembler fails; the second reset() must clear that state
    // and the error text, so that a good frame is accepted again.
    QVERIFY(!assembler.append(FrameBytes().frameWithLength(8)));
    assembler.reset();
    QVERIFY(!assembler.hasFailed());
    QVERIFY(assembler.errorString().isEmpty());
    QVERIFY(assembler.append(sample(LinkMessage::Ping, 2).toFrame()));
    QCOMPARE(assembler.pendingMessages(), 1);
}

QTEST_GUILESS_MAIN(TestLinkFrameAssembler)
#include "tst_linkframeassembler.moc"
