// A move between two volumes: the share "S" and the share "D" each on a
// small tmpfs of its own, so that a move is a copy followed by the removal
// of the source. The data arrives whole, the source goes only then, a link
// in the destination is not followed, and a destination that fills up half
// way leaves the source as it was. Mounting needs root (as CI runs); the
// test skips elsewhere.
#include "filetree.h"
#include "hostresource.h"
#include "localfilebackend.h"

#include <QtTest>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using TestSupport::entriesBelow;
using TestSupport::FileTree;

namespace {

QByteArray pattern(qint64 size, char salt)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i / 7 + salt);
    return bytes;
}

/** A tmpfs of @p megabytes mounted on a folder of @p tree; unmounted when it goes. */
class SmallVolume
{
public:
    SmallVolume(FileTree &tree, const QString &name, int megabytes)
        : m_path(tree.addDir(name))
    {
        const QByteArray options = "size=" + QByteArray::number(megabytes) + "m,mode=0755";
        if (::mount("tmpfs", QFile::encodeName(m_path).constData(), "tmpfs", 0, options.constData()) == 0)
            m_mounted = true;
        else
            m_error = QString::fromLocal8Bit(std::strerror(errno));
    }
    ~SmallVolume()
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_path).constData(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    QString error() const { return m_error; }
    QString root() const { return m_path; }
    QString path(const QString &relative) const { return m_path + QLatin1Char('/') + relative; }

private:
    QString m_path;
    bool m_mounted = false;
    QString m_error;
};

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestCrossVolume : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void move_data();
    void move();
};

void TestCrossVolume::init()
{
    LocalFileBackend::clearRecordCache();
}

void TestCrossVolume::move_data()
{
    // "file <share>/<path> <size>", "dir <share>/<path>", "link <share>/<path>" (a link to the outside folder).
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<bool>("done");

    // The destination volume holds 2 MiB.
    QTest::newRow("a file arrives whole, the source goes") << QStringList{"file S/big.bin 1500000"} << "S/big.bin"
                                                           << "D/big.bin" << true;
    QTest::newRow("a folder arrives whole, the source goes")
        << QStringList{"file S/album/a.bin 600000", "file S/album/sub/b.txt 10", "dir S/album/empty"} << "S/album"
        << "D/album" << true;
    QTest::newRow("a link in the destination path is not followed")
        << QStringList{"file S/x.txt 10", "link D/docs"} << "S/x.txt"
        << "D/docs/x.txt" << false;
    QTest::newRow("a folder merged into a destination holding a link is not written through it")
        << QStringList{"file S/src/docs/evil.txt 10", "dir D/dst", "link D/dst/docs"} << "S/src"
        << "D/dst" << false;
    QTest::newRow("the destination fills up half way: the source stays")
        << QStringList{"file S/many/one.bin 1200000", "file S/many/two.bin 1200000"} << "S/many"
        << "D/many" << false;
    QTest::newRow("a file larger than the destination volume: the source stays")
        << QStringList{"file S/huge.bin 3000000"} << "S/huge.bin"
        << "D/huge.bin" << false;
}

void TestCrossVolume::move()
{
    QFETCH(QStringList, setup);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(bool, done);
    if (::geteuid() != 0)
        QSKIP("mounting the two small volumes needs root (CI runs the tests as root)");
    FileTree base;
    FileTree docRoot;
    FileTree theme;
    base.addFile("outside/secret.txt", "secret");
    SmallVolume source(base, "source", 16);
    SmallVolume destination(base, "destination", 2);
    if (!source.mounted() || !destination.mounted())
        QSKIP(qPrintable("tmpfs could not be mounted here: " + source.error() + destination.error()));
    const auto local = [&](const QString &sharePath) {
        const QString rest = sharePath.section(QLatin1Char('/'), 1);
        return sharePath.startsWith("S/") ? source.path(rest) : destination.path(rest);
    };

    QHash<QString, QByteArray> written;
    for (const QString &line : qAsConst(setup)) {
        const QStringList w = line.split(QLatin1Char(' '));
        const QString path = local(w.at(1));
        if (w.at(0) == "file") {
            const QByteArray bytes = pattern(w.at(2).toLongLong(), char(written.size() + 'a'));
            QVERIFY2(writeFile(path, bytes), qPrintable(line));
            written.insert(w.at(1), bytes);
        } else if (w.at(0) == "dir") {
            QVERIFY2(QDir().mkpath(path), qPrintable(line));
        } else {
            QDir().mkpath(QFileInfo(path).absolutePath());
            QVERIFY2(QFile::link(base.path("outside"), path), qPrintable(line));
        }
    }
    const QStringList sourceBefore = entriesBelow(source.root());

    HostResource host("myhost", docRoot.root(), theme.root());
    host.addLocalResource("S", source.root());
    host.addLocalResource("D", destination.root());
    QScopedPointer<CloudResource> item(host.getChildClone(from.split(QLatin1Char('/')), QString(), true));
    QVERIFY(item);
    QVERIFY(item->exists());
    const QString target = host.getLocalPath(to.split(QLatin1Char('/')));
    QCOMPARE(item->move(target), done);

    // Nothing outside either share changed.
    QCOMPARE(entriesBelow(base.path("outside")), QStringList{"secret.txt"});
    QCOMPARE(base.read("outside/secret.txt"), QByteArray("secret"));

    for (auto it = written.cbegin(); it != written.cend(); ++it) {
        if (!it.key().startsWith(from + "/") && it.key() != from)
            continue;
        const QString moved = to + it.key().mid(from.size());
        if (done) {
            // Whole at the destination, gone at the source.
            QCOMPARE(readFile(local(moved)), it.value());
            QVERIFY2(!QFileInfo::exists(local(it.key())), qPrintable(it.key()));
        } else {
            // The source is as it was.
            QCOMPARE(readFile(local(it.key())), it.value());
        }
    }
    if (done) {
        QVERIFY(!QFileInfo::exists(local(from)));
        QScopedPointer<CloudResource> gone(host.getChildClone(from.split(QLatin1Char('/')), QString(), false));
        QVERIFY(!gone || !gone->exists());
        QScopedPointer<CloudResource> arrived(host.getChildClone(to.split(QLatin1Char('/')), QString(), false));
        QVERIFY(arrived && arrived->exists());
    } else {
        QCOMPARE(entriesBelow(source.root()), sourceBefore);
    }
}

QTEST_GUILESS_MAIN(TestCrossVolume)
#include "tst_crossvolume.moc"
