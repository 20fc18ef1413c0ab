#include "workerfixture.h"

#include "cloudendpoint.h"
#include "waituntil.h"

#include <QThread>

using TestSupport::waitUntil;

WorkerFixture::WorkerFixture()
{
    m_host.reset(new HostResource(QString::fromLatin1(HostName), m_docRoot.root(), m_theme.root()));
    m_host->addLocalResource(QStringLiteral("Music"), m_music.root());
    m_host->addLocalResource(QStringLiteral("Photos"), m_photos.root());
    CloudEndpoint::setCloudHost(QStringLiteral("127.0.0.1"));
    CloudEndpoint::setCloudPort(m_peer.port());
    CloudEndpoint::setSslConfiguration(
        m_peer.clientConfiguration(m_peer.authority().issueClient(QStringLiteral("device"))));
}

WorkerFixture::~WorkerFixture()
{
    for (auto& running : m_workers)
        stop(running.get());
    for (auto& running : m_workers) {
        if (!running->thread)
            continue;
        if (!waitEnded(running.get())) {
            running->thread->quit();
            if (!running->thread->wait(TestSupport::DefaultWaitMs)) {
                // Deleting a running thread would abort every later test;
                // the failed test has reported the worker that hangs.
                qWarning("A worker thread did not end; leaving it behind");
                continue;
            }
        }
        // The disposal handler and the worker's destruction took the lock on
        // the worker's thread; taking it here hands their work over before
        // the thread is freed.
        {
            std::lock_guard<std::mutex> handOver(m_mutex);
        }
        delete running->thread;
        running->thread = nullptr;
    }
    {
        std::lock_guard<std::mutex> handOver(m_mutex);
    }
    m_host.reset();
    CloudEndpoint::reset();
}

bool WorkerFixture::isValid() const
{
    return m_peer.isListening() && m_docRoot.isValid() && m_music.isValid() && m_photos.isValid()
        && m_outside.isValid();
}

RunningWorker* WorkerFixture::start(int replyTimeoutMs, bool waitConnected)
{
    auto running = std::make_unique<RunningWorker>();
    RunningWorker* r = running.get();
    const int before = m_peer.encryptedCount();
    auto* worker = new TarnwickFileWorker(m_host.get());
    worker->setReplyTimeout(replyTimeoutMs);
    if (m_journal)
        worker->setActivityJournal(m_journal);
    r->worker = worker;
    QObject::connect(worker, &TarnwickFileWorker::linkConnected, [r] { ++r->connectedSignals; });
    QObject::connect(worker, &TarnwickFileWorker::linkError, [r] { ++r->errorSignals; });
    // Taking the fixture's lock as the worker goes hands everything its thread
    // did over to the teardown, which takes the same lock before freeing the
    // tree; a thread sanitizer can't see the join inside QThread::wait().
    QObject::connect(worker, &QObject::destroyed, [this, r] {
        std::lock_guard<std::mutex> lock(m_mutex);
        r->destroyed = true;
    });
    // The disposal runs on the worker's thread, as the link client's handler does.
    QObject::connect(worker, &TarnwickFileWorker::linkDisconnected, worker, [this, r, worker] {
        std::lock_guard<std::mutex> lock(m_mutex);
        r->disconnectedOnWorkerThread = QThread::currentThread() == worker->thread();
        ++r->disconnectedSignals;
        if (!r->disposed) {
            r->disposed = true;
            // The thread deletes the worker as it finishes.
            r->thread->quit();
        }
    });
    {
        // A connection refused at once ends the worker before startInThread()
        // returns; its disposal handler waits for the thread to be noted here.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_workers.push_back(std::move(running));
        r->thread = TarnwickFileWorker::startInThread(worker, nullptr);
    }
    if (!waitConnected)
        return r;
    if (!m_peer.waitForConnections(before + 1) || !waitUntil([r] { return r->connectedSignals > 0; }))
        return nullptr;
    r->connection = m_peer.encryptedCount() - 1;
    return r;
}

void WorkerFixture::stop(RunningWorker* running)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Under the lock the disposal handler can't run, so the worker is alive
    // while stop() posts itself to the worker's thread.
    if (running->worker && !running->disposed)
        running->worker->stop();
}

bool WorkerFixture::waitEnded(RunningWorker* running, int timeoutMs)
{
    if (!running->thread)
        return true;
    return waitUntil([running] { return running->thread->isFinished(); }, timeoutMs)
        && running->thread->wait(timeoutMs);
}

std::unique_ptr<LinkMessage> WorkerFixture::request(int connection, LinkMessage::LinkMessageType type,
                                                    const QHash<QString, QVariant>& data, const QByteArray& payload)
{
    LinkMessage message;
    message.setMessageType(type);
    message.setData(data);
    message.setPayLoad(payload);
    return m_peer.request(connection, message);
}

QString WorkerFixture::path(const QString& below)
{
    return QStringLiteral("/") + QString::fromLatin1(HostName) + QStringLiteral("/") + below;
}
