// Resident memory of the idle service beside the least a Qt service can be.
//
//   service   the real `tarnwick`, headless, not signed in, no shares, run
//             as the unprivileged test user with a temporary home, its own
//             socket folder and system configuration (the cloud is a closed
//             port on loopback, so it stays idle)
//   bare      a QApplication on the offscreen platform with a listening
//             QLocalServer (bench_idle_bare)
//
// Each program is started, left to settle and measured by VmRSS in
// /proc/<pid>/status; the candidates take turns for a number of rounds and
// each figure is the median of its rounds.
//
// Usage: bench_idle_memory [rounds=3] [settle ms=2000]

#include "processrunner.h"
#include "serviceprocess.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <sys/stat.h>

namespace {

using TestSupport::ProcessRunner;
using TestSupport::ServiceProcess;

const int kStartTimeoutMs = 60000;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Resident set of @p pid in MiB, or a negative number when it is not readable.
double residentMiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1;
}

void stop(QProcess* process)
{
    process->terminate();
    if (!process->waitForFinished(10000)) {
        process->kill();
        process->waitForFinished(10000);
    }
}

double measureService(const QString& program, int settleMs)
{
    ProcessRunner runner;
    QTemporaryDir sockets;
    if (!runner.isValid() || !sockets.isValid())
        return -1;
    // Every user may create sockets there, as in /tmp.
    ::chmod(QFile::encodeName(sockets.path()).constData(), 01777);
    runner.setEnvironment(QStringLiteral("TARNWICK_SOCKET_DIR"), sockets.path());
    if (TestSupport::setUpServiceConfig(runner, "[Network]\nhost=127.0.0.1\nport=9\nrestUrl=https://127.0.0.1:9/\n")
            .isEmpty())
        return -1;
    ServiceProcess service;
    if (!service.start(runner, runner.program(program), {}, TestSupport::serviceLogFile(runner, runner.uid() == 0))
        || !service.waitFor("Starting Tarnwick Daemon.", kStartTimeoutMs)) {
        std::fprintf(stderr, "service did not start:\n%s\n", service.everything().constData());
        return -1;
    }
    QThread::msleep(settleMs);
    const double rss = residentMiB(service.process()->processId());
    stop(service.process());
    return rss;
}

double measureBare(const QString& program, int settleMs)
{
    ProcessRunner runner;
    QTemporaryDir sockets;
    if (!runner.isValid() || !sockets.isValid())
        return -1;
    ::chmod(QFile::encodeName(sockets.path()).constData(), 01777);
    const auto process = runner.start(runner.program(program), {sockets.path() + QStringLiteral("/bare")});
    if (!process || !process->waitForReadyRead(kStartTimeoutMs)) {
        std::fprintf(stderr, "bare application did not start\n");
        return -1;
    }
    QThread::msleep(settleMs);
    const double rss = residentMiB(process->processId());
    stop(process.get());
    return rss;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const int rounds = std::max(1, args.value(1, QStringLiteral("3")).toInt());
    const int settleMs = std::max(0, args.value(2, QStringLiteral("2000")).toInt());

    std::vector<double> service;
    std::vector<double> bare;
    for (int round = 0; round < rounds; ++round) {
        const double s = measureService(QStringLiteral(TWK_TARNWICK_PATH), settleMs);
        const double b = measureBare(QStringLiteral(TWK_BARE_PATH), settleMs);
        if (s <= 0 || b <= 0)
            return 1;
        std::printf("round %d: service %.1f MiB, bare %.1f MiB\n", round + 1, s, b);
        service.push_back(s);
        bare.push_back(b);
    }
    const double s = median(service);
    const double b = median(bare);
    std::printf("idle service      %6.1f MiB RSS\n", s);
    std::printf("bare application  %6.1f MiB RSS\n", b);
    std::printf("ratio             %6.2fx (median of %d rounds)\n", s / b, rounds);
    return 0;
}
