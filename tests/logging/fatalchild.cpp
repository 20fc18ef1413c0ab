// Child process of tst_filelogger: installs a file logger and ends with a
// fatal message, so the test can look at what reached the log file.
//
// Usage: fatalchild <settings file> <log file> main|thread

#include "filelogger.h"

#include <QCoreApplication>
#include <QStringList>
#include <QThread>

#include <memory>
#include <vector>

#include <sys/resource.h>

int main(int argc, char** argv)
{
    // An intended abort needs no core file.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);

    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4)
        return 2;
    FileLogger logger(args.at(1), args.at(2), 0);
    logger.installMsgHandler();
    qDebug("context before fatal");

    if (args.at(3) == QLatin1String("thread")) {
        // Other threads keep logging while one of them fails.
        std::vector<std::unique_ptr<QThread>> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back(QThread::create([t] {
                for (int i = 0; i < 1000000; ++i)
                    qDebug("busy %d %d", t, i);
            }));
            threads.back()->start();
        }
        std::unique_ptr<QThread> failing(QThread::create([] {
            QThread::msleep(20);
            qFatal("fatal from worker");
        }));
        failing->start();
        failing->wait();
        for (auto& thread : threads)
            thread->wait();
        return 3;
    }
    qFatal("fatal reason %d", 42);
    return 3;
}
