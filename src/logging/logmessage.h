#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QtGlobal>

/**
 * One record of the message log, captured when it is logged so that it can
 * wait in a per-thread backlog and be formatted later.
 */
class LogMessage
{
public:
    /**
     * Captures a message with the current local time and the calling
     * thread's id. @p logVars, when given, is copied: later changes to the
     * thread's variables don't alter a buffered record.
     */
    LogMessage(QtMsgType type, const QString& message, const QHash<QString, QString>* logVars, const QString& file,
               const QString& function, int line);

    /**
     * Formats the record. Placeholders, each replaced wherever it occurs:
     * {msg}, {timestamp} (formatted with @p timestampFormat), {typeNr},
     * {type} (an 8-character label), {file}, {function}, {line}, {thread},
     * and {name} for every variable the logging thread had set. The message
     * text itself is inserted verbatim. The result ends with a newline.
     */
    QString toString(const QString& msgFormat, const QString& timestampFormat) const;

    QtMsgType type() const { return m_type; }
    QString message() const { return m_message; }
    QDateTime timestamp() const { return m_timestamp; }
    Qt::HANDLE threadId() const { return m_threadId; }
    QHash<QString, QString> logVars() const { return m_logVars; }
    QString file() const { return m_file; }
    QString function() const { return m_function; }
    int line() const { return m_line; }

    /** The fixed-width label of @p type ("WARNING " and so on); the number for an unknown type. */
    static QString typeLabel(QtMsgType type);

private:
    QString expandPlaceholders(QString text, const QString& timestampFormat) const;

    QtMsgType m_type;
    QString m_message;
    QDateTime m_timestamp;
    Qt::HANDLE m_threadId;
    QHash<QString, QString> m_logVars;
    QString m_file;
    QString m_function;
    int m_line;
};
