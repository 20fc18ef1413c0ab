// IPC records on their own: wire format, frame classification, text forms
// and socket names. No sockets involved.

#include "ipcframe.h"
#include "ipcframecheck.h"
#include "ipcsocketname.h"
#include "servicerequest.h"
#include "serviceresponse.h"

#include <QDataStream>
#include <QRandomGenerator>
#include <QtTest>

#include <unistd.h>

// Exercises the framing helpers and the request and response records directly on byte arrays and
// streams, so each case runs without an event loop or any socket.
class TestIpcRecords : public QObject
{
    Q_OBJECT

private slots:
    void encode_writesBigEndianTypeLengthAndRawData();
    void encode_nullDataIsWrittenAsLengthZero();
    void streamOperators_roundTripRequestAndResponse();
    void readFromExhaustedStream_leavesRecordUnchanged();
    void readFrameWithInvalidLength_leavesRecordUnchangedAndFlagsStream();

    void inspect_classifiesBuffers_data();
    void inspect_classifiesBuffers();
    void take_removesExactlyOneFrame();
    void framing_isIndependentOfHowBytesAreCut();

    void dataText_stopsAtFirstZeroByte();

    void requestText_data();
    void requestText();
    void responseText_data();
    void responseText();

    void socketNames_followUidAndDirectory();
};

namespace {

// Builds only the 8-byte frame head: type, then length, each as a big-endian 32-bit value, with no
// data after it. Tests use it to write lengths that encode never produces, such as -1 or
// kMaxDataSize + 1, or a head whose data is still to come.
QByteArray head(qint32 type, qint32 length)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setByteOrder(QDataStream::BigEndian);
    stream << type << length;
    return bytes;
}

} // namespace

void TestIpcRecords::encode_writesBigEndianTypeLengthAndRawData()
{
    // The explicit size 4 keeps the zero byte inside the data. Expected layout: 01 02 03 04 for
    // the type, 00 00 00 04 for the length, then the four raw bytes, 12 bytes in all.
    const QByteArray frame = IpcFrame::encode(0x01020304, QByteArray("ab\0c", 4));
    QCOMPARE(frame, QByteArray("\x01\x02\x03\x04\x00\x00\x00\x04"
                               "ab\0c",
                               12));
}

// The expected bytes also show that ServiceRequest::Connect goes on the wire as type 5.
void TestIpcRecords::encode_nullDataIsWrittenAsLengthZero()
{
    // The data stream's own byte-array encoding would write -1 here, which
    // the receiving side rejects as a broken frame.
    QCOMPARE(IpcFrame::encode(ServiceRequest::Connect, QByteArray()), QByteArray("\0\0\0\x05\0\0\0\0", 8));
}

void TestIpcRecords::streamOperators_roundTripRequestAndResponse()
{
    QByteArray bytes;
    {
        // The inner scope ends the writing stream before the bytes are read back.
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << ServiceRequest(ServiceRequest::AddShare, "Photos:/home/u/Bilder") << ServiceResponse(3, "fine");
    }
    // Each record is an 8-byte head plus its raw data with nothing else: 8 + 21 for
    // "Photos:/home/u/Bilder", then 8 + 4 for "fine".
    QCOMPARE(bytes.size(), 8 + 21 + 8 + 4);
    QDataStream in(bytes);
    ServiceRequest request;
    ServiceResponse response;
    in >> request >> response;
    QCOMPARE(in.status(), QDataStream::Ok);
    QCOMPARE(request.type, qint32(ServiceRequest::AddShare));
    QCOMPARE(request.data, QByteArray("Photos:/home/u/Bilder"));
    QCOMPARE(response.type, 3);
    QCOMPARE(response.data, QByteArray("fine"));
}

void TestIpcRecords::readFromExhaustedStream_leavesRecordUnchanged()
{
    // A 9-byte frame: the head, then the single data byte.
    const QByteArray bytes = IpcFrame::encode(ServiceRequest::RemoveShare, "x");
    QDataStream in(bytes);
    ServiceRequest request;
    in >> request;
    QCOMPARE(request.data, QByteArray("x"));

    // The stream is now at its end, so the next read has nothing to consume and must leave these
    // sentinel values untouched.
    request = ServiceRequest(ServiceRequest::Quit, "kept");
    in >> request;
    QCOMPARE(in.status(), QDataStream::ReadPastEnd);
    QCOMPARE(request.type, qint32(ServiceRequest::Quit));
    QCOMPARE(request.data, QByteArray("kept"));

    // A frame cut inside its data is no record either.
    QDataStream truncated(bytes.left(bytes.size() - 1));
    // The truncated buffer holds a full head that announces one data byte but has no data. The
    // read must fail as past-end and leave this record as it was.
    ServiceResponse response(7, "kept");
    truncated >> response;
    QCOMPARE(truncated.status(), QDataStream::ReadPastEnd);
    QCOMPARE(response.type, 7);
    QCOMPARE(response.data, QByteArray("kept"));
}

void TestIpcRecords::readFrameWithInvalidLength_leavesRecordUnchangedAndFlagsStream()
{
    for (qint32 length : {-1, IpcFrame::kMaxDataSize + 1}) {
        // Sixteen bytes of data follow the head, so the failure can only come from the length
        // check and not from a lack of bytes.
        QDataStream in(head(2, length) + QByteArray(16, 'x'));
        ServiceRequest request(ServiceRequest::Show, "kept");
        in >> request;
        QCOMPARE(in.status(), QDataStream::ReadCorruptData);
        QCOMPARE(request.type, qint32(ServiceRequest::Show));
        QCOMPARE(request.data, QByteArray("kept"));
    }
}

void TestIpcRecords::inspect_classifiesBuffers_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<int>("expected");
    QTest::addColumn<qint32>("length");

    // Status values pass through the table as int, which keeps the columns simple; the test casts
    // them back for the comparison.
    const int incomplete = int(IpcFrame::Status::Incomplete);
    const int complete = int(IpcFrame::Status::Complete);
    const int invalid = int(IpcFrame::Status::Invalid);
    QTest::newRow("empty") << QByteArray() << incomplete << 0;
    // With fewer than kHeadSize bytes the head cannot be read at all, so the length column is a
    // placeholder that the test never compares.
    QTest::newRow("seven head bytes") << head(2, 3).left(7) << incomplete << 0;
    QTest::newRow("head without data") << head(2, 3) << incomplete << 3;
    QTest::newRow("data one byte short") << head(2, 3) + "ab" << incomplete << 3;
    QTest::newRow("exact frame") << head(2, 3) + "abc" << complete << 3;
    QTest::newRow("frame and more") << head(2, 3) + "abcdef" << complete << 3;
    QTest::newRow("length zero") << head(4, 0) << complete << 0;
    // A negative length is invalid even though plenty of bytes follow, so the status depends on
    // the head alone.
    QTest::newRow("length -1") << head(2, -1) + QByteArray(32, 'x') << invalid << -1;
    QTest::newRow("most negative length")
        << head(2, std::numeric_limits<qint32>::min()) << invalid << std::numeric_limits<qint32>::min();
    // The limit is inclusive: a head of exactly kMaxDataSize waits for its data, while the next
    // row with one more is rejected.
    QTest::newRow("largest allowed length, incomplete")
        << head(2, IpcFrame::kMaxDataSize) << incomplete << IpcFrame::kMaxDataSize;
    QTest::newRow("one over the limit") << head(2, IpcFrame::kMaxDataSize + 1) << invalid << IpcFrame::kMaxDataSize + 1;
    QTest::newRow("largest 32-bit length")
        << head(2, std::numeric_limits<qint32>::max()) << invalid << std::numeric_limits<qint32>::max();
}

void TestIpcRecords::inspect_classifiesBuffers()
{
    QFETCH(QByteArray, buffer);
    QFETCH(int, expected);
    QFETCH(qint32, length);
    MessageHead parsed;
    QCOMPARE(int(IpcFrame::inspect(buffer, &parsed)), expected);
    // The parsed length is checked only when a whole head was present, because shorter buffers
    // give inspect nothing to parse.
    if (buffer.size() >= IpcFrame::kHeadSize)
        QCOMPARE(parsed.length, length);
}

void TestIpcRecords::take_removesExactlyOneFrame()
{
    // Two whole frames, the second with empty data, then a third whose head announces 10 bytes of
    // which only 4 ("part") are present.
    QByteArray buffer = IpcFrame::encode(2, "one") + IpcFrame::encode(3, QByteArray()) + head(4, 10) + "part";
    // -5 is a sentinel that shows whether take wrote the type.
    qint32 type = -5;
    QByteArray data;
    QCOMPARE(IpcFrame::take(buffer, &type, &data), IpcFrame::Status::Complete);
    QCOMPARE(type, 2);
    QCOMPARE(data, QByteArray("one"));
    QCOMPARE(IpcFrame::take(buffer, &type, &data), IpcFrame::Status::Complete);
    QCOMPARE(type, 3);
    QVERIFY(data.isEmpty());
    // On Incomplete, type keeps the 3 from the previous call and the buffer still starts at the
    // partial frame, so that frame can be completed later.
    QCOMPARE(IpcFrame::take(buffer, &type, &data), IpcFrame::Status::Incomplete);
    QCOMPARE(type, 3);
    QCOMPARE(buffer, head(4, 10) + "part");
}

void TestIpcRecords::framing_isIndependentOfHowBytesAreCut()
{
    // Streams of valid frames with a random tail, some with an invalid head
    // in between; a fixed seed keeps failures reproducible.
    QRandomGenerator random(20261212);
    // Each round builds a fresh stream and checks IpcFrameCheck::holds on it, which compares one
    // whole-buffer read, byte-by-byte reads and reads cut by the given sizes.
    for (int round = 0; round < 2000; ++round) {
        QByteArray bytes;
        // Zero to five frames, each with 0 to 39 random data bytes and a random 32-bit type.
        const int frames = int(random.bounded(6));
        for (int i = 0; i < frames; ++i) {
            QByteArray data(int(random.bounded(40)), Qt::Uninitialized);
            for (char& c : data)
                c = char(random.bounded(256));
            bytes += IpcFrame::encode(qint32(random.generate()), data);
            // About one frame in twenty is followed by an invalid head: either a length from -1000
            // to -1, or one of 1 to 1000 over kMaxDataSize. Everything after such a head must be
            // ignored by every way of cutting.
            if (random.bounded(20) == 0)
                bytes += head(2, random.bounded(2) ? -qint32(random.bounded(1000) + 1)
                                                   : IpcFrame::kMaxDataSize + 1 + qint32(random.bounded(1000)));
        }
        // A tail of 0 to 11 random bytes may leave a partial head, a partial frame or, from 8
        // bytes on, a head of any length. All readings must still agree on it.
        QByteArray tail(int(random.bounded(12)), Qt::Uninitialized);
        for (char& c : tail)
            c = char(random.bounded(256));
        bytes += tail;
        // Three read sizes, used in turn: 1 to 15, 1 to 63 and 1 to 8 bytes; bounded's upper end
        // is exclusive, so no size is zero.
        const QList<int> cuts{int(random.bounded(1, 16)), int(random.bounded(1, 64)), int(random.bounded(1, 9))};
        // On failure the stream is printed as hex, so the case can be rebuilt from the log.
        QVERIFY2(IpcFrameCheck::holds(bytes, cuts), bytes.toHex().constData());
    }
}

void TestIpcRecords::dataText_stopsAtFirstZeroByte()
{
    // Only the text before the first zero byte is kept, even though all seven bytes are in the
    // data.
    QCOMPARE(IpcFrame::dataText(QByteArray("abc\0def", 7)), QStringLiteral("abc"));
    // The data is decoded as UTF-8: the two bytes C3 A4 become a single character.
    QCOMPARE(IpcFrame::dataText(QByteArray("\xc3\xa4rger")), QStringLiteral("\u00e4rger"));
    // Null data yields a null QString, not merely an empty one.
    QCOMPARE(IpcFrame::dataText(QByteArray()), QString());
    // ServiceRequest::text applies the same cut at the first zero byte.
    QCOMPARE(ServiceRequest(2, QByteArray("/a\0/b", 5)).text(), QStringLiteral("/a"));
}

void TestIpcRecords::requestText_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("expected");
    // Types 0 and 1 print "Name: data", or "Name." when the data is empty; types 2 and 3 always
    // keep the colon and space, as the empty AddShare row shows.
    QTest::newRow("status with data") << 0 << QByteArray("x") << "GetStatus: x";
    QTest::newRow("status without data") << 0 << QByteArray() << "GetStatus.";
    QTest::newRow("shares with data") << 1 << QByteArray("y") << "GetShares: y";
    QTest::newRow("shares without data") << 1 << QByteArray() << "GetShares.";
    QTest::newRow("add share") << 2 << QByteArray("/home/u") << "AddShare: /home/u";
    QTest::newRow("add share, empty") << 2 << QByteArray() << "AddShare: ";
    QTest::newRow("remove share") << 3 << QByteArray("Docs") << "RemoveShare: Docs";
    // Show, Authenticate (9) and Quit (10) never print their data, so the credentials of type 9
    // stay out of the text. Every type without its own name prints as plain "Unknown".
    QTest::newRow("show hides data") << 4 << QByteArray("ignored") << "Show";
    QTest::newRow("authenticate hides credentials") << 9 << QByteArray("bob:secret") << "Unknown";
    QTest::newRow("quit") << 10 << QByteArray() << "Unknown";
    QTest::newRow("negative type") << -3 << QByteArray("z") << "Unknown";
}

void TestIpcRecords::requestText()
{
    QFETCH(int, type);
    QFETCH(QByteArray, data);
    QFETCH(QString, expected);
    QCOMPARE(ServiceRequest(type, data).toString(), expected);
}

void TestIpcRecords::responseText_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("expected");
    // Most types print "Name: data", and some fall back to "Name." or "Connecting..." when the
    // data is empty. ShowGUI drops its data, and a type without a name, 4 as much as 42, prints
    // "Unknown: <type> <data>".
    QTest::newRow("connecting with data") << 0 << QByteArray("Service started") << "Connecting: Service started";
    QTest::newRow("connecting without data") << 0 << QByteArray() << "Connecting...";
    QTest::newRow("cert needed with data") << 1 << QByteArray("a") << "CertNeeded: a";
    QTest::newRow("cert needed without data") << 1 << QByteArray() << "CertNeeded.";
    QTest::newRow("connection error with data") << 2 << QByteArray("b") << "ConnectionError: b";
    QTest::newRow("connection error without data") << 2 << QByteArray() << "ConnectionError.";
    QTest::newRow("connected with data") << 3 << QByteArray("c") << "Connected: c";
    QTest::newRow("connected without data") << 3 << QByteArray() << "Connected.";
    QTest::newRow("disconnected") << 4 << QByteArray("d") << "Unknown: 4 d";
    QTest::newRow("share added") << 5 << QByteArray("e") << "ShareAdded: e";
    QTest::newRow("share removed, empty") << 6 << QByteArray() << "ShareRemoved: ";
    QTest::newRow("shares") << 7 << QByteArray("f;g") << "Shares: f;g";
    QTest::newRow("show gui") << 8 << QByteArray("h") << "ShowGUI";
    QTest::newRow("activity") << 9 << QByteArray("Totals: nothing yet") << "Activity: Totals: nothing yet";
    QTest::newRow("refused") << 10 << QByteArray("Permission denied") << "Refused: Permission denied";
    QTest::newRow("unknown") << 42 << QByteArray("i") << "Unknown: 42 i";
}

void TestIpcRecords::responseText()
{
    QFETCH(int, type);
    QFETCH(QByteArray, data);
    QFETCH(QString, expected);
    QCOMPARE(ServiceResponse(type, data).toString(), expected);
}

void TestIpcRecords::socketNames_followUidAndDirectory()
{
    // The suffix is a dash followed by the uid in lower-case hex: 1000 gives 3e8 and 65534 gives
    // fffe.
    QCOMPARE(ipcSuffixForUid(1000), QStringLiteral("-3e8"));
    QCOMPARE(ipcSuffixForUid(0), QStringLiteral("-0"));
    QCOMPARE(ipcSuffixForUid(65534), QStringLiteral("-fffe"));
    // Passing true picks the root-wide name, which has no suffix. Passing false uses the calling
    // process's own uid.
    QCOMPARE(getIPCSuffix(true), QString());
    QCOMPARE(getIPCSuffix(false), ipcSuffixForUid(::getuid()));
    // isService is true only when the test runs as uid 0.
    QCOMPARE(isService(), ::getuid() == 0);

    // The variable is saved here and restored at the end, so a directory set for the whole run
    // keeps working for later tests.
    const QByteArray saved = qgetenv("TARNWICK_SOCKET_DIR");
    qunsetenv("TARNWICK_SOCKET_DIR");
    // With the variable unset, the socket lives directly in /tmp.
    QCOMPARE(getIPCSocketName(true), QStringLiteral("/tmp/twkservice"));
    QCOMPARE(getIPCSocketName(false), QStringLiteral("/tmp/twkservice") + ipcSuffixForUid(::getuid()));
    // An empty value is treated like an unset one.
    qputenv("TARNWICK_SOCKET_DIR", "");
    QCOMPARE(getIPCSocketName(true), QStringLiteral("/tmp/twkservice"));
    // Trailing slashes are trimmed before the name is appended: "/run/test//" gives
    // "/run/test/twkservice".
    qputenv("TARNWICK_SOCKET_DIR", "/run/test//");
    QCOMPARE(getIPCSocketName(true), QStringLiteral("/run/test/twkservice"));
    QCOMPARE(getIPCSocketName(false), QStringLiteral("/run/test/twkservice") + ipcSuffixForUid(::getuid()));
    // A bare "/" does not produce a doubled slash.
    qputenv("TARNWICK_SOCKET_DIR", "/");
    QCOMPARE(getIPCSocketName(true), QStringLiteral("/twkservice"));
    // isNull tells unset apart from set-but-empty, so the variable's earlier state is restored
    // exactly.
    if (saved.isNull())
        qunsetenv("TARNWICK_SOCKET_DIR");
    else
        qputenv("TARNWICK_SOCKET_DIR", saved);
}

// Runs the slots under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestIpcRecords)
#include "tst_ipcrecords.moc"
