/*
 * Records log messages through one process-wide handler. The constructor publishes itself in an
 * atomic pointer and installs the handler. The destructor restores the previous handler and clears
 * the pointer. Every read takes the mutex, so messages logged from other threads can be appended
 * while a test reads.
 */
#include "messagecollector.h"

#include <QAtomicPointer>
#include <QStringList>

namespace TestSupport {

namespace {
QAtomicPointer<MessageCollector> s_active;
}

MessageCollector::MessageCollector()
{
    // The collector is published before the handler is installed, so a message that arrives in
    // between already finds a collector.
    s_active.storeRelease(this);
    m_previous = qInstallMessageHandler(&MessageCollector::handler);
}

MessageCollector::~MessageCollector()
{
    qInstallMessageHandler(m_previous);
    s_active.storeRelease(nullptr);
}

void MessageCollector::handler(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    MessageCollector* collector = s_active.loadAcquire();
    // With no active collector the message is dropped, not passed to the previous handler.
    if (!collector)
        return;
    std::lock_guard<std::mutex> locker(collector->m_mutex);
    collector->m_messages.append({type, text});
}

QList<MessageCollector::Message> MessageCollector::messages() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_messages;
}

QStringList MessageCollector::texts() const
{
    QStringList result;
    for (const Message& message : messages())
        result.append(message.text);
    return result;
}

int MessageCollector::count() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_messages.size();
}

} // namespace TestSupport
