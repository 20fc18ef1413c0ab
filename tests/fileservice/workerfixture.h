#pragma once

#include "filetree.h"
#include "hostresource.h"
#include "linkmessage.h"
#include "linkpeer.h"
#include "tarnwickfileworker.h"

#include <QHash>
#include <QVariant>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class QThread;

/**
 * A worker on its own thread, wired the way the link client wires it: the
 * thread's started() reaches threadStarted(), linkConnected() is counted on
 * the test's thread, and linkDisconnected() runs a handler on the worker's
 * thread that quits the thread, which deletes the worker as it finishes.
 */
struct RunningWorker
{
    TarnwickFileWorker* worker = nullptr;
    QThread* thread = nullptr;
    /** The loopback peer's number for this worker's connection; -1 until connected. */
    int connection = -1;
    std::atomic<int> connectedSignals{0};
    std::atomic<int> errorSignals{0};
    std::atomic<int> disconnectedSignals{0};
    /** The worker object has been destroyed. */
    std::atomic<bool> destroyed{false};
    /** Whether linkDisconnected() was emitted on the worker's own thread. */
    std::atomic<bool> disconnectedOnWorkerThread{false};
    /** Set by the disposal handler; guarded by the fixture's mutex for stop(). */
    bool disposed = false;
};

/**
 * The cloud side of file-worker tests: a loopback TLS peer standing in for
 * the cloud, a host resource "testhost" with the share "Music" over a
 * temporary folder (and the document root and theme in folders of their own),
 * and CloudEndpoint pointing at the peer with a device certificate.
 */
class WorkerFixture
{
public:
    static constexpr const char* HostName = "testhost";

    WorkerFixture();
    ~WorkerFixture();
    WorkerFixture(const WorkerFixture&) = delete;
    WorkerFixture& operator=(const WorkerFixture&) = delete;

    bool isValid() const;

    TestSupport::LoopbackLinkPeer& peer() { return m_peer; }
    HostResource& host() { return *m_host; }
    /** The folder shared as "Music". */
    TestSupport::FileTree& music() { return m_music; }
    /** A second share, "Photos". */
    TestSupport::FileTree& photos() { return m_photos; }
    /** The document root: served, but not a share. */
    TestSupport::FileTree& docRoot() { return m_docRoot; }
    /** A folder outside everything the host serves. */
    TestSupport::FileTree& outside() { return m_outside; }

    /**
     * Starts a worker and, unless @p waitConnected is false, waits until its
     * connection is up on both sides. Null when it did not come up.
     */
    RunningWorker* start(int replyTimeoutMs = TarnwickFileWorker::DefaultReplyTimeoutMs, bool waitConnected = true);
    /** Workers started from now on record into @p journal (which must outlive them); null for none. */
    void setActivityJournal(ActivityJournal* journal) { m_journal = journal; }
    /** Asks @p running to stop from the test's thread (as the link client does), unless it is already gone. */
    void stop(RunningWorker* running);
    /** Waits until @p running's thread has finished (the worker is deleted by then). */
    bool waitEnded(RunningWorker* running, int timeoutMs = TestSupport::DefaultWaitMs);

    /** Sends a request of @p type with @p data (and @p payload) on @p connection and takes the reply. */
    std::unique_ptr<LinkMessage> request(int connection, LinkMessage::LinkMessageType type,
                                         const QHash<QString, QVariant>& data,
                                         const QByteArray& payload = QByteArray());
    /** "/testhost/" followed by @p below. */
    static QString path(const QString& below);

private:
    TestSupport::LoopbackLinkPeer m_peer;
    TestSupport::FileTree m_docRoot;
    TestSupport::FileTree m_theme;
    TestSupport::FileTree m_music;
    TestSupport::FileTree m_photos;
    TestSupport::FileTree m_outside;
    std::unique_ptr<HostResource> m_host;
    ActivityJournal* m_journal = nullptr;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<RunningWorker>> m_workers;
};
