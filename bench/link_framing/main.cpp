// Throughput of one FileRead reply with a 512 KiB payload through the link
// frame code, printed beside a plain memcpy of the same payload measured in
// the same run.
//
//   frame buffer: LinkMessage::toFrame(), then the assembler fed from memory
//                 in 16 KiB pieces (the size of a TLS record), then the message
//   socket path:  the communicator's three-write framing into a device, then
//                 the assembler reading that device, as LinkSocket does
//
// Usage: bench_link_framing [iterations]   (default 400, i.e. 200 MiB per row)

#include "linkframeassembler.h"
#include "linkmessage.h"
#include "linkwire.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

namespace {

constexpr int PayloadSize = 512 * 1024;
constexpr int Piece = 16 * 1024;
constexpr int Rounds = 5;

volatile quint64 g_sink = 0;

// One timed run of @p iterations, in payload megabytes (10^6 bytes) per second.
double measure(int iterations, const std::function<void()>& body)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < iterations; ++i)
        body();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    return double(PayloadSize) * iterations / seconds / 1e6;
}

void consume(LinkMessage* message)
{
    std::unique_ptr<LinkMessage> owned(message);
    if (!owned) {
        std::fprintf(stderr, "no message decoded\n");
        std::exit(1);
    }
    const QByteArray payload = owned->getPayLoad();
    if (payload.size() != PayloadSize) {
        std::fprintf(stderr, "payload size %d\n", payload.size());
        std::exit(1);
    }
    g_sink = g_sink + quint8(payload.at(PayloadSize / 2));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int iterations = argc > 1 ? std::max(1, atoi(argv[1])) : 400;

    QByteArray payload(PayloadSize, Qt::Uninitialized);
    for (int i = 0; i < PayloadSize; ++i)
        payload[i] = char((i * 131) ^ (i >> 9));

    LinkMessage reply;
    reply.setMessageType(LinkMessage::FileRead);
    reply.setResultCode(LinkMessage::OK);
    reply.insertDataValue(QStringLiteral("atEnd"), false);
    reply.setPayLoad(payload);

    QByteArray target(PayloadSize, Qt::Uninitialized);
    const auto copyOnly = [&] {
        std::memcpy(target.data(), payload.constData(), PayloadSize);
        g_sink = g_sink + quint8(target.at(PayloadSize / 2));
    };

    LinkFrameAssembler assembler;
    const auto frameBuffer = [&] {
        const QByteArray frame = reply.toFrame();
        for (int offset = 0; offset < frame.size(); offset += Piece)
            assembler.append(frame.constData() + offset, std::min(Piece, frame.size() - offset));
        consume(assembler.takeMessage());
    };

    QByteArray wire;
    wire.reserve(PayloadSize + 1024);
    const auto socketPath = [&] {
        wire.resize(0);
        QBuffer device(&wire);
        device.open(QIODevice::ReadWrite);
        LinkWire::writeFrame(&device, reply);
        device.seek(0);
        assembler.readFrom(&device);
        consume(assembler.takeMessage());
    };

    // Rounds interleave the three so that a change in machine load or clock
    // speed hits all of them alike; the best round of each counts.
    double memcpyRate = 0;
    double frameRate = 0;
    double socketRate = 0;
    for (int round = 0; round < Rounds; ++round) {
        memcpyRate = std::max(memcpyRate, measure(iterations, copyOnly));
        frameRate = std::max(frameRate, measure(iterations, frameBuffer));
        socketRate = std::max(socketRate, measure(iterations, socketPath));
    }

    std::printf("link framing, FileRead reply with a %d KiB payload, %d iterations, best of %d\n", PayloadSize / 1024,
                iterations, Rounds);
    std::printf("%-34s %10s %8s\n", "", "MB/s", "ratio");
    std::printf("%-34s %10.0f %8.2f\n", "memcpy of the payload (reference)", memcpyRate, 1.0);
    std::printf("%-34s %10.0f %8.2f\n", "frame buffer: toFrame + assemble", frameRate, frameRate / memcpyRate);
    std::printf("%-34s %10.0f %8.2f\n", "socket path: writeFrame + readFrom", socketRate, socketRate / memcpyRate);
    return 0;
}
