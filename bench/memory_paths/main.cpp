// Memory the node keeps for paths the cloud has named: a real file worker on
// a thread of its own, driven over loopback TLS by the tests' link peer,
// makes and removes new names (MkDir/Remove, a file written and removed,
// MkDir/Rename/Remove), each name once. Resident memory (VmRSS) is read
// before and after, once as the allocator leaves it and once after
// malloc_trim(0) gives free pages back, so that what the node keeps shows
// apart from what the allocator holds on to.
//
// Goal: under 256 bytes per name, and resident memory back within 2 MiB of
// where it started once the names are gone.
//
// Usage: bench_memory_paths [names=20000] [--nested]
//   --nested: every name is a folder with a folder in it, removed at once

#include "localfilebackend.h"
#include "workerfixture.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>

#include <cstdio>

#include <malloc.h>

namespace {

long residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

struct Figures
{
    long raw = 0;
    long trimmed = 0;
};

Figures measure()
{
    Figures f;
    f.raw = residentKiB();
    ::malloc_trim(0);
    f.trimmed = residentKiB();
    return f;
}

bool ok(const std::unique_ptr<LinkMessage> &reply)
{
    return reply && reply->getResultCode() == LinkMessage::OK;
}

/** A folder with a folder in it, made and removed at once; false when a request failed. */
bool makeAndRemoveNested(WorkerFixture &fixture, int connection, const QString &name)
{
    return ok(fixture.request(connection, LinkMessage::MkDir, {{"filePath", name}}))
        && ok(fixture.request(connection, LinkMessage::MkDir, {{"filePath", name + QStringLiteral("/sub")}}))
        && ok(fixture.request(connection, LinkMessage::Remove, {{"filePath", name}, {"forced", true}}));
}

/**
 * Makes and removes the name @p i in one of three ways (or, @p nested, as a
 * folder with a folder in it); false when a request failed.
 */
bool makeAndRemove(WorkerFixture &fixture, int connection, int i, bool nested)
{
    const QString name = WorkerFixture::path(QStringLiteral("Music/name%1").arg(i));
    if (nested)
        return makeAndRemoveNested(fixture, connection, name);
    switch (i % 3) {
    case 0:
        return ok(fixture.request(connection, LinkMessage::MkDir, {{"filePath", name}}))
            && ok(fixture.request(connection, LinkMessage::Remove, {{"filePath", name}}));
    case 1: {
        const QString id = QStringLiteral("h%1").arg(i);
        return ok(fixture.request(connection, LinkMessage::FileOpen, {{"ID", id}, {"filePath", name}, {"write", true}}))
            && ok(fixture.request(connection, LinkMessage::FileWrite, {{"ID", id}}, "some bytes"))
            && ok(fixture.request(connection, LinkMessage::FileClose, {{"ID", id}}))
            && ok(fixture.request(connection, LinkMessage::FileInfo, {{"fullpath", name}}))
            && ok(fixture.request(connection, LinkMessage::Remove, {{"filePath", name}}));
    }
    default: {
        const QString renamed = name + QStringLiteral("r");
        return ok(fixture.request(connection, LinkMessage::MkDir, {{"filePath", name}}))
            && ok(fixture.request(connection, LinkMessage::Rename, {{"filePath", name}, {"newName", renamed}}))
            && ok(fixture.request(connection, LinkMessage::Remove, {{"filePath", renamed}}));
    }
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const bool nested = args.contains(QStringLiteral("--nested"));
    const QStringList counts = args.filter(QRegularExpression(QStringLiteral("^\\d+$")));
    const int names = counts.isEmpty() ? 20000 : counts.first().toInt();
    WorkerFixture fixture;
    // The stand-in cloud lives in this process too: it must not keep what it receives.
    fixture.peer().setKeepReceivedBytes(false);
    RunningWorker *worker = fixture.isValid() ? fixture.start() : nullptr;
    if (!worker) {
        std::fprintf(stderr, "the file worker did not connect\n");
        return 1;
    }
    // Names used once before the first figure: the code paths, thread
    // caches and connection buffers are warm by then.
    for (int i = 0; i < 600; ++i) {
        if (!makeAndRemove(fixture, worker->connection, names + i, nested)) {
            std::fprintf(stderr, "a request failed while warming up\n");
            return 1;
        }
    }
    const int recordsBefore = LocalFileBackend::recordCacheSize();
    const Figures before = measure();
    for (int i = 0; i < names; ++i) {
        if (!makeAndRemove(fixture, worker->connection, i, nested)) {
            std::fprintf(stderr, "a request for name %d failed\n", i);
            return 1;
        }
        if ((i + 1) % 5000 == 0) {
            std::printf("  %6d names ... RSS %.1f MiB\n", i + 1, residentKiB() / 1024.0);
            std::fflush(stdout);
        }
    }
    const Figures after = measure();
    const int recordsAfter = LocalFileBackend::recordCacheSize();

    const double perName = (after.trimmed - before.trimmed) * 1024.0 / names;
    const double perNameRaw = (after.raw - before.raw) * 1024.0 / names;
    std::printf("\n%d names made and removed through the file worker%s\n", names,
                nested ? " (folders with a folder in them)" : "");
    std::printf("  remembered records        %8d before, %d after\n", recordsBefore, recordsAfter);
    std::printf(
        "  RSS (as the allocator leaves it)  %7.1f MiB before, %7.1f MiB after: %+.1f MiB, %7.1f bytes per name\n",
        before.raw / 1024.0, after.raw / 1024.0, (after.raw - before.raw) / 1024.0, perNameRaw);
    std::printf(
        "  RSS (after malloc_trim)           %7.1f MiB before, %7.1f MiB after: %+.1f MiB, %7.1f bytes per name\n",
        before.trimmed / 1024.0, after.trimmed / 1024.0, (after.trimmed - before.trimmed) / 1024.0, perName);
    std::printf("  goal: < 256 bytes per name, RSS back within 2 MiB of where it started\n");
    const bool met = perNameRaw < 256 && (after.raw - before.raw) <= 2048;
    std::printf("  goal %s (judged on the RSS as the allocator leaves it)\n", met ? "met" : "NOT met");
    fixture.stop(worker);
    fixture.waitEnded(worker);
    return 0;
}
