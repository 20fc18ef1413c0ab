#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <mutex>

namespace TestSupport {

/**
 * Installs a message handler that records every message of the framework's
 * message log (from any thread) instead of printing it, and puts the
 * previous handler back when it goes away. One at a time.
 */
class MessageCollector
{
public:
    struct Message
    {
        QtMsgType type;
        QString text;
    };

    MessageCollector();
    ~MessageCollector();
    MessageCollector(const MessageCollector&) = delete;
    MessageCollector& operator=(const MessageCollector&) = delete;

    QList<Message> messages() const;
    /** The texts of the recorded messages, in order. */
    QStringList texts() const;
    int count() const;

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text);

    mutable std::mutex m_mutex;
    QList<Message> m_messages;
    QtMessageHandler m_previous = nullptr;
};

} // namespace TestSupport
