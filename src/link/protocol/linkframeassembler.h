#pragma once

#include <QByteArray>
#include <QString>

#include <deque>
#include <memory>

class LinkMessage;
class QIODevice;

/**
 * Cuts link frames out of a byte stream and decodes them into messages.
 *
 * Bytes come either from a device (readFrom(), used by LinkSocket: the payload
 * is read from the device straight into the message's payload array) or from
 * memory (append(), used by tests and the fuzzer). Both may be mixed and fed
 * in pieces of any size; bytes beyond one frame start the next, and every
 * complete frame becomes a message, in order.
 *
 * A frame length below LinkWire::MinFrameSize or above LinkWire::MaxFrameSize
 * is a protocol error: the assembler frees what it holds, allocates nothing
 * for that frame and accepts no further bytes until reset(). A frame of a
 * valid length whose fields do not decode is dropped with a warning and the
 * next frame is read normally.
 *
 * Not thread-safe: use it from one thread.
 */
class LinkFrameAssembler
{
public:
    LinkFrameAssembler();
    ~LinkFrameAssembler();
    LinkFrameAssembler(const LinkFrameAssembler&) = delete;
    LinkFrameAssembler& operator=(const LinkFrameAssembler&) = delete;

    /** Reads every byte @p device has available. Returns false once a protocol error has occurred. */
    bool readFrom(QIODevice* device);
    /** Takes @p size bytes from memory. Returns false once a protocol error has occurred. */
    bool append(const char* data, qint64 size);
    bool append(const QByteArray& bytes) { return append(bytes.constData(), bytes.size()); }

    /** Whether a decoded message is waiting to be taken. */
    bool hasMessage() const { return !m_ready.empty(); }
    /** Number of decoded messages waiting to be taken. */
    int pendingMessages() const { return int(m_ready.size()); }
    /** The oldest decoded message, now owned by the caller; null when there is none. */
    LinkMessage* takeMessage();

    /** Whether a protocol error stopped the assembler. */
    bool hasFailed() const { return m_stage == Stage::Failed; }
    /** What the protocol error was; empty when there was none. */
    QString errorString() const { return m_error; }
    /** Frames of a valid length dropped because their fields did not decode. */
    qint64 droppedFrames() const { return m_dropped; }
    /** Bytes of the frame in progress taken so far; 0 between frames. */
    qint64 bufferedBytes() const { return m_frameFill; }
    /** Bytes of memory held for the frame in progress. */
    qint64 allocatedBytes() const;

    /** Forgets the frame in progress, waiting messages and any protocol error. */
    void reset();

private:
    enum class Stage { Header, Payload, Tail, Skip, Failed };

    char* target(qint64* room);
    void commit(qint64 count);
    void headerDone();
    void tailDone();
    void finishFrame();
    void fail(const QString& error);

    Stage m_stage = Stage::Header;
    char m_header[20] = {};
    qint64 m_headerFill = 0;
    qint64 m_frameSize = 0;
    qint64 m_frameFill = 0;
    qint32 m_type = 0;
    qint32 m_result = 0;
    QByteArray m_payload;
    qint64 m_payloadFill = 0;
    QByteArray m_tail;
    qint64 m_tailFill = 0;
    qint64 m_skipLeft = 0;
    qint64 m_dropped = 0;
    QString m_error;
    std::deque<std::unique_ptr<LinkMessage>> m_ready;
    char m_scratch[4096] = {};
};
