/*
 * Checks how a LogMessage record renders itself through toString(format, timestampFormat). Each
 * {type}, {typeNr}, {msg}, {file}, {line}, {function}, {timestamp}, {thread} and captured-variable
 * placeholder is replaced, and a newline is appended. The record takes its type, text, source
 * location, time, constructing thread and a copy of the given variables when it is built, so later
 * changes elsewhere do not alter it.
 */
#include "logmessage.h"

#include <QTest>
#include <QThread>

using Variables = QHash<QString, QString>;
// QtMsgType is a test data column below, which needs it known to the meta-type system.
Q_DECLARE_METATYPE(QtMsgType)

class TestLogMessage : public QObject
{
    Q_OBJECT

private slots:
    void toString_data();
    void toString();
    void timestamp_isFormattedWithTheTimestampFormat();
    void thread_isTheLoggingThread();
    void variables_areCopiedWhenCaptured();
};

void TestLogMessage::toString_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QtMsgType>("type");
    QTest::addColumn<QString>("message");
    QTest::addColumn<Variables>("variables");
    QTest::addColumn<QString>("expected");

    const Variables none;
    const Variables user{{QStringLiteral("user"), QStringLiteral("bob")}};
    // {type} is padded to eight characters: "WARNING" gains one space and the five-letter labels
    // gain three.
    QTest::newRow("warning with type and number")
        << "{type}|{typeNr}|{msg}" << QtWarningMsg << "x" << none << "WARNING |1|x\n";
    QTest::newRow("debug label") << "{type}|{typeNr}" << QtDebugMsg << "" << none << "DEBUG   |0\n";
    QTest::newRow("critical label") << "{type}|{typeNr}" << QtCriticalMsg << "" << none << "CRITICAL|2\n";
    QTest::newRow("fatal label") << "{type}|{typeNr}" << QtFatalMsg << "" << none << "FATAL   |3\n";
    QTest::newRow("info label") << "{type}|{typeNr}" << QtInfoMsg << "" << none << "INFO    |4\n";
    // A value outside the known types falls back to its number for both {type} and {typeNr}.
    QTest::newRow("unknown type is its number") << "{type}|{typeNr}" << QtMsgType(7) << "" << none << "7|7\n";
    QTest::newRow("source location") << "{file}:{line} {function}" << QtDebugMsg << "" << none << "node.cpp:42 start\n";
    QTest::newRow("every occurrence") << "{msg}-{msg}-{typeNr}{typeNr}" << QtCriticalMsg << "m" << none << "m-m-22\n";
    // Placeholders match case-sensitively; unmatched ones, like unset variables below, stay in the
    // output as literal text.
    QTest::newRow("case-sensitive") << "{MSG} {Type}" << QtWarningMsg << "x" << none << "{MSG} {Type}\n";
    QTest::newRow("variable set") << "{user}: {msg}" << QtDebugMsg << "hi" << user << "bob: hi\n";
    QTest::newRow("variable not set on thread") << "{user}: {msg}" << QtDebugMsg << "hi" << none << "{user}: hi\n";
    QTest::newRow("other variable set") << "{user}: {msg}" << QtDebugMsg << "hi"
                                        << Variables{{QStringLiteral("host"), QStringLiteral("h")}} << "{user}: hi\n";
    QTest::newRow("variable twice") << "{user}/{user}" << QtDebugMsg << "" << user << "bob/bob\n";
    // Braces inside the message text are not expanded, even where they name a placeholder or a set
    // variable.
    QTest::newRow("message text kept verbatim")
        << "{type}|{msg}" << QtWarningMsg << "open {line} as {user}" << user << "WARNING |open {line} as {user}\n";
}

void TestLogMessage::toString()
{
    QFETCH(QString, format);
    QFETCH(QtMsgType, type);
    QFETCH(QString, message);
    QFETCH(Variables, variables);
    QFETCH(QString, expected);
    const LogMessage record(type, message, &variables, QStringLiteral("node.cpp"), QStringLiteral("start"), 42);
    QCOMPARE(record.toString(format, QStringLiteral("hh:mm")), expected);
}

void TestLogMessage::timestamp_isFormattedWithTheTimestampFormat()
{
    const QDateTime before = QDateTime::currentDateTime();
    const LogMessage record(QtInfoMsg, QStringLiteral("m"), nullptr, QString(), QString(), 0);
    const QDateTime after = QDateTime::currentDateTime();
    // The timestamp is taken in the constructor, so it falls between the two clock reads.
    QVERIFY(record.timestamp() >= before && record.timestamp() <= after);
    const QString format = QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz");
    QCOMPARE(record.toString(QStringLiteral("{timestamp} {msg}"), format),
             record.timestamp().toString(format) + QStringLiteral(" m\n"));
    // The yyyy pattern yields just the year, which shows that toString uses the pattern passed in.
    QCOMPARE(record.toString(QStringLiteral("[{timestamp}]"), QStringLiteral("yyyy")),
             QStringLiteral("[%1]\n").arg(record.timestamp().date().year()));
}

void TestLogMessage::thread_isTheLoggingThread()
{
    QString formatted;
    quintptr workerId = 0;
    // The record is built and formatted on the worker, so {thread} renders the worker's id as a
    // number. wait() orders the worker's writes before the reads below.
    QThread* worker = QThread::create([&] {
        workerId = quintptr(QThread::currentThreadId());
        const LogMessage record(QtDebugMsg, QString(), nullptr, QString(), QString(), 0);
        formatted = record.toString(QStringLiteral("{thread}"), QString());
    });
    worker->start();
    QVERIFY(worker->wait(10000));
    delete worker;
    // Makes sure the worker really ran on a different thread, so the comparison below can tell the
    // two ids apart.
    QVERIFY(workerId != quintptr(QThread::currentThreadId()));
    QCOMPARE(formatted, QString::number(workerId) + QLatin1Char('\n'));
}

void TestLogMessage::variables_areCopiedWhenCaptured()
{
    Variables variables{{QStringLiteral("user"), QStringLiteral("ann")}};
    const LogMessage record(QtDebugMsg, QString(), &variables, QString(), QString(), 0);
    // Changing the caller's hash after construction leaves the record's copy untouched, so {user}
    // still shows the first value.
    variables.insert(QStringLiteral("user"), QStringLiteral("bob"));
    QCOMPARE(record.toString(QStringLiteral("{user}"), QString()), QStringLiteral("ann\n"));
}

QTEST_GUILESS_MAIN(TestLogMessage)
#include "tst_logmessage.moc"
