/*
 * Checks that DualFileLogger passes every message and every clear to two FileLogger instances that
 * share one settings file but each write their own file.
 */
#include "dualfilelogger.h"
#include "filelogger.h"

#include "filetree.h"

#include <QFile>
#include <QTest>

class TestDualFileLogger : public QObject
{
    Q_OBJECT

private slots:
    void messages_reachBothFiles();
    void clear_reachesBothLoggers();
};

void TestDualFileLogger::messages_reachBothFiles()
{
    TestSupport::FileTree tree;
    const QString config = tree.addFile(QStringLiteral("tarnwick.conf"),
                                        "[logging]\nminLevel=1\nbufferSize=2\nmsgFormat={msg}\n");
    {
        // The logger lives in its own block so that its destruction flushes both files before they
        // are read below.
        DualFileLogger logger(config, tree.path(QStringLiteral("a.log")), tree.path(QStringLiteral("b.log")), 0);
        QCOMPARE(logger.first()->fileName(), tree.path(QStringLiteral("a.log")));
        QCOMPARE(logger.second()->fileName(), tree.path(QStringLiteral("b.log")));
        logger.installMsgHandler();
        qDebug("context");
        qWarning("one");
        qCritical("two");
    }
    QCOMPARE(tree.read(QStringLiteral("a.log")), QByteArray("context\none\ntwo\n"));
    QCOMPARE(tree.read(QStringLiteral("b.log")), QByteArray("context\none\ntwo\n"));
}

void TestDualFileLogger::clear_reachesBothLoggers()
{
    TestSupport::FileTree tree;
    const QString config = tree.addFile(QStringLiteral("tarnwick.conf"),
                                        "[logging]\nminLevel=2\nbufferSize=5\nmsgFormat={msg}\n");
    DualFileLogger logger(config, tree.path(QStringLiteral("a.log")), tree.path(QStringLiteral("b.log")), 0);
    logger.log(QtDebugMsg, QStringLiteral("forgotten"));
    // "forgotten" was logged but must appear in neither file after the clear, so the clear reached
    // both loggers before "alone" was written.
    logger.clear(true, false);
    logger.log(QtCriticalMsg, QStringLiteral("alone"));
    QCOMPARE(tree.read(QStringLiteral("a.log")), QByteArray("alone\n"));
    QCOMPARE(tree.read(QStringLiteral("b.log")), QByteArray("alone\n"));
}

QTEST_GUILESS_MAIN(TestDualFileLogger)
#include "tst_dualfilelogger.moc"
