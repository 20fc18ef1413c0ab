// Benchmark of the resource tree's listings and moves. Prints each figure
// beside a reference measured in the same run, and the ratio.
//
//   bench_resources_listing [entries]   (default: 10,000, then 100,000)
#include "hostresource.h"
#include "localdb.h"
#include "processallocator.h"
#include "recordcache.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

double medianOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool runFfmpeg(const QStringList &args)
{
    QProcess p;
    p.start("ffmpeg", QStringList{"-v", "error", "-y"} + args);
    return p.waitForFinished(60000) && p.exitCode() == 0;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

/** Fills @p dir with @p count files: a quarter each images, audio, text and others. */
bool makeFolder(const QString &dir, const QString &scratch, int count)
{
    // Real media made once, then copied: every audio copy carries its tags.
    const QString jpg = scratch + "/sample.jpg";
    const QString png = scratch + "/sample.png";
    const QString mp3 = scratch + "/sample.mp3";
    const QString m4a = scratch + "/sample.m4a";
    if (!runFfmpeg({"-f", "lavfi", "-i", "testsrc=s=320x240", "-frames:v", "1", jpg})
        || !runFfmpeg({"-f", "lavfi", "-i", "testsrc=s=64x64", "-frames:v", "1", png})
        || !runFfmpeg({"-f", "lavfi", "-i", "sine=d=1", "-c:a", "libmp3lame", "-metadata", "title=Tone", "-metadata",
                       "artist=Bench", "-metadata", "album=Listing", mp3})
        || !runFfmpeg({"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac", "-metadata", "title=Tone", m4a}))
        return false;
    const QByteArray media[] = {readAll(jpg), readAll(png), readAll(mp3), readAll(m4a)};
    const char *others[] = {"pdf", "zip", "docx", "bin", "csv", "html"};
    for (int i = 0; i < count; ++i) {
        QString name;
        QByteArray content;
        switch (i % 4) {
        case 0:
            name = QString("photo%1.%2").arg(i).arg(i % 8 == 0 ? "jpg" : "png");
            content = media[i % 8 == 0 ? 0 : 1];
            break;
        case 1:
            name = QString("track%1.%2").arg(i).arg(i % 8 == 1 ? "mp3" : "m4a");
            content = media[i % 8 == 1 ? 2 : 3];
            break;
        case 2:
            name = QString("note%1.%2").arg(i).arg(i % 8 == 2 ? "md" : "txt");
            content = QString("Note %1\n=====\nA few words about item %1.\n\nMore text.\n").arg(i).toUtf8();
            break;
        default:
            name = QString("file%1.%2").arg(i).arg(others[i % 6]);
            content = QByteArray(2048, char('a' + i % 26));
        }
        QFile f(dir + "/" + name);
        if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
            return false;
    }
    return true;
}

/**
 * The time `ls -l` takes for @p dir, from starting it to its end. It is
 * started with posix_spawn, which doesn't copy this process: a fork would
 * make the reference pay for the size of this process's memory and leave
 * every page of it write-protected, so that the next listing would pay a
 * page fault per page it writes to.
 */
double lsMs(const QString &dir)
{
    const QByteArray path = QFile::encodeName(dir);
    char ls[] = "ls";
    char dashL[] = "-l";
    char *const argv[] = {ls, dashL, const_cast<char *>(path.constData()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    QElapsedTimer t;
    t.start();
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, "ls", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0)
        return -1;
    // Its end is awaited for a minute at most.
    const int pidFd = int(::syscall(SYS_pidfd_open, pid, 0));
    pollfd end{pidFd, POLLIN, 0};
    const bool ended = pidFd >= 0 && ::poll(&end, 1, 60000) == 1;
    const double ms = t.nsecsElapsed() / 1e6;
    if (pidFd >= 0)
        ::close(pidFd);
    if (!ended)
        ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return ended ? ms : -1;
}

/** One FileInfo request with children, as the file worker answers it. */
double fileInfoWithChildrenMs(HostResource &host, int *entries)
{
    QElapsedTimer t;
    t.start();
    CloudResource *dir = host.getChildClone({"Bench", "folder"}, QString(), false);
    const auto data = dir->getData();
    const auto children = dir->getEntryData();
    if (dir->isCopy())
        delete dir;
    *entries = children.size();
    return data.isEmpty() ? -1 : t.nsecsElapsed() / 1e6;
}

/** The resident memory of this process, in KiB. */
long residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return 0;
}

/**
 * Lists a folder of @p count files, first with the caches dropped and then
 * repeatedly, beside `ls -l` of the same folder; prints the rows. False when
 * the folder could not be made or the listing came out wrong.
 */
bool listingRows(const QString &base, int count)
{
    const QString share = base + QStringLiteral("/share%1").arg(count);
    const QString folder = share + QStringLiteral("/folder");
    QDir().mkpath(folder);
    std::printf("Preparing %d files in %s ...\n", count, qPrintable(folder));
    std::fflush(stdout);
    if (!makeFolder(folder, base, count)) {
        std::fprintf(stderr, "could not make the test folder (is ffmpeg installed?)\n");
        return false;
    }
    const double scale = 10000.0 / count;

    QTemporaryDir docRoot, theme;
    HostResource host("benchhost", docRoot.path(), theme.path());
    host.addLocalResource("Bench", share);
    int entries = 0;
    // The reference and the node take turns, so that a machine busy with
    // other work slows both alike: ls -l (warm) before each listing. A first
    // listing finds nothing cached in the process: measured three times with
    // the caches dropped before each; the repeated listing five times.
    lsMs(folder);
    std::vector<double> ls;
    std::vector<double> firsts;
    const long before = residentKiB();
    for (int i = 0; i < 3; ++i) {
        ls.push_back(lsMs(folder));
        LocalFileBackend::clearRecordCache();
        firsts.push_back(fileInfoWithChildrenMs(host, &entries));
    }
    const double first = medianOf(firsts) * scale;
    fileInfoWithChildrenMs(host, &entries);
    std::vector<double> again;
    for (int i = 0; i < 5; ++i) {
        ls.push_back(lsMs(folder));
        again.push_back(fileInfoWithChildrenMs(host, &entries));
    }
    const double lsPer = medianOf(ls) * scale;
    const double repeated = medianOf(again) * scale;
    const long after = residentKiB();
    if (entries != count) {
        std::fprintf(stderr, "listing returned %d entries, expected %d\n", entries, count);
        return false;
    }

    std::printf("\nFileInfo with children, %d entries (ms per 10,000 entries)\n", count);
    std::printf("  ls -l (reference)      %8.1f ms   (median of 8, taking turns with the listings)\n", lsPer);
    std::printf("  first listing          %8.1f ms   ratio %5.2fx ls -l  (goal <= 4x; median of 3, caches dropped)\n",
                first, first / lsPer);
    std::printf("  repeated listing       %8.1f ms   ratio %5.2fx ls -l  (goal <= 1x; median of 5)\n", repeated,
                repeated / lsPer);
    const int records = LocalFileBackend::recordCacheSize();
    const qint64 cacheBytes = LocalFileBackend::recordCacheBytes();
    std::printf("  record cache           %8d records, %.1f MiB (%.0f bytes per record; cap %.0f MiB)\n", records,
                cacheBytes / 1048576.0, records ? double(cacheBytes) / records : 0.0,
                RecordCache::kDefaultMaxBytes / 1048576.0);
    std::printf("  resident memory grew   %8.1f MiB over these listings", (after - before) / 1024.0);
    // What stays once the allocator gives free pages back, as a file worker
    // has it do after answering a large folder.
    QElapsedTimer trimTime;
    trimTime.start();
    ProcessAllocator::returnFreedPages();
    const double trimMs = trimTime.nsecsElapsed() / 1e6;
    std::printf(", %.1f MiB once free pages are given back (in %.1f ms)", (residentKiB() - before) / 1024.0, trimMs);
    std::printf("\n");
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // The allocator as the service runs with it.
    ProcessAllocator::configure();
    QCoreApplication app(argc, argv);
    // One count from the command line, else 10,000 and 100,000 entries.
    const std::vector<int> counts = argc > 1 ? std::vector<int>{QString(argv[1]).toInt()}
                                             : std::vector<int>{10000, 100000};
    QTemporaryDir base(QDir::tempPath() + "/twk-bench-XXXXXX");
    // Keeping the folder lets a profiler look at the listing on its own.
    base.setAutoRemove(!qEnvironmentVariableIsSet("TWK_BENCH_KEEP"));

    // As in the service, the listing asks the share database for each entry's link.
    QTemporaryDir dbDir;
    LocalDB::instance()->createDb(dbDir.path());
    std::printf("Share database %s\n", LocalDB::instance()->m_ready ? "ready" : "NOT ready");
    for (int count : counts) {
        if (!listingRows(base.path(), count))
            return 1;
    }

    QTemporaryDir docRoot, theme;
    QDir().mkpath(base.path() + "/share");
    HostResource host("benchhost", docRoot.path(), theme.path());
    host.addLocalResource("Bench", base.path() + "/share");

    // A 1 GiB file moved within the share, beside a plain rename.
    const QString big = base.path() + "/share/big.bin";
    const QString other = base.path() + "/share/other.bin";
    for (const QString &path : {big, other}) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0 || ::posix_fallocate(fd, 0, 1LL << 30) != 0) {
            std::fprintf(stderr, "could not allocate 1 GiB at %s\n", qPrintable(path));
            return 1;
        }
        ::close(fd);
    }
    QDir().mkpath(base.path() + "/share/to");
    // Each round moves there and back: through the tree with move(), through
    // the tree with rename(), and with the bare system call.
    auto throughTree = [&](const QString &from, const QString &to, bool useMove) {
        QElapsedTimer t;
        t.start();
        CloudResource *src = host.getChildClone(QStringList{"Bench"} + from.split('/'), QString(), true);
        const QString target = host.getLocalPath(QStringList{"Bench"} + to.split('/'));
        const bool done = src && (useMove ? src->move(target) : src->rename(target));
        delete src;
        return done ? t.nsecsElapsed() / 1e6 : -1.0;
    };
    std::vector<double> moves, treeRenames, renames;
    for (int i = 0; i < 6; ++i) {
        const bool there = i % 2 == 0;
        const double m = throughTree(there ? "big.bin" : "to/big.bin", there ? "to/big.bin" : "big.bin", true);
        const double r = throughTree(there ? "other.bin" : "to/other.bin", there ? "to/other.bin" : "other.bin", false);
        if (m < 0 || r < 0) {
            std::fprintf(stderr, "move or rename failed\n");
            return 1;
        }
        moves.push_back(m);
        treeRenames.push_back(r);
        const QString a = base.path() + (there ? "/share/to/other.bin" : "/share/other.bin");
        const QString b = base.path() + (there ? "/share/other.bin" : "/share/to/other.bin");
        QElapsedTimer t;
        t.start();
        ::rename(QFile::encodeName(a).constData(), QFile::encodeName(b).constData());
        renames.push_back(t.nsecsElapsed() / 1e6);
        ::rename(QFile::encodeName(b).constData(), QFile::encodeName(a).constData());
    }
    const double move = medianOf(moves);
    const double treeRename = medianOf(treeRenames);
    const double rename = medianOf(renames);
    std::printf("\nMoving a 1 GiB file within a share (median of 6)\n");
    std::printf("  rename(2) alone           %8.3f ms\n", rename);
    std::printf("  rename through the tree   %8.3f ms   (reference: lookup, rename, bookkeeping)\n", treeRename);
    std::printf("  move through the tree     %8.3f ms   ratio %5.2fx the tree's rename\n", move, move / treeRename);
    return 0;
}
