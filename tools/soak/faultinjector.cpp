/*
 * Drives the fault episodes of a soak run one at a time. next takes the following kind from a
 * shuffled cycle, logs it in a short history and sets it going; finish ends it after a delay and
 * schedules the next one. Actions on the cloud run in the host's thread through queued or
 * blocking-queued calls, and actions on the node run the controller program as a child process. A
 * serial number ties each delayed step to its episode, so stop, which bumps it, lets every pending
 * step lapse. Results go to the shared stats, and tampering keeps the share model in step with the
 * files it changes.
 */
#include "faultinjector.h"

#include "cloudhost.h"
#include "content.h"
#include "processrunner.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTextStream>
#include <QTimer>

#include <algorithm>

namespace {

// These texts name the fault kinds in the output, in the stats and in the history that recent
// reports.
const QString kDataDropped = QStringLiteral("data connection dropped mid-transfer");
const QString kCommandDropped = QStringLiteral("command connection dropped");
const QString kRestarted = QStringLiteral("cloud stopped and restarted");
const QString kPings = QStringLiteral("pings left unanswered");
const QString kStall = QStringLiteral("cloud stopped reading mid-reply");
const QString kDisconnect = QStringLiteral("node told --disconnect/--connect");
const QString kShares = QStringLiteral("share added and removed");
const QString kDiskFull = QStringLiteral("share disk full");
const QString kTamper = QStringLiteral("files changed behind the node");

} // namespace

// The generator's seed is derived from the run's seed and truncated to 32 bits, so the same run
// seed gives the same fault order and the same choices inside each fault.
FaultInjector::FaultInjector(const Setup& setup, CloudHost* host, const TestSupport::ProcessRunner* runner,
                             ApiClient* api, ShareModel* model, SoakStats* stats, QObject* parent)
    : QObject(parent)
    , m_setup(setup)
    , m_host(host)
    , m_runner(runner)
    , m_api(api)
    , m_model(model)
    , m_stats(stats)
    , m_random(quint32(setup.seed * 104729 + 17))
{
}

void FaultInjector::start()
{
    m_running = true;
    QTimer::singleShot(m_setup.gapMs, this, &FaultInjector::next);
}

void FaultInjector::onHost(std::function<void()> call)
{
    // The call is queued: this returns at once and the call runs later in the host's thread.
    QMetaObject::invokeMethod(m_host, std::move(call), Qt::QueuedConnection);
}

bool FaultInjector::askHost(std::function<bool()> call)
{
    bool answer = false;
    // The caller waits until the host's thread has run the call, which is why answer and call can
    // be captured by reference; under Qt's rules, calling this from the host's own thread would
    // wait forever.
    QMetaObject::invokeMethod(
        m_host, [&answer, &call] { answer = call(); }, Qt::BlockingQueuedConnection);
    return answer;
}

void FaultInjector::controller(const QStringList& arguments, std::function<void(int)> done)
{
    std::unique_ptr<QProcess> started = m_runner->start(m_setup.tarnwick, arguments);
    // A controller that could not be started reports -1 at once, the same as one that crashed or
    // was killed.
    if (!started) {
        done(-1);
        return;
    }
    // The process is handed from the unique pointer to Qt ownership under this injector and is
    // deleted once it has finished.
    QProcess* process = started.release();
    process->setParent(this);
    auto* limit = new QTimer(process);
    limit->setSingleShot(true);
    // The kill after 30 s ends in finished with a crash exit, which becomes -1 below.
    connect(limit, &QTimer::timeout, process, [process] { process->kill(); });
    limit->start(30000);
    connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [process, done, arguments, this](int code, QProcess::ExitStatus status) {
                // Any exit other than a normal one counts as -1, and a non-zero result is logged
                // as a problem with the last 300 bytes of standard error.
                const int result = status == QProcess::NormalExit ? code : -1;
                if (result != 0)
                    m_stats->problem(QStringLiteral("controller %1 ended with %2: %3")
                                         .arg(arguments.join(QLatin1Char(' ')))
                                         .arg(result)
                                         .arg(QString::fromUtf8(process->readAllStandardError().right(300))));
                process->deleteLater();
                done(result);
            });
}

void FaultInjector::finish(int afterMs)
{
    // If the serial has moved on, a newer fault or stop has taken over, and this end is dropped.
    const quint64 serial = m_serial;
    QTimer::singleShot(afterMs, this, [this, serial] {
        if (serial != m_serial)
            return;
        m_busy = false;
        if (!m_history.isEmpty())
            m_history.last().end = QDateTime::currentMSecsSinceEpoch();
        if (m_running)
            QTimer::singleShot(int(m_setup.gapMs / 2 + m_random.bounded(m_setup.gapMs)), this, &FaultInjector::next);
    });
}

QString FaultInjector::recent(qint64 ms) const
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QStringList seen;
    for (const Episode& episode : m_history) {
        // Episodes still under way (end 0) are always listed; finished ones are listed only if
        // they ended within the last ms milliseconds.
        if (episode.end != 0 && episode.end < now - ms)
            continue;
        seen << QStringLiteral("%1 (began %2 s before, %3)")
                    .arg(episode.kind)
                    .arg((now - episode.begin) / 1000)
                    .arg(episode.end == 0 ? QStringLiteral("going on")
                                          : QStringLiteral("ended %1 s before").arg((now - episode.end) / 1000));
    }
    return seen.isEmpty() ? QStringLiteral("none") : seen.join(QStringLiteral("; "));
}

void FaultInjector::next()
{
    // Only one fault runs at a time: next does nothing while a fault is under way or after stop.
    if (!m_running || m_busy)
        return;
    if (m_cycle.isEmpty()) {
        // Each round has eleven entries, with dropped data, stall and tamper appearing twice, plus
        // disk full when a tmpfs exists; the round is reshuffled with the seeded generator
        // whenever it has been used up.
        m_cycle = QStringList{kDataDropped, kCommandDropped, kRestarted,   kPings, kStall, kDisconnect,
                              kShares,      kTamper,         kDataDropped, kStall, kTamper};
        if (!m_setup.fullShareDisk.isEmpty())
            m_cycle << kDiskFull;
        std::shuffle(m_cycle.begin(), m_cycle.end(), m_random);
    }
    const QString kind = m_cycle.takeFirst();
    m_history.append({kind, QDateTime::currentMSecsSinceEpoch(), 0});
    // The history keeps only the 50 newest episodes.
    while (m_history.size() > 50)
        m_history.removeFirst();
    m_busy = true;
    const quint64 serial = ++m_serial;
    QTextStream(stdout) << "soak: " << QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz"))
                        << " fault: " << kind << Qt::endl;
    // Dropped data and stalls are counted below, and only when they actually hit a connection;
    // every other kind is counted as it starts.
    if (kind != kDataDropped && kind != kStall)
        ++m_stats->faults[kind];

    if (kind == kDataDropped) {
        // Several in a row, so that some hit a transfer.
        for (int i = 0; i < 3; ++i) {
            // Three drops go out at 0, 400 and 800 ms, and the finish at 1500 ms comes after the
            // last of them.
            QTimer::singleShot(i * 400, this, [this] {
                if (askHost([host = m_host] { return host->dropDataConnection(); }))
                    ++m_stats->faults[kDataDropped];
            });
        }
        finish(1500);
    } else if (kind == kCommandDropped) {
        onHost([host = m_host] { host->dropCommandConnection(); });
        finish(6000);
    } else if (kind == kRestarted) {
        // The cloud stays down for 1000 to 3999 ms, and the finish delay adds 6 s for the node to
        // reconnect.
        const int down = int(1000 + m_random.bounded(3000));
        onHost([host = m_host, down] { host->restart(down); });
        finish(down + 6000);
    } else if (kind == kPings) {
        onHost([host = m_host] { host->setAnswerPings(false); });
        // Pings go unanswered for 25 s, and then the node gets 6 s to recover before the next
        // fault.
        QTimer::singleShot(25000, this, [this, serial] {
            if (serial != m_serial)
                return;
            onHost([host = m_host] { host->setAnswerPings(true); });
            finish(6000);
        });
    } else if (kind == kStall) {
        // The cloud stops reading for 3000 to 7999 ms.
        const int stallMs = int(3000 + m_random.bounded(5000));
        // Wait for a connection that carries a request (at most 5 s).
        auto attempt = std::make_shared<std::function<void(int)>>();
        *attempt = [this, stallMs, attempt, serial](int left) {
            if (serial != m_serial)
                return;
            const bool stalled = askHost([host = m_host, stallMs] { return host->stallDataConnection(stallMs); });
            if (stalled)
                ++m_stats->faults[kStall];
            // The first try starts with 50 left, so there are up to 51 tries 100 ms apart. The
            // shared pointer lets each try schedule the next through the same function, and after
            // the last miss the fault ends without a stall.
            if (stalled || left <= 0) {
                finish(stallMs + 1000);
                return;
            }
            QTimer::singleShot(100, this, [attempt, left] { (*attempt)(left - 1); });
        };
        (*attempt)(50);
    } else if (kind == kDisconnect) {
        // The exit code is ignored: the reconnect follows 2000 to 5999 ms later whatever the
        // disconnect did.
        controller({QStringLiteral("--disconnect")}, [this, serial](int) {
            QTimer::singleShot(int(2000 + m_random.bounded(4000)), this, [this, serial] {
                if (serial != m_serial)
                    return;
                controller({QStringLiteral("--connect")}, [this](int) { finish(6000); });
            });
        });
    } else if (kind == kShares) {
        // The extra folder is shared under the name extra, and the lists and downloads below are
        // counted in the stats whatever they return.
        controller({QStringLiteral("--add-share"), QStringLiteral("extra:") + m_setup.extraShareDisk}, [this,
                                                                                                        serial](int) {
            if (serial != m_serial)
                return;
            // Requests on the share while it goes away: any answer will do, as long as one comes.
            for (int i = 0; i < 4; ++i) {
                // Four rounds go out 300 ms apart, from 0 to 900 ms, while the removal starts at
                // 500 ms, so some requests race the share going away.
                QTimer::singleShot(i * 300, this, [this] {
                    m_api->call("GET", QStringLiteral("/list"), {{QStringLiteral("path"), QStringLiteral("/extra")}},
                                {}, false, [this](const ApiResult& result) {
                                    m_stats->count(QStringLiteral("list (share coming and going)"), result);
                                });
                    m_api->call("GET", QStringLiteral("/download"),
                                {{QStringLiteral("path"), QStringLiteral("/extra/big.bin")}}, {}, true,
                                [this](const ApiResult& result) {
                                    m_stats->count(QStringLiteral("read (share coming and going)"), result);
                                });
                });
            }
            QTimer::singleShot(500, this, [this] {
                controller({QStringLiteral("--remove-share"), QStringLiteral("extra")}, [this](int) { finish(2000); });
            });
        });
    } else if (kind == kDiskFull) {
        // The tmpfs stays full for 4000 to 7999 ms.
        fillDisk();
        QTimer::singleShot(int(4000 + m_random.bounded(4000)), this, [this, serial] {
            if (serial != m_serial)
                return;
            freeDisk();
            finish(500);
        });
    } else if (kind == kTamper) {
        tamper();
        finish(2000);
    }
}

void FaultInjector::fillDisk()
{
    m_filler = m_setup.fullShareDisk + QStringLiteral("/.filler");
    QFile file(m_filler);
    if (!file.open(QIODevice::WriteOnly))
        return;
    const QByteArray block(256 * 1024, 'f');
    // Writes 256 KiB blocks until a write comes up short or a flush fails, which is how a full
    // disk shows itself.
    while (file.write(block) == block.size() && file.flush()) {}
}

void FaultInjector::freeDisk()
{
    // There is nothing to free when no filler was written, as when stop runs without a disk-full
    // fault.
    if (!m_filler.isEmpty())
        QFile::remove(m_filler);
    m_filler.clear();
}

void FaultInjector::tamper()
{
    // Files that a request reads right now first: that is where it hurts.
    QStringList chosen;
    for (const QString& path : m_model->paths()) {
        const ModelFile& file = m_model->file(path);
        // The first picks are up to 3 files that have readers right now, no writer and a known
        // state, and that are not images.
        if (file.readers > 0 && !file.writer && file.certain && !file.image && chosen.size() < 3)
            chosen << path;
    }
    // Random picks then add files up to 5; the first repeat or failed pick ends the search, so
    // fewer files may be chosen.
    while (chosen.size() < 5) {
        const QString path = m_model->pick(m_random, [](const QString&, const ModelFile& file) {
            return !file.writer && file.certain && !file.image;
        });
        if (path.isEmpty())
            break;
        if (!chosen.contains(path))
            chosen << path;
        else
            break;
    }
    for (const QString& path : chosen) {
        ModelFile& file = m_model->file(path);
        // The version is bumped before the file changes, and resync then recomputes the hash and
        // size from disk, or drops the entry if the file can no longer be read.
        ++file.version;
        // One of three changes is chosen with equal odds: append 1000 to 100999 bytes, cut the
        // file to half its size, or rewrite it with a fresh random size of up to 2 MiB.
        const int how = int(m_random.bounded(3));
        QFile disk(m_model->diskPath(path));
        if (how == 0) {
            // Appended to.
            const QByteArray more = Content::bytes(m_random.generate64(), 1000 + m_random.bounded(100000));
            if (disk.open(QIODevice::Append))
                disk.write(more);
        } else if (how == 1) {
            // Cut short.
            if (disk.open(QIODevice::ReadWrite))
                disk.resize(disk.size() / 2);
        } else {
            // Rewritten in place.
            const QByteArray fresh = Content::bytes(m_random.generate64(),
                                                    Content::randomSize(m_random, qint64(2) * 1024 * 1024));
            if (disk.open(QIODevice::WriteOnly | QIODevice::Truncate))
                disk.write(fresh);
        }
        disk.close();
        m_model->resync(path);
    }
}

void FaultInjector::stop(std::function<void()> then)
{
    // Bumping the serial makes every pending delayed step of the current fault lapse, its finish
    // included, so no next fault gets scheduled.
    m_running = false;
    ++m_serial;
    freeDisk();
    onHost([host = m_host] {
        host->setAnswerPings(true);
        // A cloud that is down from a restart fault comes back at once.
        if (!host->isUp())
            host->restart(0);
    });
    // then runs once the controller ends, whatever its exit code.
    controller({QStringLiteral("--connect")}, [then](int) { then(); });
}
