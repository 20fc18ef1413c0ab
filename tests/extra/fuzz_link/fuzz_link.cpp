// Feeds arbitrary bytes to the link frame assembler three ways (all at once,
// in pieces of a size taken from the input, and through a device that hands
// out few bytes per read) and checks that all three agree and that every
// decoded message encodes to a frame that decodes again.
//
// Input: byte 0 chooses the piece size, the rest is the byte stream.

#include "linkframeassembler.h"
#include "linkmessage.h"

#include <QIODevice>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "fuzz_link: check failed: %s (line %d)\n", #condition, __LINE__);                     \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)

void silence(QtMsgType, const QMessageLogContext&, const QString&) {}

// A sequential device that hands out at most a few bytes per read.
class TricklingDevice : public QIODevice
{
public:
    TricklingDevice(const char* data, qint64 size, qint64 step)
        : m_data(data)
        , m_size(size)
        , m_step(step)
    {
        open(QIODevice::ReadOnly);
    }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return (m_size - m_pos) + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char* out, qint64 max) override
    {
        const qint64 count = qMin(qMin(max, m_step), m_size - m_pos);
        memcpy(out, m_data + m_pos, size_t(count));
        m_pos += count;
        return count;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    const char* m_data;
    qint64 m_size;
    qint64 m_step;
    qint64 m_pos = 0;
};

struct Outcome
{
    std::vector<QByteArray> frames;
    bool failed = false;
    qint64 dropped = 0;
    qint64 buffered = 0;
};

Outcome collect(LinkFrameAssembler& assembler)
{
    Outcome outcome;
    while (LinkMessage* message = assembler.takeMessage()) {
        std::unique_ptr<LinkMessage> owned(message);
        // Received messages are rendered for the log.
        FUZZ_CHECK(owned->toString().startsWith(QLatin1String("Type: ")));
        const QByteArray frame = owned->toFrame();
        // What was decoded encodes to a frame that decodes again, to a message
        // of the same encoded size.
        LinkMessage again;
        FUZZ_CHECK(again.fromFrame(frame));
        FUZZ_CHECK(again.getMessageType() == owned->getMessageType());
        FUZZ_CHECK(again.getResultCode() == owned->getResultCode());
        FUZZ_CHECK(again.getPayLoad() == owned->getPayLoad());
        FUZZ_CHECK(again.getErrorMsg() == owned->getErrorMsg());
        FUZZ_CHECK(again.toFrame().size() == frame.size());
        outcome.frames.push_back(frame);
    }
    outcome.failed = assembler.hasFailed();
    outcome.dropped = assembler.droppedFrames();
    outcome.buffered = assembler.bufferedBytes();
    if (outcome.failed)
        FUZZ_CHECK(assembler.allocatedBytes() == 0 && outcome.buffered == 0);
    return outcome;
}

void compare(const Outcome& a, const Outcome& b)
{
    FUZZ_CHECK(a.failed == b.failed);
    FUZZ_CHECK(a.dropped == b.dropped);
    FUZZ_CHECK(a.buffered == b.buffered);
    FUZZ_CHECK(a.frames.size() == b.frames.size());
    for (size_t i = 0; i < a.frames.size(); ++i)
        FUZZ_CHECK(a.frames[i] == b.frames[i]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        qInstallMessageHandler(silence);
        return true;
    }();
    Q_UNUSED(quiet);
    if (size < 1)
        return 0;
    const qint64 step = 1 + qint64(data[0]) * 3;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const qint64 length = qint64(size - 1);

    LinkFrameAssembler whole;
    whole.append(bytes, length);
    const Outcome wholeOutcome = collect(whole);

    LinkFrameAssembler pieces;
    for (qint64 offset = 0; offset < length; offset += step)
        pieces.append(bytes + offset, qMin(step, length - offset));
    compare(wholeOutcome, collect(pieces));

    LinkFrameAssembler device;
    TricklingDevice trickle(bytes, length, step);
    device.readFrom(&trickle);
    compare(wholeOutcome, collect(device));
    return 0;
}
