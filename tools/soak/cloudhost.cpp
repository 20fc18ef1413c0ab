/*
 * Runs one DevCloud and restarts it on demand, keeping its ports, and passes the link server's
 * node and time-out events on as counters and signals. start builds the cloud and wires its
 * signals, and stop drops it. restart stops the cloud and schedules startAgain, which retries
 * start until it works or runs out of tries. The node actions forward to the link server for the
 * last connected node id and report false while the cloud is down.
 */
#include "cloudhost.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QTimer>

CloudHost::CloudHost(const DevCloudOptions& options)
    : m_options(options)
{
}

CloudHost::~CloudHost() = default;

void CloudHost::watchBlocking()
{
    // A cloud that blocks (a write nobody reads) looks like a node that
    // doesn't answer: how long its thread was held is measured here.
    auto* beat = new QTimer(this);
    auto* clock = new QElapsedTimer;
    clock->start();
    // The timer fires every 100 ms, so a gap well above that is how long the event loop was held
    // up: a gap of 2100 ms means it was blocked for about 2 s.
    connect(beat, &QTimer::timeout, this, [this, clock] {
        const qint64 gap = clock->restart();
        if (gap > longestBlockMs)
            longestBlockMs = gap;
        if (gap > recentBlockMs)
            recentBlockMs = gap;
    });
    // The clock is not a QObject, so it is freed together with the timer that uses it.
    connect(beat, &QObject::destroyed, [clock] { delete clock; });
    beat->start(100);
}

bool CloudHost::start()
{
    // A second start while the cloud runs does nothing and reports success.
    if (m_cloud)
        return true;
    m_cloud = std::make_unique<DevCloud>(m_options);
    QString error;
    if (!m_cloud->start(&error)) {
        qWarning().noquote() << "soak: the cloud did not start:" << error;
        m_cloud.reset();
        return false;
    }
    // The chosen ports are written back into the options the next DevCloud is built from, so a
    // restarted cloud asks for the same ones.
    m_options.linkPort = m_cloud->linkPort();
    m_options.restPort = m_cloud->restPort();
    m_options.apiPort = m_cloud->apiPort();
    LinkServer* server = link();
    // m_answerPings outlives restarts, so a fresh link server follows the last setAnswerPings.
    server->setAnswerPings(m_answerPings);
    connect(server, &LinkServer::nodeConnected, this, [this](const QString& id) {
        m_nodeId = id;
        ++connects;
        emit nodeConnected();
    });
    connect(server, &LinkServer::replyTimedOut, this, [this](const QString&, const QString& requestType) {
        ++replyTimeouts;
        emit replyTimedOut(requestType);
    });
    return true;
}

void CloudHost::stop()
{
    m_cloud.reset();
}

void CloudHost::restart(int downMs)
{
    stop();
    QTimer::singleShot(downMs, this, [this] { startAgain(20); });
}

void CloudHost::startAgain(int attemptsLeft)
{
    // The ports were free a moment ago; a connection of the old cloud may
    // still hold one for a short while.
    if (start() || attemptsLeft <= 0) {
        emit restarted(m_cloud != nullptr);
        return;
    }
    // Twenty tries 250 ms apart give the ports about 5 s after the down time to come free; when
    // every try fails, restarted(false) is emitted.
    QTimer::singleShot(250, this, [this, attemptsLeft] { startAgain(attemptsLeft - 1); });
}

CloudHost::NodeView CloudHost::nodeView() const
{
    NodeView view;
    const CloudNode* node = link() ? link()->findNode(QString()) : nullptr;
    if (!node || !node->command)
        return view;
    view.connected = true;
    for (const QPointer<DataChannel>& channel : node->channels) {
        // Only channels that still exist and are open are counted.
        if (channel && channel->isOpen())
            ++view.dataConnections;
    }
    view.shares = node->shares;
    view.pingsIgnored = node->pingsIgnored;
    return view;
}

bool CloudHost::dropDataConnection()
{
    return link() && link()->dropDataConnection(m_nodeId);
}

bool CloudHost::dropCommandConnection()
{
    return link() && link()->dropCommandConnection(m_nodeId);
}

void CloudHost::setAnswerPings(bool answer)
{
    m_answerPings = answer;
    if (link())
        link()->setAnswerPings(answer);
}

bool CloudHost::stallDataConnection(int ms)
{
    return link() && link()->stallDataConnection(m_nodeId, ms);
}
