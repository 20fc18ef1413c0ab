/*
 * Paces the data-connection workers. Each worker gets a token mapped to an entry tagged with the
 * generation it was booked in. m_requested and m_started count what was granted and what was
 * started in the current generation, and m_opening holds the token of the one worker still waiting
 * for its socket. The link client calls request(), then add() while wantsWorker() holds,
 * markConnected() as each socket comes up and remove() as each worker ends; startGeneration()
 * begins the next command connection.
 */
#include "dataconnectionroster.h"

#include <algorithm>

DataConnectionRoster::DataConnectionRoster(int limit)
    : m_limit(qMax(1, limit))
{
}

QList<DataConnectionRoster::Worker> DataConnectionRoster::startGeneration()
{
    QList<Worker> ending;
    for (const Entry& entry : qAsConst(m_entries)) {
        if (entry.generation == m_generation)
            ending.append(entry.worker);
    }
    ++m_generation;
    m_requested = 0;
    m_started = 0;
    m_opening = 0;
    return ending;
}

int DataConnectionRoster::request(int count)
{
    const int wanted = qMax(1, count);
    const int due = m_requested - m_started;
    // Granted but not yet started workers take room like live ones. With limit 32, 30 live and 1
    // due, room is 1, so request(5) grants 1; room never drops below zero.
    const int room = qMax(0, m_limit - liveCount() - due);
    const int granted = std::min(wanted, room);
    m_requested += granted;
    return granted;
}

bool DataConnectionRoster::wantsWorker() const
{
    // Only one worker is opened at a time: the next waits until markConnected() or remove() clears
    // m_opening.
    return m_opening == 0 && m_started < m_requested;
}

quint64 DataConnectionRoster::add(TarnwickFileWorker* worker)
{
    // Tokens start at 1 so that 0 can mean that no worker is being opened.
    const quint64 token = m_nextToken++;
    Entry entry;
    entry.worker.worker = worker;
    entry.generation = m_generation;
    m_entries.insert(token, entry);
    ++m_started;
    m_opening = token;
    return token;
}

void DataConnectionRoster::setThread(quint64 token, QThread* thread)
{
    auto it = m_entries.find(token);
    if (it != m_entries.end())
        it->worker.thread = thread;
}

bool DataConnectionRoster::markConnected(quint64 token)
{
    auto it = m_entries.find(token);
    if (it == m_entries.end() || it->generation != m_generation)
        return false;
    it->connected = true;
    if (m_opening == token)
        m_opening = 0;
    return true;
}

bool DataConnectionRoster::remove(quint64 token, Worker* removed)
{
    auto it = m_entries.find(token);
    if (it == m_entries.end())
        return false;
    if (removed)
        *removed = it->worker;
    if (m_opening == token) {
        // The connection being opened failed: the rest of the chain is dropped.
        m_opening = 0;
        // With started equal to requested nothing is due, so wantsWorker() stays false until the
        // next request().
        m_requested = m_started;
    }
    m_entries.erase(it);
    return true;
}

QList<DataConnectionRoster::Worker> DataConnectionRoster::takeAll()
{
    QList<Worker> all;
    for (const Entry& entry : qAsConst(m_entries))
        all.append(entry.worker);
    m_entries.clear();
    m_opening = 0;
    m_requested = m_started;
    return all;
}

int DataConnectionRoster::connectedCount() const
{
    int count = 0;
    for (const Entry& entry : m_entries)
        count += (entry.generation == m_generation && entry.connected) ? 1 : 0;
    return count;
}

int DataConnectionRoster::liveCount() const
{
    int count = 0;
    for (const Entry& entry : m_entries)
        count += entry.generation == m_generation ? 1 : 0;
    return count;
}
