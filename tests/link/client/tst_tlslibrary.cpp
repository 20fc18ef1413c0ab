// What the service says about the TLS library at start-up: the same as Qt
// says once it has loaded the library, found out without loading it. The
// cases run in this order: the first one needs a process in which nothing
// has touched TLS yet.

#include "tlslibrary.h"

#include <QFile>
#include <QSslSocket>
#include <QtTest>

namespace {

// The shared objects mapped into this process whose file name contains @p name.
QStringList mapped(const QString& name)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    QStringList found;
    if (!maps.open(QIODevice::ReadOnly))
        return {QStringLiteral("(unreadable /proc/self/maps)")};
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const int slash = line.indexOf('/');
        if (slash < 0)
            continue;
        const QString path = QString::fromLocal8Bit(line.mid(slash));
        if (path.section(QLatin1Char('/'), -1).contains(name) && !found.contains(path))
            found << path;
    }
    return found;
}

} // namespace

class TestTlsLibrary : public QObject
{
    Q_OBJECT

private slots:
    void answers_leaveTheLibraryUnloaded();
    void answers_matchWhatQtFindsOnceLoaded();
};

void TestTlsLibrary::answers_leaveTheLibraryUnloaded()
{
    QVERIFY2(mapped(QStringLiteral("libssl")).isEmpty(), qPrintable(mapped(QStringLiteral("libssl")).join(' ')));
    QVERIFY(TlsLibrary::isLoadable());
    QVERIFY(TlsLibrary::runtimeVersionString().startsWith(QLatin1String("OpenSSL ")));
    QVERIFY2(mapped(QStringLiteral("libssl")).isEmpty(), qPrintable(mapped(QStringLiteral("libssl")).join(' ')));
}

void TestTlsLibrary::answers_matchWhatQtFindsOnceLoaded()
{
    QCOMPARE(TlsLibrary::isLoadable(), QSslSocket::supportsSsl());
    QCOMPARE(TlsLibrary::runtimeVersionString(), QSslSocket::sslLibraryVersionString());
    // The library Qt loaded is the one looked for.
    const QStringList loaded = mapped(QStringLiteral("libssl"));
    QVERIFY2(!loaded.isEmpty(), "Qt has not loaded libssl");
    for (const QString& path : loaded)
        QVERIFY2(path.endsWith(QLatin1Char('/') + TlsLibrary::libraryFileName()), qPrintable(path));
}

QTEST_GUILESS_MAIN(TestTlsLibrary)
#include "tst_tlslibrary.moc"
