// Password entry on a real pseudo-terminal: echo is off while the line is
// typed and on again afterwards.

#include "daemon.h"

#include <QDeadlineTimer>
#include <QtTest>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <future>
#include <iostream>

class TestSecureInput : public QObject
{
    Q_OBJECT

private slots:
    void typedLine_isNotEchoedAndEchoIsRestored();
};

namespace {

bool echoOn(int fd)
{
    termios attributes{};
    return ::tcgetattr(fd, &attributes) == 0 && (attributes.c_lflag & ECHO);
}

} // namespace

void TestSecureInput::typedLine_isNotEchoedAndEchoIsRestored()
{
    int master = -1;
    int slave = -1;
    QCOMPARE(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    QVERIFY(echoOn(slave));
    const int savedStdin = ::dup(STDIN_FILENO);
    QVERIFY(savedStdin >= 0);
    QCOMPARE(::dup2(slave, STDIN_FILENO), STDIN_FILENO);

    std::future<QString> typed = std::async(std::launch::async, [] { return secureInput(); });
    // Type only once echo is off, as a person at the prompt would.
    QDeadlineTimer deadline(10000);
    while (echoOn(slave) && !deadline.hasExpired())
        QThread::msleep(5);
    const bool echoWasSwitchedOff = !echoOn(slave);
    const QByteArray line = "p\xc3\xa4ss word\n";
    QCOMPARE(::write(master, line.constData(), size_t(line.size())), ssize_t(line.size()));

    const bool answered = typed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!answered)
        ::write(master, "\n", 1);
    const QString result = typed.get();

    ::dup2(savedStdin, STDIN_FILENO);
    ::close(savedStdin);
    std::cin.clear();

    QVERIFY(echoWasSwitchedOff);
    QVERIFY(answered);
    QCOMPARE(result, QString::fromUtf8("p\xc3\xa4ss word"));
    QVERIFY(echoOn(slave));
    // Nothing of the password came back to the terminal's screen.
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    char screen[256];
    const ssize_t shown = ::read(master, screen, sizeof(screen));
    QVERIFY2(shown <= 0, QByteArray(screen, int(qMax<ssize_t>(shown, 0))).constData());
    ::close(master);
    ::close(slave);
}

QTEST_GUILESS_MAIN(TestSecureInput)
#include "tst_secureinput.moc"
