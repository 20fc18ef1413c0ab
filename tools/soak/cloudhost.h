#pragma once

#include "devcloud.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

/**
 * The reference cloud of a soak run, in a thread of its own so that the
 * driver's waits never hold the cloud up. Restarting it keeps its ports and
 * its CA, as a real cloud coming back would. Call the slots through queued
 * or blocking-queued invocations from the driver's thread.
 */
class CloudHost : public QObject
{
    Q_OBJECT

public:
    /** What the cloud knows of the node right now. */
    struct NodeView
    {
        bool connected = false;
        int dataConnections = 0;
        QStringList shares;
        int pingsIgnored = 0;
    };

    explicit CloudHost(const DevCloudOptions& options);
    ~CloudHost() override;

    quint16 linkPort() const { return m_options.linkPort; }
    quint16 restPort() const { return m_options.restPort; }
    quint16 apiPort() const { return m_options.apiPort; }

    std::atomic<int> replyTimeouts{0};
    std::atomic<int> connects{0};
    /** Longest time the cloud's thread went without running its event loop, in ms. */
    std::atomic<qint64> longestBlockMs{0};
    /** The same for the last reply time-out's 35 s, reset when read. */
    std::atomic<qint64> recentBlockMs{0};

public slots:
    /** Starts the cloud; the ports chosen on the first start are kept for restarts. */
    bool start();
    /** Stops the cloud; it comes back after @p downMs. */
    void restart(int downMs);
    void stop();
    bool isUp() const { return m_cloud != nullptr; }
    NodeView nodeView() const;
    bool dropDataConnection();
    bool dropCommandConnection();
    void setAnswerPings(bool answer);
    bool stallDataConnection(int ms);
    /** Starts measuring how long the cloud's thread is held up; call once in that thread. */
    void watchBlocking();

signals:
    void nodeConnected();
    void restarted(bool ok);
    /** The node left a request of type @p requestType unanswered for the whole reply time-out. */
    void replyTimedOut(QString requestType);

private:
    void startAgain(int attemptsLeft);
    LinkServer* link() const { return m_cloud ? m_cloud->linkServer() : nullptr; }

    DevCloudOptions m_options;
    std::unique_ptr<DevCloud> m_cloud;
    QString m_nodeId;
    bool m_answerPings = true;
};
