#pragma once

// One property of the IPC framing, shared by the unit test and the fuzz
// target: however the bytes of a stream are cut into reads, the receiver
// sees the same frames, consumes exactly head plus data for each, never
// accepts a negative or oversized length, and stops for good at the first
// invalid head.

#include "ipcframe.h"

#include <QByteArray>
#include <QList>
#include <QPair>

namespace IpcFrameCheck {

struct Parse
{
    QList<QPair<qint32, QByteArray>> frames;
    bool invalid = false;
    QByteArray rest;
};

// Feeds @p bytes in pieces whose sizes cycle through @p cuts (all sizes >= 1).
inline Parse parse(const QByteArray& bytes, const QList<int>& cuts, bool* consistent)
{
    Parse result;
    QByteArray buffer;
    int position = 0;
    int cut = 0;
    *consistent = true;
    while (position < bytes.size() && !result.invalid) {
        const int size = cuts.isEmpty() ? bytes.size() : qMax(1, cuts.at(cut++ % cuts.size()));
        buffer += bytes.mid(position, size);
        position += size;
        for (;;) {
            const int before = buffer.size();
            MessageHead head;
            const IpcFrame::Status status = IpcFrame::inspect(buffer, &head);
            qint32 type = 0;
            QByteArray data;
            const IpcFrame::Status taken = IpcFrame::take(buffer, &type, &data);
            if (taken != status)
                *consistent = false;
            if (taken == IpcFrame::Status::Invalid) {
                if (head.length >= 0 && head.length <= IpcFrame::kMaxDataSize)
                    *consistent = false;
                if (buffer.size() != before)
                    *consistent = false;
                result.invalid = true;
                break;
            }
            if (taken == IpcFrame::Status::Incomplete) {
                if (buffer.size() != before)
                    *consistent = false;
                break;
            }
            if (data.size() != head.length || type != head.type || before - buffer.size() != 8 + head.length)
                *consistent = false;
            result.frames.append(qMakePair(type, data));
        }
    }
    if (!result.invalid)
        result.rest = buffer;
    return result;
}

inline bool sameParse(const Parse& a, const Parse& b)
{
    return a.frames == b.frames && a.invalid == b.invalid && (a.invalid || a.rest == b.rest);
}

// True when @p bytes satisfies the property for the whole buffer at once,
// byte by byte and in pieces cut by @p cuts.
inline bool holds(const QByteArray& bytes, const QList<int>& cuts)
{
    bool wholeOk = false;
    bool bytewiseOk = false;
    bool cutOk = false;
    const Parse whole = parse(bytes, {}, &wholeOk);
    const Parse bytewise = parse(bytes, {1}, &bytewiseOk);
    const Parse cutUp = parse(bytes, cuts, &cutOk);
    return wholeOk && bytewiseOk && cutOk && sameParse(whole, bytewise) && sameParse(whole, cutUp);
}

} // namespace IpcFrameCheck
