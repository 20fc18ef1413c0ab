/*
 * Decodes link frames with a small state machine: Header, then Payload when the count is non-zero,
 * then Tail, after which a message is queued and the per-frame state is cleared. A frame whose
 * payload count cannot fit goes to Skip instead, and a bad frame length goes to Failed. target()
 * says where the next bytes belong and how many fit in the current stage, and commit() advances
 * the counters and moves between stages. readFrom() and append() both loop over that pair, so no
 * single read or copy ever crosses a stage boundary.
 */
#include "linkframeassembler.h"

#include "linkmessage.h"
#include "linkwire.h"

#include <QDataStream>
#include <QIODevice>
#include <QtEndian>

#include <cstring>

namespace {

// A payload count of this value stands for a null array: it occupies no bytes, and the payload is
// kept null rather than empty.
constexpr quint32 NullArrayMarker = 0xFFFFFFFF;
// Data count, record count and error-text length: what every tail holds at least.
constexpr qint64 MinTailSize = LinkWire::MinFrameSize - LinkWire::HeaderSize;

} // namespace

LinkFrameAssembler::LinkFrameAssembler() = default;

LinkFrameAssembler::~LinkFrameAssembler() = default;

bool LinkFrameAssembler::readFrom(QIODevice* device)
{
    while (m_stage != Stage::Failed) {
        const qint64 available = device->bytesAvailable();
        if (available <= 0)
            break;
        qint64 room = 0;
        char* destination = target(&room);
        // Reading at most room bytes keeps each read inside the current stage; in Skip the bytes
        // land in m_scratch, at most 4096 per pass, and are thrown away.
        const qint64 count = device->read(destination, qMin(room, available));
        if (count <= 0)
            break;
        commit(count);
    }
    return m_stage != Stage::Failed;
}

bool LinkFrameAssembler::append(const char* data, qint64 size)
{
    while (size > 0 && m_stage != Stage::Failed) {
        qint64 count = 0;
        // Skipped bytes from memory are only counted, never copied.
        if (m_stage == Stage::Skip) {
            count = qMin(size, m_skipLeft);
        } else {
            qint64 room = 0;
            char* destination = target(&room);
            count = qMin(size, room);
            std::memcpy(destination, data, size_t(count));
        }
        commit(count);
        data += count;
        size -= count;
    }
    return m_stage != Stage::Failed;
}

LinkMessage* LinkFrameAssembler::takeMessage()
{
    if (m_ready.empty())
        return nullptr;
    LinkMessage* message = m_ready.front().release();
    m_ready.pop_front();
    return message;
}

qint64 LinkFrameAssembler::allocatedBytes() const
{
    // Capacity rather than size is counted, and null arrays count as 0, so the result is the
    // memory actually held.
    return (m_payload.isNull() ? 0 : m_payload.capacity()) + (m_tail.isNull() ? 0 : m_tail.capacity());
}

void LinkFrameAssembler::reset()
{
    finishFrame();
    m_stage = Stage::Header;
    m_error.clear();
    m_ready.clear();
}

char* LinkFrameAssembler::target(qint64* room)
{
    switch (m_stage) {
    case Stage::Header:
        *room = LinkWire::HeaderSize - m_headerFill;
        return m_header + m_headerFill;
    case Stage::Payload:
        *room = m_payload.size() - m_payloadFill;
        return m_payload.data() + m_payloadFill;
    case Stage::Tail:
        *room = m_tail.size() - m_tailFill;
        return m_tail.data() + m_tailFill;
    case Stage::Skip:
        *room = qMin<qint64>(m_skipLeft, sizeof(m_scratch));
        return m_scratch;
    case Stage::Failed:
        break;
    }
    *room = 0;
    return m_scratch;
}

void LinkFrameAssembler::commit(qint64 count)
{
    m_frameFill += count;
    switch (m_stage) {
    case Stage::Header: {
        const qint64 before = m_headerFill;
        m_headerFill += count;
        // Judge the length as soon as it is complete, before anything is
        // allocated for the frame.
        if (before < 8 && m_headerFill >= 8) {
            m_frameSize = qFromBigEndian<qint64>(m_header);
            if (m_frameSize < LinkWire::MinFrameSize || m_frameSize > LinkWire::MaxFrameSize) {
                fail(QStringLiteral("frame length %1 is outside %2..%3")
                         .arg(m_frameSize)
                         .arg(LinkWire::MinFrameSize)
                         .arg(LinkWire::MaxFrameSize));
                return;
            }
        }
        if (m_headerFill == LinkWire::HeaderSize)
            headerDone();
        return;
    }
    case Stage::Payload:
        m_payloadFill += count;
        if (m_payloadFill == m_payload.size()) {
            m_stage = Stage::Tail;
            // The tail is whatever the frame has left: a 100-byte frame with 50 payload bytes
            // leaves 100 − HeaderSize − 50 bytes.
            m_tail.resize(int(m_frameSize - LinkWire::HeaderSize - m_payload.size()));
        }
        return;
    case Stage::Tail:
        m_tailFill += count;
        if (m_tailFill == m_tail.size())
            tailDone();
        return;
    case Stage::Skip:
        m_skipLeft -= count;
        if (m_skipLeft == 0) {
            // A skipped frame counts as dropped, the same as one whose tail fails to decode.
            ++m_dropped;
            qWarning("Dropped a link frame of %lld bytes whose fields do not decode", m_frameSize);
            finishFrame();
        }
        return;
    case Stage::Failed:
        return;
    }
}

void LinkFrameAssembler::headerDone()
{
    m_type = qFromBigEndian<qint32>(m_header + 8);
    m_result = qFromBigEndian<qint32>(m_header + 12);
    const quint32 payloadCount = qFromBigEndian<quint32>(m_header + 16);
    const qint64 payloadSize = payloadCount == NullArrayMarker ? 0 : qint64(payloadCount);
    // For example, a frame of exactly MinFrameSize that announces 1 payload byte needs
    // MinFrameSize + 1 bytes, so it is skipped rather than read.
    if (LinkWire::HeaderSize + payloadSize + MinTailSize > m_frameSize) {
        // The payload cannot fit in the announced frame: nothing of it can be
        // trusted, but the length still tells where the next frame starts.
        m_stage = Stage::Skip;
        // Everything after the header is discarded, so the reader lands on the start of the next
        // frame.
        m_skipLeft = m_frameSize - LinkWire::HeaderSize;
        return;
    }
    if (payloadCount == NullArrayMarker)
        m_payload = QByteArray();
    else
        m_payload = QByteArray(int(payloadSize), Qt::Uninitialized);
    m_payloadFill = 0;
    if (payloadSize > 0) {
        m_stage = Stage::Payload;
    } else {
        m_stage = Stage::Tail;
        // With no payload bytes to read, the whole rest of the frame becomes the tail.
        m_tail.resize(int(m_frameSize - LinkWire::HeaderSize));
    }
}

void LinkFrameAssembler::tailDone()
{
    QDataStream stream(m_tail);
    stream.setVersion(LinkWire::StreamVersion);
    LinkWire::Tail tail;
    // The tail's bytes have already been consumed, so a tail that fails to decode drops only this
    // frame and the stream stays aligned.
    if (!LinkWire::readTail(stream, &tail)) {
        ++m_dropped;
        qWarning("Dropped a link frame of %lld bytes whose fields do not decode", m_frameSize);
        finishFrame();
        return;
    }
    auto message = std::make_unique<LinkMessage>();
    message->setMessageType(LinkMessage::LinkMessageType(m_type));
    message->setPayLoad(m_payload);
    message->setData(tail.data);
    message->setEntryData(tail.entryData);
    message->setResultCode(LinkMessage::LinkMessageResult(m_result));
    message->setErrorMsg(tail.errorMsg);
    m_ready.push_back(std::move(message));
    finishFrame();
}

void LinkFrameAssembler::finishFrame()
{
    m_stage = Stage::Header;
    m_headerFill = 0;
    m_frameSize = 0;
    m_frameFill = 0;
    m_payload = QByteArray();
    m_payloadFill = 0;
    m_tail = QByteArray();
    m_tailFill = 0;
    m_skipLeft = 0;
}

void LinkFrameAssembler::fail(const QString& error)
{
    // finishFrame() frees the frame's buffers but also sets the stage to Header, so Failed has to
    // be set after it.
    finishFrame();
    m_stage = Stage::Failed;
    m_error = error;
}
