// libFuzzer target for the IPC framing: the first bytes choose how the rest
// is cut into reads; the property of ipcframecheck.h must hold for any input.

#include "ipcframecheck.h"
#include "servicerequest.h"

#include <QDataStream>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const QList<int> cuts{data[0] % 32 + 1, data[1] % 32 + 1, data[2] % 32 + 1};
    const QByteArray bytes(reinterpret_cast<const char*>(data) + 3, int(size - 3));
    if (!IpcFrameCheck::holds(bytes, cuts))
        std::abort();

    // The record readers must stop cleanly on anything.
    QDataStream stream(bytes);
    ServiceRequest request;
    while (stream.status() == QDataStream::Ok && !stream.atEnd())
        stream >> request;
    return 0;
}
