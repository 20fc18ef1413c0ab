// Resident memory of the idle service beside the least a Qt service can be,
// and what its first use costs.
//
//   service   the real `tarnwick`, headless, not signed in, no shares, run
//             as the unprivileged test user with a temporary home, its own
//             socket folder and system configuration (the cloud is a closed
//             port on loopback, so it stays idle). Started with --tray, as
//             the autostart entry starts it: the service that sits idle all
//             day shows no window.
//   window    the same started without an option, which shows the window
//             (on the offscreen platform nobody sees it, but it is made)
//   bare      a QApplication on the offscreen platform with a listening
//             QLocalServer (bench_idle_bare)
//   first use the service signed in to the reference cloud on loopback
//             (tarnwick-devcloud), with a share holding one 12 MP JPEG;
//             measured once online with the share announced, then after
//             one listing of the share and one icon (getIcon=64) of the
//             photo through the cloud's JSON API
//
// Each program is started, left to settle and measured by VmRSS in
// /proc/<pid>/status; the candidates take turns for a number of rounds and
// each figure is the median of its rounds. The ratio is the idle service's
// to the bare application's.
//
// Usage: bench_idle_memory [rounds=3] [settle ms=2000]

#include "processrunner.h"
#include "referencecloudprocess.h"
#include "serviceprocess.h"

#include <QColor>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using TestSupport::ProcessResult;
using TestSupport::ProcessRunner;
using TestSupport::ReferenceCloudProcess;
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

double measureService(const QString& program, const QStringList& arguments, int settleMs)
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
    if (!service.start(runner, runner.program(program), arguments,
                       TestSupport::serviceLogFile(runner, runner.uid() == 0))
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

// One GET of the reference cloud's JSON API through curl; the body, or
// empty (with @p ok false) when the answer is not a success.
QByteArray apiGet(quint16 port, const QString& call, const QUrlQuery& query, bool* ok)
{
    QUrl url(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(call));
    url.setQuery(query);
    QProcess curl;
    curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-f"), QStringLiteral("--max-time"),
                                        QStringLiteral("60"), url.toString(QUrl::FullyEncoded)});
    const bool finished = curl.waitForFinished(70000);
    *ok = finished && curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0;
    return *ok ? curl.readAllStandardOutput() : QByteArray();
}

// A 4000×3000 photo-like JPEG: gradients and shapes, so that it neither
// compresses to nothing nor decodes trivially.
bool writePhoto(const QString& path)
{
    QImage image(4000, 3000, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = qRgb((x * 255) / image.width(), (y * 255) / image.height(), ((x ^ y) & 0xff));
    }
    QPainter painter(&image);
    for (int i = 0; i < 40; ++i)
        painter.fillRect(97 * i % 3800, 61 * i % 2800, 200, 150, QColor::fromHsv((i * 37) % 360, 200, 220));
    painter.end();
    return image.save(path, "JPEG", 90);
}

struct FirstUse
{
    double signedIn = -1; ///< online, share announced, nothing asked yet
    double afterUse = -1; ///< after one listing and one icon
};

FirstUse measureFirstUse(const QString& program, const QString& cloudProgram, int settleMs)
{
    FirstUse figures;
    ProcessRunner runner;
    QTemporaryDir sockets;
    if (!runner.isValid() || !sockets.isValid())
        return figures;
    ::chmod(QFile::encodeName(sockets.path()).constData(), 01777);
    runner.setEnvironment(QStringLiteral("TARNWICK_SOCKET_DIR"), sockets.path());

    // The reference cloud's default of five data connections.
    ReferenceCloudProcess cloud;
    if (!cloud.start(runner, runner.program(cloudProgram), 5, {}, kStartTimeoutMs)) {
        std::fprintf(stderr, "reference cloud did not start:\n%s\n", cloud.process().everything().constData());
        return figures;
    }
    const quint16 apiPort = cloud.apiPort();
    const QByteArray network = cloud.networkConfig(runner);
    const QString share = runner.home() + QStringLiteral("/Photos");
    const QString photo = share + QStringLiteral("/photo.jpg");
    if (TestSupport::setUpServiceConfig(runner, network).isEmpty() || !QDir().mkpath(share) || !writePhoto(photo)
        || ::chown(QFile::encodeName(share).constData(), runner.uid(), runner.gid()) != 0
        || ::chown(QFile::encodeName(photo).constData(), runner.uid(), runner.gid()) != 0) {
        std::fprintf(stderr, "cannot prepare the share\n");
        return figures;
    }

    const QString tarnwick = runner.program(program);
    ServiceProcess service;
    if (!service.start(runner, tarnwick, {QStringLiteral("--tray")},
                       TestSupport::serviceLogFile(runner, runner.uid() == 0))
        || !service.waitFor("Starting Tarnwick Daemon.", kStartTimeoutMs)) {
        std::fprintf(stderr, "service did not start:\n%s\n", service.everything().constData());
        return figures;
    }
    const ProcessResult login = runner.run(tarnwick, {QStringLiteral("--login")}, "alice\nwonderland\n", 120000);
    const ProcessResult added = runner.run(tarnwick, {QStringLiteral("--add-share"), share}, QByteArray(), 60000);
    if (!(login.out + login.err).contains("Online\n") || !added.finished) {
        std::fprintf(stderr, "sign-in failed:\n%s%s\n", login.err.constData(), service.everything().constData());
        stop(service.process());
        return figures;
    }
    // Online is not yet announced: wait until the cloud lists the share.
    bool announced = false;
    for (QDeadlineTimer deadline(60000); !announced && !deadline.hasExpired(); QThread::msleep(100)) {
        bool ok = false;
        announced = apiGet(apiPort, QStringLiteral("/nodes"), QUrlQuery(), &ok).contains("\"Photos\"");
    }
    if (!announced) {
        std::fprintf(stderr, "the share was never announced:\n%s\n", service.everything().constData());
        stop(service.process());
        return figures;
    }
    QThread::msleep(settleMs);
    const qint64 pid = service.process()->processId();
    figures.signedIn = residentMiB(pid);

    bool listed = false;
    bool previewed = false;
    const QByteArray listing = apiGet(apiPort, QStringLiteral("/list"), QUrlQuery({{"path", "/Photos"}}), &listed);
    const QByteArray icon = apiGet(apiPort, QStringLiteral("/preview"),
                                   QUrlQuery({{"path", "/Photos/photo.jpg"}, {"query", "getIcon=64"}}), &previewed);
    if (!listed || !listing.contains("photo.jpg") || !previewed || !icon.startsWith("\x89PNG")) {
        std::fprintf(stderr, "listing or preview failed (%d, %d bytes)\n%s\n", int(listing.size()), int(icon.size()),
                     service.everything().constData());
        stop(service.process());
        return figures;
    }
    QThread::msleep(settleMs);
    figures.afterUse = residentMiB(pid);
    stop(service.process());
    return figures;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const int rounds = std::max(1, args.value(1, QStringLiteral("3")).toInt());
    const int settleMs = std::max(0, args.value(2, QStringLiteral("2000")).toInt());

    const QString tarnwick = QStringLiteral(TWK_TARNWICK_PATH);
    std::vector<double> service;
    std::vector<double> window;
    std::vector<double> bare;
    std::vector<double> signedIn;
    std::vector<double> afterUse;
    for (int round = 0; round < rounds; ++round) {
        const double s = measureService(tarnwick, {QStringLiteral("--tray")}, settleMs);
        const double w = measureService(tarnwick, {}, settleMs);
        const double b = measureBare(QStringLiteral(TWK_BARE_PATH), settleMs);
        const FirstUse f = measureFirstUse(tarnwick, QStringLiteral(TWK_DEVCLOUD_PATH), settleMs);
        if (s <= 0 || w <= 0 || b <= 0 || f.signedIn <= 0 || f.afterUse <= 0)
            return 1;
        std::printf("round %d: service %.1f MiB, with window %.1f MiB, bare %.1f MiB, signed in %.1f MiB, "
                    "after first listing and preview %.1f MiB\n",
                    round + 1, s, w, b, f.signedIn, f.afterUse);
        service.push_back(s);
        window.push_back(w);
        bare.push_back(b);
        signedIn.push_back(f.signedIn);
        afterUse.push_back(f.afterUse);
    }
    const double s = median(service);
    const double b = median(bare);
    std::printf("idle service      %6.1f MiB RSS (--tray, no window)\n", s);
    std::printf("with the window   %6.1f MiB RSS (no option: the window is shown)\n", median(window));
    std::printf("bare application  %6.1f MiB RSS\n", b);
    std::printf("ratio             %6.2fx (median of %d rounds)\n", s / b, rounds);
    std::printf("signed in, idle   %6.1f MiB RSS (online, one share)\n", median(signedIn));
    std::printf("after first listing and preview: %.1f MiB\n", median(afterUse));
    return 0;
}
