/*
 * Runs one soak test of the node against a reference cloud and reports whether its invariants
 * held. The steps run as a chain of callbacks. start() calls prepare(), which sets up the process
 * runner, the socket folder, the cloud on its own thread, the node's config, the generated shares
 * and the node process. Then it waits for the service socket and moves on through login(),
 * addShares() and running(). running() starts the workers and faults for the set time and samples
 * memory. After that, wrapUp(), verify(), readBack(), quitNode() and report() run in that order.
 * finished() carries -1 when the run could not start, otherwise the number of failed invariants.
 */
#include "soakrun.h"

#include "apiclient.h"
#include "cloudhost.h"
#include "content.h"
#include "faultinjector.h"
#include "processrunner.h"
#include "soakworker.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTextStream>
#include <QTimer>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The one cloud account: given to the cloud as "user:password" and fed to the controller's --login
// on standard input, one line each.
const QString kUser = QStringLiteral("soak");
const QString kPassword = QStringLiteral("soak password");
// The tmpfs share is added and used only when the tmpfs could be mounted, which is tested
// everywhere by m_fullDisk being non-empty.
const QString kMainShare = QStringLiteral("soak");
const QString kFullShare = QStringLiteral("full");

// All output goes through this one stream; Qt::endl flushes it, so lines appear while the run goes
// on.
QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

// For example, 3145728 bytes gives "3.0 MiB".
QString mib(qint64 bytes)
{
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MiB");
}

} // namespace

SoakRun::SoakRun(const SoakOptions& options, QObject* parent)
    : QObject(parent)
    , m_options(options)
{
}

// The node is killed before the cloud goes away. The host is deleted inside its own thread by a
// blocking queued call, and this must come before quit(): a blocking call into a thread with no
// event loop would never return.
SoakRun::~SoakRun()
{
    if (m_node && m_node->state() != QProcess::NotRunning) {
        m_node->kill();
        m_node->waitForFinished(5000);
    }
    if (m_host) {
        QMetaObject::invokeMethod(
            m_host, [host = m_host] { delete host; }, Qt::BlockingQueuedConnection);
        m_host = nullptr;
    }
    m_cloudThread.quit();
    m_cloudThread.wait();
    // A lazy unmount detaches the tmpfs even if something still holds it open.
    if (m_mounted)
        QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), m_fullDisk});
}

// The socket name carries the runner's uid in hex, e.g. uid 1000 gives "twkservice-3e8". It is
// polled every 200 ms for up to 60 s, and then sign-in gets 30 retries.
void SoakRun::start()
{
    QString error;
    if (!prepare(&error)) {
        abort(error);
        return;
    }
    // The controller only finds a service that listens already.
    const QString socket = m_sockets.path() + QStringLiteral("/twkservice-%1").arg(m_runner->uid(), 0, 16);
    pollUntil([socket] { return QFileInfo::exists(socket); }, 60000,
              [this](bool started) {
                  if (!started) {
                      abort(QStringLiteral("the node did not start its service"));
                      return;
                  }
                  login(30);
              });
}

// Reports -1, which no count of failed invariants can be, and shows at most the last 4000 bytes of
// the node's output.
void SoakRun::abort(const QString& why)
{
    out() << "soak: cannot run: " << why << Qt::endl;
    if (!m_nodeOutput.isEmpty())
        out() << "--- node output (end) ---\n" << QString::fromUtf8(m_nodeOutput.right(4000)) << Qt::endl;
    emit finished(-1);
}

// When the node runs under another uid, it must own the folders and files it shares, or it
// couldn't write them; a failed chown is ignored.
void SoakRun::handOver(const QString& path)
{
    if (m_runner->switchesUser())
        (void)::chown(QFile::encodeName(path).constData(), m_runner->uid(), m_runner->gid());
}

// The order matters. The cloud must be up before the config is written, since the config needs the
// ports it bound. All environment must be set before the node starts. Any false return leaves
// start() to call abort().
bool SoakRun::prepare(QString* error)
{
    m_runner = std::make_unique<TestSupport::ProcessRunner>();
    if (!m_runner->isValid()) {
        *error = m_runner->errorString();
        return false;
    }
    if (!m_sockets.isValid()) {
        *error = QStringLiteral("no temporary folder for the sockets");
        return false;
    }
    ::chmod(QFile::encodeName(m_sockets.path()).constData(), 01777);
    m_runner->setEnvironment(QStringLiteral("TARNWICK_SOCKET_DIR"), m_sockets.path());
    // Leaks are the unit tests' business; a large quarantine would hide growth.
    m_runner->setEnvironment(QStringLiteral("ASAN_OPTIONS"),
                             QStringLiteral("detect_leaks=0:quarantine_size_mb=16:detect_stack_use_after_return=0"));
    m_tarnwick = m_runner->program(m_options.tarnwick);
    if (m_tarnwick.isEmpty()) {
        *error = QStringLiteral("the node program %1 can't be used").arg(m_options.tarnwick);
        return false;
    }
    const QDir home(m_runner->home());

    DevCloudOptions cloud;
    cloud.dataDir = home.filePath(QStringLiteral("cloud"));
    // Port 0 lets the cloud take free ports; they are read back through linkPort(), restPort() and
    // apiPort().
    cloud.linkPort = 0;
    cloud.restPort = 0;
    cloud.apiPort = 0;
    cloud.maxConnections = m_options.maxConnections;
    cloud.replyTimeoutMs = m_options.replyTimeoutMs;
    cloud.users = QStringList{kUser + QLatin1Char(':') + kPassword};
    // Owned by hand rather than by a Qt parent, because it lives in the cloud thread and is
    // deleted there in the destructor.
    m_host = new CloudHost(cloud);
    m_host->moveToThread(&m_cloudThread);
    m_cloudThread.start();
    bool started = false;
    // Runs in the cloud thread. Writing to the local started is fine because this thread waits
    // until the call returns.
    QMetaObject::invokeMethod(
        m_host,
        [this, &started] {
            m_host->watchBlocking();
            started = m_host->start();
        },
        Qt::BlockingQueuedConnection);
    if (!started) {
        *error = QStringLiteral("the reference cloud did not start");
        return false;
    }
    // The host lives in another thread, so these lambdas run queued in this object's thread.
    connect(m_host, &CloudHost::restarted, this, [this](bool ok) {
        if (!ok)
            m_stats.problem(QStringLiteral("the reference cloud could not come back on its ports"));
    });
    connect(m_host, &CloudHost::replyTimedOut, this, [this](const QString& requestType) {
        // exchange(0) reads and resets the longest hold-up, so each report covers only the time
        // since the previous time-out.
        const qint64 blocked = m_host->recentBlockMs.exchange(0);
        m_stats.problem(
            QStringLiteral("the node left a %1 request unanswered for %2 s; the cloud's own thread was "
                           "held up to %3 ms meanwhile (faults meanwhile: %4)")
                .arg(requestType)
                .arg(m_options.replyTimeoutMs / 1000)
                .arg(blocked)
                .arg(m_faults ? m_faults->recent(m_options.replyTimeoutMs + 5000) : QStringLiteral("none")));
    });
    // The client's time-out is 15 s longer than the cloud's reply time-out, so for a hung request
    // the cloud gives up first.
    m_api = new ApiClient(m_host->apiPort(), m_options.replyTimeoutMs + 15000, this);

    {
        QSettings settings(home.filePath(QStringLiteral("tarnwick.conf")), QSettings::IniFormat);
        settings.setValue(QStringLiteral("Network/host"), QStringLiteral("localhost"));
        settings.setValue(QStringLiteral("Network/port"), m_host->linkPort());
        settings.setValue(QStringLiteral("Network/restUrl"), QStringLiteral("https://localhost/rest"));
        settings.setValue(QStringLiteral("Network/restPort"), m_host->restPort());
        settings.setValue(QStringLiteral("Network/restCA"), home.filePath(QStringLiteral("cloud/ca.crt")));
        // 64 MiB; the generated files are bounded by maxSize (4 MiB by default).
        settings.setValue(QStringLiteral("Network/maxFileSize"), 64 * 1024 * 1024);
        settings.setValue(QStringLiteral("FileNode/ProfilePath"), home.filePath(QStringLiteral("profile")));
        if (!m_options.nodeLog.isEmpty()) {
            // Everything, in one file that never rotates; copied out at the
            // end for a look at what the node did around a fault.
            settings.setValue(QStringLiteral("logging/minLevel"), 0);
            // 2^40 bytes, a terabyte, so the log never reaches its rotation size during a run.
            settings.setValue(QStringLiteral("logging/maxSize"), qint64(1) << 40);
        }
    }
    m_runner->setEnvironment(QStringLiteral("TARNWICK_CONFIG"), home.filePath(QStringLiteral("tarnwick.conf")));

    out() << "soak: seed " << m_options.seed << ", " << m_options.minutes << " min, " << m_options.files
          << " files up to " << mib(m_options.maxSize) << ", " << m_options.workers << " workers on "
          << m_options.maxConnections << " data connections" << Qt::endl;
    QElapsedTimer generation;
    generation.start();
    const QString share = home.filePath(QStringLiteral("share"));
    if (!generateShare(share, kMainShare, m_options.files, m_options.maxSize)) {
        *error = QStringLiteral("could not generate the share");
        return false;
    }
    m_extraDisk = home.filePath(QStringLiteral("extra"));
    QDir().mkpath(m_extraDisk);
    handOver(m_extraDisk);
    {
        QFile big(m_extraDisk + QStringLiteral("/big.bin"));
        big.open(QIODevice::WriteOnly);
        // A 2 MiB file whose content follows seed + 3, left in the extra folder that the fault
        // injector is given.
        big.write(Content::bytes(m_options.seed + 3, qint64(2) * 1024 * 1024));
        big.close();
        handOver(big.fileName());
    }
    m_fullDisk = home.filePath(QStringLiteral("full"));
    // Only root can mount a tmpfs. Otherwise m_fullDisk is cleared, and every later step leaves
    // the full share out.
    if (::geteuid() == 0) {
        if (!mountFullDisk(m_fullDisk)) {
            *error = QStringLiteral("could not mount a tmpfs on %1").arg(m_fullDisk);
            return false;
        }
        // Six files of at most a sixteenth of the tmpfs, e.g. 1 MiB each with the default 16 MiB,
        // so requests can still fill the rest.
        generateShare(m_fullDisk, kFullShare, 6, m_options.fullDiskBytes / 16);
    } else {
        out() << "soak: not root, so no tmpfs: the full-disk fault is skipped" << Qt::endl;
        m_fullDisk.clear();
    }
    qint64 bytes = 0;
    for (const QString& path : m_model.paths())
        bytes += m_model.file(path).size;
    out() << "soak: generated " << m_model.fileCount() << " files, " << mib(bytes) << ", " << m_model.folders().size()
          << " folders in " << generation.elapsed() / 1000 << " s" << Qt::endl;

    // Standard error is merged into standard output, so sanitizer reports arrive through
    // readyRead.
    m_node = m_runner->start(m_tarnwick, {}, QProcess::MergedChannels);
    if (!m_node) {
        *error = QStringLiteral("the node did not start");
        return false;
    }
    // The pid is kept for the NodeStats figures taken later in the run.
    m_nodePid = m_node->processId();
    connect(m_node.get(), &QProcess::readyRead, this, [this] {
        const QByteArray bytes = m_node->readAll();
        // Each chunk is searched for sanitizer markers. A hit is recorded as a problem, and that
        // makes the no-crash invariant fail.
        if (bytes.contains("ERROR: AddressSanitizer") || bytes.contains("runtime error:")
            || bytes.contains("ERROR: LeakSanitizer") || bytes.contains("ThreadSanitizer")) {
            m_sanitizerReport = true;
            m_stats.problem(QStringLiteral("the node reports:\n") + QString::fromUtf8(bytes.left(6000)));
        }
        m_nodeOutput += bytes;
        // Over 4 MiB of kept output, only the last 1 MiB stays.
        if (m_nodeOutput.size() > 4 * 1024 * 1024)
            m_nodeOutput = m_nodeOutput.right(1024 * 1024);
    });
    connect(m_node.get(), QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this](int code, QProcess::ExitStatus status) {
                // A crash gives -1, so only a normal exit with code 0 passes the no-crash
                // invariant.
                m_nodeExit = status == QProcess::NormalExit ? code : -1;
                // An exit counts as a death only after the first fault was counted and before the
                // end figures were taken. It is not counted during setup or after --quit.
                if (m_stats.faults.isEmpty() || m_endStats.isValid())
                    return;
                m_nodeDied = true;
                m_stats.problem(QStringLiteral("the node ended during the run (exit %1)").arg(m_nodeExit));
            });
    return true;
}

// The tmpfs is limited to fullDiskBytes. handOver() gives its root to the node's uid after
// mounting, because the mount replaces the folder's owner.
bool SoakRun::mountFullDisk(const QString& path)
{
    QDir().mkpath(path);
    const int status = QProcess::execute(QStringLiteral("mount"),
                                         {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                          QStringLiteral("size=%1,mode=0755").arg(m_options.fullDiskBytes),
                                          QStringLiteral("soak-full"), path});
    if (status != 0)
        return false;
    m_mounted = true;
    handOver(path);
    return true;
}

// The seed comes from the run seed and the name's length, truncated to 32 bits. Seed 1 and "soak"
// give 1 * 31 + 4 = 35, so the same seed always gives the same tree and contents.
bool SoakRun::generateShare(const QString& root, const QString& name, int files, qint64 maxSize)
{
    QRandomGenerator random{quint32(m_options.seed * 31 + quint64(name.size()))};
    if (!QDir().mkpath(root))
        return false;
    handOver(root);
    m_model.addShare(name, root);
    // Nested folders: a few at the top, fewer further down.
    QStringList folders{name};
    // One folder attempt per 25 files, at least one: 300 files give 12 attempts.
    const int folderCount = qMax(1, files / 25);
    for (int i = 0; i < folderCount; ++i) {
        // The parent is drawn from all folders so far, so earlier folders collect more children. A
        // parent with four slashes, e.g. "soak/dir 0/dir 1/dir 2/dir 3", is skipped, and that
        // attempt creates no folder.
        const QString parent = folders.at(int(random.bounded(folders.size())));
        if (parent.count(QLatin1Char('/')) >= 4)
            continue;
        const QString folder = parent + QStringLiteral("/dir %1").arg(i);
        if (!QDir().mkpath(m_model.diskPath(folder)))
            return false;
        handOver(m_model.diskPath(folder));
        m_model.addFolder(folder);
        folders << folder;
    }
    static const char* const kSuffixes[] = {".bin", ".txt", ".dat", ".doc", ".mp3", ".tar"};
    for (int i = 0; i < files; ++i) {
        const QString& folder = folders.at(int(random.bounded(folders.size())));
        // About 6 in 100 files are photos; only these are marked as images in the model.
        const bool photo = random.bounded(100) < 6;
        const QString path = folder + QStringLiteral("/file %1").arg(i)
                           + (photo ? QStringLiteral(".jpg") : QString::fromLatin1(kSuffixes[random.bounded(6)]));
        const QByteArray data = photo ? Content::photo(random.generate64())
                                      : Content::bytes(random.generate64(), Content::randomSize(random, maxSize));
        QFile file(m_model.diskPath(path));
        // A short write counts as failure, like a failed open.
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
            return false;
        file.close();
        handOver(file.fileName());
        // The entry keeps its defaults: content certain, version 0, no readers or writer, not
        // acknowledged.
        ModelFile entry;
        entry.size = data.size();
        entry.sha1 = QCryptographicHash::hash(data, QCryptographicHash::Sha1);
        entry.image = photo;
        m_model.insert(path, entry);
    }
    return true;
}

// Checks the condition every 200 ms, starting 200 ms after the call, not at once. then() runs
// exactly once: with true when the condition holds, or with false once more than timeoutMs has
// passed. The shared clock and the timer, a child of this object, live until then.
void SoakRun::pollUntil(std::function<bool()> condition, int timeoutMs, std::function<void(bool)> then)
{
    auto* timer = new QTimer(this);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    connect(timer, &QTimer::timeout, this, [timer, clock, condition, timeoutMs, then] {
        const bool met = condition();
        if (met || clock->elapsed() > timeoutMs) {
            timer->stop();
            timer->deleteLater();
            then(met);
        }
    });
    timer->start(200);
}

// Copies the cloud's view in the cloud thread with a blocking call. The node counts as ready when
// it is connected, has at least maxConnections data connections, and shows every named share; an
// empty list checks only the connections.
bool SoakRun::nodeReady(const QStringList& shares) const
{
    CloudHost::NodeView view;
    QMetaObject::invokeMethod(
        m_host, [this, &view] { view = m_host->nodeView(); }, Qt::BlockingQueuedConnection);
    if (!view.connected || view.dataConnections < m_options.maxConnections)
        return false;
    for (const QString& share : shares) {
        if (!view.shares.contains(share))
            return false;
    }
    return true;
}

// Runs the controller with --login, writes user and password, and closes stdin so it sees the end
// of its input. attemptsLeft 30 allows up to 31 tries, one second apart.
void SoakRun::login(int attemptsLeft)
{
    std::unique_ptr<QProcess> started = m_runner->start(m_tarnwick, {QStringLiteral("--login")});
    if (!started) {
        abort(QStringLiteral("the controller did not start"));
        return;
    }
    // Ownership passes to this object, so the process outlives this call; it is deleted later in
    // its finished handler.
    QProcess* process = started.release();
    process->setParent(this);
    process->write((kUser + QLatin1Char('\n') + kPassword + QLatin1Char('\n')).toUtf8());
    process->closeWriteChannel();
    // A controller that hangs is killed after 30 s. The kill ends in finished() with a failing
    // code and so takes the retry path.
    QTimer::singleShot(30000, process, [process] { process->kill(); });
    connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this, process, attemptsLeft](int code, QProcess::ExitStatus) {
                // The channels aren't merged here, so both are read. Success needs exit 0 and
                // "Online" in the output.
                const QByteArray said = process->readAllStandardError() + process->readAllStandardOutput();
                process->deleteLater();
                if (code == 0 && said.contains("Online")) {
                    pollUntil([this] { return nodeReady({}); }, 60000,
                              [this](bool ready) {
                                  if (!ready) {
                                      abort(QStringLiteral("the node did not open its data connections"));
                                      return;
                                  }
                                  addShares();
                              });
                    return;
                }
                out() << "soak: sign-in not done yet (" << code << "): " << QString::fromUtf8(said.right(500)).trimmed()
                      << Qt::endl;
                if (attemptsLeft <= 0) {
                    abort(QStringLiteral("sign-in failed: ") + QString::fromUtf8(said));
                    return;
                }
                QTimer::singleShot(1000, this, [this, attemptsLeft] { login(attemptsLeft - 1); });
            });
}

// The fault injector is made only now, after sign-in, and problems recorded from here on carry its
// last 10 s of faults. Each share is added as "name:diskPath". The shared counter lets only the
// last reply go on, and the controller's exit code is ignored: success is judged by the cloud
// seeing every share.
void SoakRun::addShares()
{
    FaultInjector::Setup faultSetup;
    faultSetup.seed = m_options.seed;
    faultSetup.gapMs = m_options.faultGapMs;
    faultSetup.tarnwick = m_tarnwick;
    faultSetup.extraShareDisk = m_extraDisk;
    faultSetup.fullShareDisk = m_fullDisk;
    m_faults = new FaultInjector(faultSetup, m_host, m_runner.get(), m_api, &m_model, &m_stats, this);
    m_stats.context = [this] { return m_faults->recent(10000); };
    QStringList shares{kMainShare};
    if (!m_fullDisk.isEmpty())
        shares << kFullShare;
    auto remaining = std::make_shared<int>(shares.size());
    for (const QString& share : shares) {
        m_faults->controller({QStringLiteral("--add-share"), share + QLatin1Char(':') + m_model.diskPath(share)},
                             [this, remaining, shares](int) {
                                 if (--*remaining > 0)
                                     return;
                                 pollUntil([this, shares] { return nodeReady(shares); }, 60000,
                                           [this](bool ready) {
                                               if (!ready) {
                                                   abort(QStringLiteral("the cloud never saw the shares"));
                                                   return;
                                               }
                                               running();
                                           });
                             });
    }
}

// Workers, faults and the run clock all start here. Warm-up is a tenth of the run, kept between 40
// s and 10 min and at most half the run. The default 2 min gives 12 s, raised to 40 s, under the
// 60 s half.
void SoakRun::running()
{
    m_startStats = NodeStats::of(m_nodePid);
    out() << "soak: node " << m_nodePid << " signed in and sharing; at start: " << m_startStats.toString() << Qt::endl;
    for (int i = 0; i < m_options.workers; ++i) {
        SoakWorker::Setup setup;
        setup.number = i;
        setup.seed = m_options.seed;
        setup.maxSize = m_options.maxSize;
        setup.mainShare = kMainShare;
        setup.fullShare = m_fullDisk.isEmpty() ? QString() : kFullShare;
        setup.population = m_model.fileCount();
        auto* worker = new SoakWorker(setup, m_api, &m_model, &m_stats, this);
        m_workers << worker;
        worker->start();
    }
    m_faults->start();
    m_clock.start();
    const qint64 totalMs = qint64(m_options.minutes * 60000);
    const qint64 warmUpMs = qBound<qint64>(40000, totalMs / 10, 600000);
    QTimer::singleShot(int(qMin(warmUpMs, totalMs / 2)), this, [this] {
        // Taken while the node is fully connected, as the last figures will be.
        pollUntil([this] { return nodeReady({kMainShare}); }, 60000,
                  [this](bool) {
                      m_warmStats = NodeStats::of(m_nodePid);
                      out() << "soak: after warm-up: " << m_warmStats.toString() << Qt::endl;
                      // One figure swings by several per cent with the requests under
                      // way; the growth compares medians of many.
                      auto* sampler = new QTimer(this);
                      connect(sampler, &QTimer::timeout, this, [this, sampler] {
                          if (m_runMs > 0) {
                              sampler->stop();
                              return;
                          }
                          const NodeStats now = NodeStats::of(m_nodePid);
                          if (now.isValid())
                              m_rssSamples << now.rssKiB;
                      });
                      sampler->start(5000);
                  });
    });
    // Progress on long runs.
    auto* progress = new QTimer(this);
    connect(progress, &QTimer::timeout, this, [this] {
        qint64 requests = 0;
        for (const KindStats& kind : qAsConst(m_stats.kinds))
            requests += kind.requests;
        out() << "soak: " << m_clock.elapsed() / 60000 << " min: " << requests << " requests, "
              << m_stats.problems.size() << " faults found, " << NodeStats::of(m_nodePid).toString() << Qt::endl;
    });
    // A progress line every 5 min on runs over 10 min, otherwise every 30 s.
    progress->start(totalMs > 600000 ? 300000 : 30000);
    QTimer::singleShot(int(totalMs), this, [this, progress] {
        progress->stop();
        wrapUp();
    });
}

namespace {

// Sorts a copy and returns the upper middle value for an even count, or -1 when there are no
// values.
qint64 median(QVector<qint64> values)
{
    if (values.isEmpty())
        return -1;
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

} // namespace

// The window is a fifth of the samples, at least 3: 40 samples give 8, so the first 8 and the last
// 8 are compared. With fewer than twice the window, at least 6 samples, neither median is taken.
// Then faults end first, after which the workers are stopped and given twice the reply time-out
// plus 60 s (120 s by default). Next the node gets 90 s to come back with every share, and after 5
// s of quiet come the end figures.
void SoakRun::wrapUp()
{
    m_runMs = m_clock.elapsed();
    const int window = qMax(3, int(m_rssSamples.size() / 5));
    if (m_rssSamples.size() >= 2 * window) {
        m_rssEarly = median(m_rssSamples.mid(0, window));
        m_rssLate = median(m_rssSamples.mid(m_rssSamples.size() - window));
    }
    out() << "soak: time is up; faults end, requests finish" << Qt::endl;
    m_faults->stop([this] {
        for (SoakWorker* worker : qAsConst(m_workers))
            worker->stop();
        pollUntil(
            [this] {
                for (SoakWorker* worker : qAsConst(m_workers)) {
                    if (worker->isRunning())
                        return false;
                }
                return true;
            },
            2 * m_options.replyTimeoutMs + 60000,
            [this](bool stopped) {
                if (!stopped)
                    m_stats.problem(QStringLiteral("requests still open long after the end"));
                QStringList shares{kMainShare};
                if (!m_fullDisk.isEmpty())
                    shares << kFullShare;
                pollUntil([this, shares] { return nodeReady(shares); }, 90000,
                          [this](bool ready) {
                              m_recovered = ready;
                              // A moment of quiet before the last figures.
                              QTimer::singleShot(5000, this, [this] {
                                  m_endStats = NodeStats::of(m_nodePid);
                                  out() << "soak: at the end: " << m_endStats.toString() << Qt::endl;
                                  verify();
                              });
                          });
            });
    });
}

// Compares every file whose content is known and which no request is writing with what is on disk.
// Uncertain files are skipped, since either content could be right. A missing file adds its size
// to the lost bytes, a mismatch adds it to the corrupted bytes, and acknowledged files that match
// are kept for reading back.
void SoakRun::verify()
{
    QStringList acknowledged;
    for (const QString& path : m_model.paths()) {
        const ModelFile& file = m_model.file(path);
        if (!file.certain || file.writer)
            continue;
        QByteArray sha1;
        qint64 size = -1;
        if (!ShareModel::hashFile(m_model.diskPath(path), &sha1, &size)) {
            m_stats.lostBytes += file.size;
            m_stats.problem(QStringLiteral("end: %1 (%2 bytes%3) is gone from the disk")
                                .arg(path)
                                .arg(file.size)
                                .arg(file.acknowledged ? QStringLiteral(", acknowledged write") : QString()));
        } else if (sha1 != file.sha1 || size != file.size) {
            m_stats.corruptedBytes += file.size;
            m_stats.problem(
                QStringLiteral("end: %1 differs on disk (%2 bytes, expected %3)").arg(path).arg(size).arg(file.size));
        } else if (file.acknowledged) {
            acknowledged << path;
        }
    }
    // Every acknowledged write reads back through the node (at most a few hundred on long runs).
    QRandomGenerator random{quint32(m_options.seed)};
    while (acknowledged.size() > 300)
        acknowledged.removeAt(int(random.bounded(acknowledged.size())));
    out() << "soak: reading " << acknowledged.size() << " acknowledged writes back through the node" << Qt::endl;
    readBack(acknowledged);
}

// One download at a time. Each reply checks checksum and size against the model, then calls this
// again with the rest of the list, and an empty list goes on to quitNode().
void SoakRun::readBack(QStringList paths)
{
    if (paths.isEmpty()) {
        quitNode();
        return;
    }
    const QString path = paths.takeFirst();
    m_api->call("GET", QStringLiteral("/download"), {{QStringLiteral("path"), QLatin1Char('/') + path}}, {}, true,
                [this, path, paths](const ApiResult& result) {
                    const ModelFile& file = m_model.file(path);
                    ++m_readBackDone;
                    if (!result.ok()) {
                        ++m_readBackFailed;
                        m_stats.problem(QStringLiteral("read-back %1: %2 %3")
                                            .arg(path)
                                            .arg(result.status)
                                            .arg(result.refusal() + result.error));
                    } else if (result.sha1 != file.sha1 || result.bytes != file.size) {
                        ++m_readBackFailed;
                        m_stats.corruptedBytes += file.size;
                        m_stats.problem(QStringLiteral("read-back %1: content differs").arg(path));
                    } else {
                        m_stats.bytesVerified += result.bytes;
                    }
                    readBack(paths);
                });
}

// The controller's exit code is ignored; only the node process ending counts. A node killed after
// 60 s finishes as a crash, so the no-crash invariant fails too.
void SoakRun::quitNode()
{
    m_faults->controller({QStringLiteral("--quit")}, [this](int) {
        pollUntil([this] { return m_node->state() == QProcess::NotRunning; }, 60000,
                  [this](bool ended) {
                      if (!ended) {
                          m_stats.problem(QStringLiteral("the node did not end within 60 s of --quit"));
                          m_node->kill();
                          m_node->waitForFinished(5000);
                      }
                      report();
                  });
    });
}

// Copies the first "tarnwick.log" found anywhere under the runner's home. The old file is removed
// first because QFile::copy does not overwrite.
void SoakRun::keepNodeLog()
{
    if (m_options.nodeLog.isEmpty())
        return;
    QDirIterator logs(m_runner->home(), {QStringLiteral("tarnwick.log")}, QDir::Files, QDirIterator::Subdirectories);
    if (!logs.hasNext()) {
        out() << "soak: the node left no log" << Qt::endl;
        return;
    }
    QFile::remove(m_options.nodeLog);
    if (QFile::copy(logs.next(), m_options.nodeLog))
        out() << "soak: the node's log is in " << m_options.nodeLog << Qt::endl;
}

// The run time is floored at one second for the per-second rates. Reconnects are connects minus
// the first connection.
void SoakRun::report()
{
    keepNodeLog();
    const double seconds = qMax<double>(1.0, double(m_runMs) / 1000.0);
    out() << "\n== soak report (seed " << m_options.seed << ", " << QString::number(seconds / 60.0, 'f', 1)
          << " min of requests and faults) ==\n";
    out() << "requests per second by kind (requests: ok / refused / closed / hung):\n";
    qint64 total = 0;
    for (auto it = m_stats.kinds.constBegin(); it != m_stats.kinds.constEnd(); ++it) {
        const KindStats& kind = it.value();
        total += kind.requests;
        out() << "  " << qSetFieldWidth(32) << Qt::left << it.key() << qSetFieldWidth(0) << Qt::right
              << QString::number(double(kind.requests) / seconds, 'f', 2) << "/s  (" << kind.requests << ": " << kind.ok
              << " / " << kind.refused << " / " << kind.closed << " / " << kind.hung << ")\n";
    }
    out() << "  all: " << QString::number(double(total) / seconds, 'f', 2) << "/s (" << total << ")\n";
    out() << "faults injected by kind:\n";
    for (auto it = m_stats.faults.constBegin(); it != m_stats.faults.constEnd(); ++it)
        out() << "  " << it.key() << ": " << it.value() << "\n";
    int connects = m_host->connects;
    out() << "reconnects: " << qMax(0, connects - 1) << "\n";
    out() << "node at start:        " << m_startStats.toString() << "\n";
    out() << "node after warm-up:   " << m_warmStats.toString() << "\n";
    out() << "node at the end:      " << m_endStats.toString() << "\n";
    out() << "RSS under load (medians of " << qMax(3, int(m_rssSamples.size() / 5)) << " of " << m_rssSamples.size()
          << " samples): after warm-up " << m_rssEarly << " KiB, before the end " << m_rssLate << " KiB";
    if (m_rssEarly > 0)
        out() << " (" << QString::number(100.0 * double(m_rssLate - m_rssEarly) / double(m_rssEarly), 'f', 1) << " %)";
    out() << "\n";
    out() << "bytes verified: " << m_stats.bytesVerified << " (" << mib(m_stats.bytesVerified) << ")\n";
    out() << "writes acknowledged: " << m_stats.acknowledgedWrites << ", refused: " << m_stats.refusedWrites
          << ", read back at the end: " << m_readBackDone << "\n";
    out() << "reads not judged (file changed during the read): " << m_stats.changedUnderneath << "\n";
    out() << "replies the node left unanswered (cloud time-outs): " << int(m_host->replyTimeouts)
          << "; longest the cloud's own thread was held up: " << qint64(m_host->longestBlockMs) << " ms\n";
    out() << "wrong answers: " << m_stats.wrongAnswers << "\n";
    out() << "lost bytes: " << m_stats.lostBytes << ", corrupted bytes: " << m_stats.corruptedBytes << "\n";
    if (!m_stats.problems.isEmpty()) {
        out() << "faults found:\n";
        for (const QString& problem : qAsConst(m_stats.problems))
            out() << "  - " << problem << "\n";
    }

    struct Invariant
    {
        QString name;
        bool holds;
    };
    // After the run the node may hold up to 3 more descriptors and 2 more threads than after
    // warm-up.
    const int descriptorSlack = 3;
    const int threadSlack = 2;
    // Each invariant that needs figures fails when they weren't taken. The RSS test works in
    // integers: late * 10 < early * 11, so early 100000 KiB passes with late 109999 and fails with
    // 110000.
    const QList<Invariant> invariants{
        {QStringLiteral("no crash (node ran to --quit and ended normally, no sanitizer report)"),
         !m_nodeDied && !m_sanitizerReport && m_nodeExit == 0},
        {QStringLiteral("0 corrupted bytes"), m_stats.corruptedBytes == 0},
        {QStringLiteral("0 lost bytes"), m_stats.lostBytes == 0},
        {QStringLiteral("every acknowledged write readable afterwards"), m_readBackFailed == 0},
        {QStringLiteral("descriptors back to their level after warm-up (+%1)").arg(descriptorSlack),
         m_warmStats.isValid() && m_endStats.isValid()
             && m_endStats.descriptors <= m_warmStats.descriptors + descriptorSlack},
        {QStringLiteral("threads back to their level after warm-up (+%1)").arg(threadSlack),
         m_warmStats.isValid() && m_endStats.isValid() && m_endStats.threads <= m_warmStats.threads + threadSlack},
        {QStringLiteral("RSS growth under 10 % after warm-up (medians under load)"),
         m_rssEarly > 0 && m_rssLate * 10 < m_rssEarly * 11},
        {QStringLiteral("every request answered or its connection closed"),
         m_stats.hangs == 0 && m_host->replyTimeouts == 0},
        {QStringLiteral("no wrong answers about files nobody changed"), m_stats.wrongAnswers == 0},
        {QStringLiteral("the node is back with every data connection and share after the faults"), m_recovered},
    };
    int passed = 0;
    int failed = 0;
    out() << "invariants:\n";
    for (const Invariant& invariant : invariants) {
        out() << "  " << (invariant.holds ? "PASS " : "FAIL ") << invariant.name << "\n";
        if (invariant.holds)
            ++passed;
        else
            ++failed;
    }
    out() << passed << " passed, " << failed << " failed" << Qt::endl;
    // 0 means every invariant held; abort() instead reports -1.
    emit finished(failed);
}
