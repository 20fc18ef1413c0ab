// What recording one FileRead in the activity journal costs the file worker
// that serves it, beside a reference measured in the same run: copying the
// read's 512 KiB payload once, which is less than any FileRead costs (it also
// reads the file, encrypts the bytes and hands them to the network).
//
//   hooks, no journal     the worker's three calls into its recorder per
//                         request, with recording switched off
//   recording, 1 thread   the same calls recording into a journal
//   recording, 4 threads  four workers' recorders sharing one journal (ns
//                         per request of each thread)
//   copying 512 KiB       memcpy of one FileRead's payload
//
// Usage: bench_activity_journal [requests per thread=200000]

#include "activityjournal.h"
#include "activityrecorder.h"
#include "hostresource.h"
#include "linkmessage.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

const QString HostName = QStringLiteral("benchhost");
const qint64 ChunkSize = 512 * 1024;

LinkMessage message(LinkMessage::LinkMessageType type, const QHash<QString, QVariant>& data,
                    const QByteArray& payload = QByteArray())
{
    LinkMessage m;
    m.setMessageType(type);
    m.setResultCode(LinkMessage::OK);
    m.setData(data);
    m.setPayLoad(payload);
    return m;
}

/** Nanoseconds per FileRead that @p recorder handles, as the worker drives it. */
double recordReads(ActivityRecorder* recorder, int requests)
{
    const QString id = QStringLiteral("h");
    const LinkMessage open = message(LinkMessage::FileOpen,
                                     {{QStringLiteral("filePath"), "/" + HostName + "/Bench/big.bin"},
                                      {QStringLiteral("ID"), id},
                                      {QStringLiteral("read"), true}});
    const LinkMessage opened = message(LinkMessage::FileOpen,
                                       {{QStringLiteral("fh"), 3}, {QStringLiteral("size"), qlonglong(1) << 40}});
    const LinkMessage read = message(LinkMessage::FileRead, {{QStringLiteral("ID"), id}});
    const LinkMessage readReply = message(LinkMessage::FileRead, {{QStringLiteral("pos"), qlonglong(ChunkSize)}},
                                          QByteArray(ChunkSize, 'x'));
    const LinkMessage close = message(LinkMessage::FileClose, {{QStringLiteral("ID"), id}});
    const LinkMessage closed = message(LinkMessage::FileClose, {});

    recorder->requestStarted(open);
    recorder->replyWritten(opened, 0);
    recorder->requestHandled();
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < requests; ++i) {
        recorder->requestStarted(read);
        recorder->replyWritten(readReply, ChunkSize);
        recorder->requestHandled();
    }
    const double ns = double(timer.nsecsElapsed()) / requests;
    recorder->requestStarted(close);
    recorder->replyWritten(closed, 0);
    recorder->requestHandled();
    return ns;
}

double copyNs(int copies)
{
    std::vector<char> from(ChunkSize, 'a'), to(ChunkSize);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < copies; ++i) {
        from[size_t(i) % from.size()] = char(i);
        std::memcpy(to.data(), from.data(), from.size());
    }
    const double ns = double(timer.nsecsElapsed()) / copies;
    // Keeps the copies from being optimised away.
    std::printf("(checksum %d)\n", int(to[size_t(copies - 1) % to.size()]));
    return ns;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int requests = argc > 1 ? std::max(1000, atoi(argv[1])) : 200000;
    QTemporaryDir temp;
    if (!temp.isValid())
        return 1;
    for (const char* dir : {"share", "docroot", "theme"})
        QDir(temp.path()).mkpath(QLatin1String(dir));
    HostResource host(HostName, temp.path() + "/docroot", temp.path() + "/theme");
    host.addLocalResource(QStringLiteral("Bench"), temp.path() + "/share");

    std::vector<double> off, one, four, copy;
    for (int round = 0; round < 5; ++round) {
        ActivityRecorder silent(&host);
        off.push_back(recordReads(&silent, requests));

        ActivityJournal journal;
        ActivityRecorder recorder(&host);
        recorder.setJournal(&journal);
        one.push_back(recordReads(&recorder, requests));

        ActivityJournal shared;
        std::vector<double> perThread(4);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                ActivityRecorder own(&host);
                own.setJournal(&shared);
                perThread[size_t(t)] = recordReads(&own, requests);
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        four.push_back(*std::max_element(perThread.begin(), perThread.end()));
        copy.push_back(copyNs(2000));
    }
    const double mOff = median(off), mOne = median(one), mFour = median(four), mCopy = median(copy);
    std::printf("\nPer FileRead of 512 KiB, median of 5 rounds of %d requests\n", requests);
    std::printf("  %-36s %10.0f ns\n", "hooks, no journal", mOff);
    std::printf("  %-36s %10.0f ns\n", "recording, 1 thread", mOne);
    std::printf("  %-36s %10.0f ns\n", "recording, 4 threads, one journal", mFour);
    std::printf("  %-36s %10.0f ns   (reference)\n", "copying 512 KiB once", mCopy);
    std::printf("Ratios:\n");
    std::printf("  recording, 1 thread / copying     %6.2f %%   (goal <= 2 %%)\n", 100.0 * mOne / mCopy);
    std::printf("  recording, 4 threads / copying    %6.2f %%   (goal <= 2 %%)\n", 100.0 * mFour / mCopy);
    return 0;
}
