#pragma once

#include <QHash>
#include <QList>
#include <QtGlobal>

class QThread;
class TarnwickFileWorker;

/**
 * The link client's book of data-connection workers: which exist, which
 * belong to the current command connection, which have their data socket up,
 * and whether the next one is due.
 *
 * Every worker is booked under a token of its own, handed back with its
 * reports, so a report is matched to its entry without touching the worker
 * object (which may be going away on its own thread by then). Workers belong
 * to a generation: each new command connection starts one, and reports of
 * workers from an earlier generation change no count of the current one.
 *
 * Data connections are opened one after another: a worker is started, and
 * the next only once it reports its data socket up, until the connections
 * the cloud asked for on this command connection are started. Each request
 * asks for that many more; the total of live workers and workers still due
 * never exceeds limit(). A worker that ends before its data socket came up
 * ends the chain; one that ends later is not replaced.
 *
 * Holds plain pointers it never dereferences. Not thread-safe: the link
 * client guards it with its worker mutex.
 */
class DataConnectionRoster
{
public:
    /** Most data connections (and worker threads) kept at a time, unless constructed with another limit. */
    static constexpr int DefaultLimit = 32;

    struct Worker
    {
        TarnwickFileWorker* worker = nullptr;
        QThread* thread = nullptr;
    };

    explicit DataConnectionRoster(int limit = DefaultLimit);

    int limit() const { return m_limit; }

    /**
     * A new command connection: the workers booked so far belong to the past,
     * and nothing is asked for or counted yet. Returns the workers of the
     * generation that ends, for the caller to stop; they stay booked until
     * they end.
     */
    QList<Worker> startGeneration();

    /**
     * The cloud asks for @p count more data connections (fewer than one counts
     * as one). Returns how many of them the limit allows.
     */
    int request(int count);

    /** Whether a worker should be started now: none is being opened and more are due. */
    bool wantsWorker() const;

    /** Books a worker of the current generation, the one now being opened; returns its token. */
    quint64 add(TarnwickFileWorker* worker);
    /** Records the thread of the worker booked under @p token. */
    void setThread(quint64 token, QThread* thread);

    /**
     * The worker of @p token has its data socket up. False, and nothing
     * changes, when the token is unknown (the worker ended meanwhile) or
     * belongs to an earlier generation.
     */
    bool markConnected(quint64 token);

    /** Removes the worker of @p token; false when it is not booked. Fills @p removed when given. */
    bool remove(quint64 token, Worker* removed = nullptr);

    /** Removes and returns every booked worker of every generation. */
    QList<Worker> takeAll();

    /** Data connections the cloud asked for on the current command connection, as far as the limit allowed. */
    int requested() const { return m_requested; }
    /** Workers of the current generation whose data socket is up. */
    int connectedCount() const;
    /** Workers of the current generation that exist. */
    int liveCount() const;
    /** Workers of every generation that exist (their threads still run). */
    int bookedCount() const { return m_entries.size(); }

private:
    struct Entry
    {
        Worker worker;
        quint64 generation = 0;
        bool connected = false;
    };

    int m_limit;
    QHash<quint64, Entry> m_entries;
    quint64 m_nextToken = 1;
    quint64 m_generation = 1;
    int m_requested = 0;
    int m_started = 0;
    // The worker being opened; 0 when none is.
    quint64 m_opening = 0;
};
