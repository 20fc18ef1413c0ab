#include "logmessage.h"

#include <QStringList>
#include <QThread>

LogMessage::LogMessage(QtMsgType type, const QString& message, const QHash<QString, QString>* logVars,
                       const QString& file, const QString& function, int line)
    : m_type(type)
    , m_message(message)
    , m_timestamp(QDateTime::currentDateTime())
    , m_threadId(QThread::currentThreadId())
    , m_file(file)
    , m_function(function)
    , m_line(line)
{
    if (logVars)
        m_logVars = *logVars;
}

QString LogMessage::typeLabel(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("DEBUG   ");
    case QtWarningMsg:
        return QStringLiteral("WARNING ");
    case QtCriticalMsg:
        return QStringLiteral("CRITICAL");
    case QtFatalMsg:
        return QStringLiteral("FATAL   ");
    case QtInfoMsg:
        return QStringLiteral("INFO    ");
    }
    return QString::number(int(type));
}

QString LogMessage::toString(const QString& msgFormat, const QString& timestampFormat) const
{
    // Placeholders are expanded in the format only, and the message text is
    // put in last: a path or a text that happens to contain "{line}" or
    // "{user}" must reach the log as it was logged.
    const QStringList pieces = (msgFormat + QLatin1Char('\n')).split(QLatin1String("{msg}"));
    QStringList expanded;
    expanded.reserve(pieces.size());
    for (const QString& piece : pieces)
        expanded.append(expandPlaceholders(piece, timestampFormat));
    return expanded.join(m_message);
}

QString LogMessage::expandPlaceholders(QString text, const QString& timestampFormat) const
{
    if (text.contains(QLatin1String("{timestamp}")))
        text.replace(QLatin1String("{timestamp}"), m_timestamp.toString(timestampFormat));
    text.replace(QLatin1String("{typeNr}"), QString::number(int(m_type)));
    text.replace(QLatin1String("{type}"), typeLabel(m_type));
    text.replace(QLatin1String("{file}"), m_file);
    text.replace(QLatin1String("{function}"), m_function);
    text.replace(QLatin1String("{line}"), QString::number(m_line));
    // A record is formatted on the thread that logged it (the backlog is
    // per thread), so the captured id is the logging thread's.
    text.replace(QLatin1String("{thread}"), QString::number(quintptr(m_threadId)));
    if (!m_logVars.isEmpty() && text.contains(QLatin1Char('{'))) {
        for (auto it = m_logVars.constBegin(); it != m_logVars.constEnd(); ++it)
            text.replace(QLatin1Char('{') + it.key() + QLatin1Char('}'), it.value());
    }
    return text;
}
