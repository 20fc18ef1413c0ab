// What the next request answers after the tree changed: through requests on
// another data connection of the same node, or by the user on disk. Two
// workers share one host, as the cloud drives a node.
#include "localfilebackend.h"
#include "workerfixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

namespace {

QString p(const QString& below)
{
    return WorkerFixture::path(QStringLiteral("Music/") + below);
}

} // namespace

class TestTreeState : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void nextAnswer_data();
    void nextAnswer();

private:
    /** Runs one step (see nextAnswer_data()); false with a message when its answer is not the expected one. */
    bool run(const QString& step, QString* failure);
    std::unique_ptr<LinkMessage> send(const QString& connection, LinkMessage::LinkMessageType type,
                                      const QHash<QString, QVariant>& data, const QByteArray& payload = QByteArray());

    std::unique_ptr<WorkerFixture> m_fixture;
    RunningWorker* m_a = nullptr;
    RunningWorker* m_b = nullptr;
};

void TestTreeState::initTestCase()
{
    m_fixture.reset(new WorkerFixture);
    QVERIFY(m_fixture->isValid());
    m_a = m_fixture->start();
    m_b = m_fixture->start();
    QVERIFY(m_a && m_b);
}

void TestTreeState::init()
{
    QVERIFY(m_fixture && m_a && m_b);
    // Every row starts from the same share, served by the same two connections.
    QDir share(m_fixture->music().root());
    for (const QString& name : share.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString path = share.filePath(name);
        QVERIFY(QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path));
    }
    m_fixture->music().addFile("d/f.txt", "in d");
    m_fixture->music().addFile("g.txt", "abc");
}

void TestTreeState::cleanupTestCase()
{
    m_fixture.reset();
    m_a = m_b = nullptr;
}

std::unique_ptr<LinkMessage> TestTreeState::send(const QString& connection, LinkMessage::LinkMessageType type,
                                                 const QHash<QString, QVariant>& data, const QByteArray& payload)
{
    RunningWorker* worker = connection == QLatin1String("A") ? m_a : m_b;
    return m_fixture->request(worker->connection, type, data, payload);
}

/*
 * A step is one line: "<A|B> <request> <path> [<target>] [=> <expected>]",
 * or "disk write <path> <text>" / "disk remove <path>" for the user's own
 * changes. Requests: info, list, mkdir, remove, copy, move, rename, write
 * (open, write the target text, close). Expected: "OK", "missing" (FileInfo
 * "Not found"), "size=N", "children=a,b" (sorted names of a listing).
 */
bool TestTreeState::run(const QString& step, QString* failure)
{
    const QStringList halves = step.split(QStringLiteral(" => "));
    const QStringList words = halves.first().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString expected = halves.size() > 1 ? halves.at(1) : QString();
    if (words.first() == QLatin1String("disk")) {
        const QString path = m_fixture->music().path(words.at(2));
        if (words.at(1) == QLatin1String("write")) {
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(words.at(3).toUtf8()) != words.at(3).size()) {
                *failure = QStringLiteral("could not write ") + path;
                return false;
            }
        } else if (!QFile::remove(path)) {
            *failure = QStringLiteral("could not remove ") + path;
            return false;
        }
        return true;
    }
    const QString connection = words.at(0);
    const QString request = words.at(1);
    // "-" stands for the share itself.
    const QString path = p(words.at(2) == QLatin1String("-") ? QString() : words.at(2));
    std::unique_ptr<LinkMessage> reply;
    if (request == QLatin1String("info") || request == QLatin1String("list")) {
        reply = send(connection, LinkMessage::FileInfo,
                     {{"fullpath", path}, {"children", request == QLatin1String("list")}});
    } else if (request == QLatin1String("mkdir")) {
        reply = send(connection, LinkMessage::MkDir, {{"filePath", path}});
    } else if (request == QLatin1String("remove")) {
        reply = send(connection, LinkMessage::Remove, {{"filePath", path}, {"forced", true}});
    } else if (request == QLatin1String("copy") || request == QLatin1String("move")) {
        reply = send(connection, request == QLatin1String("copy") ? LinkMessage::Copy : LinkMessage::Move,
                     {{"filePath", path}, {"destPath", p(words.at(3))}});
    } else if (request == QLatin1String("rename")) {
        reply = send(connection, LinkMessage::Rename, {{"filePath", path}, {"newName", p(words.at(3))}});
    } else if (request == QLatin1String("write")) {
        reply = send(connection, LinkMessage::FileOpen, {{"ID", "w"}, {"filePath", path}, {"write", true}});
        if (reply && reply->getResultCode() == LinkMessage::OK)
            reply = send(connection, LinkMessage::FileWrite, {{"ID", "w"}}, words.at(3).toUtf8());
        if (reply && reply->getResultCode() == LinkMessage::OK)
            reply = send(connection, LinkMessage::FileClose, {{"ID", "w"}});
    } else {
        *failure = QStringLiteral("unknown request ") + request;
        return false;
    }
    if (!reply) {
        *failure = QStringLiteral("no reply");
        return false;
    }
    const bool ok = reply->getResultCode() == LinkMessage::OK;
    QString got = ok ? QStringLiteral("OK") : reply->getErrorMsg();
    if (expected.isEmpty() || expected == QLatin1String("OK")) {
        if (!ok) {
            *failure = QStringLiteral("answered ") + got;
            return false;
        }
        return true;
    }
    if (expected == QLatin1String("missing")) {
        if (ok || !got.startsWith(QLatin1String("Not found: "))) {
            *failure = QStringLiteral("answered ") + got + QStringLiteral(", not \"Not found\"");
            return false;
        }
        return true;
    }
    if (!ok) {
        *failure = QStringLiteral("answered ") + got;
        return false;
    }
    if (expected.startsWith(QLatin1String("size="))) {
        got = QStringLiteral("size=") + QString::number(reply->getData().value("size").toLongLong());
    } else if (expected.startsWith(QLatin1String("children="))) {
        QStringList names = reply->getEntryData().keys();
        names.sort();
        got = QStringLiteral("children=") + names.join(QLatin1Char(','));
    }
    if (got != expected) {
        *failure = QStringLiteral("answered ") + got;
        return false;
    }
    return true;
}

void TestTreeState::nextAnswer_data()
{
    QTest::addColumn<QStringList>("steps");
    // The share starts with d/f.txt and g.txt ("abc").
    QTest::newRow("folder made after misses below it") << QStringList{
        "A info n/x => missing", "A info n => missing", "B mkdir n", "A info n => OK", "A list n => children="};
    // One connection misses n/x, then makes n itself; the next lookup of n must still succeed.
    QTest::newRow("folder made on the same connection")
        << QStringList{"A info n/x => missing", "A mkdir n", "A info n => OK"};
    // A looks up d and d/f.txt first, so both answers exist before B moves the folder; afterwards
    // both old paths must miss, and the listing of e must show f.txt.
    QTest::newRow("folder moved away") << QStringList{"A info d/f.txt",
                                                      "A info d",
                                                      "B move d e",
                                                      "A info d => missing",
                                                      "A info d/f.txt => missing",
                                                      "A list e => children=f.txt",
                                                      "A list - => children=e,g.txt"};
    // Rename gets the new name as a full path, so d becomes e in the same folder and e/f.txt is
    // found afterwards.
    QTest::newRow("folder renamed") << QStringList{"A info d/f.txt",       "A info d",
                                                   "B rename d e",         "A info d => missing",
                                                   "A info e/f.txt => OK", "B list - => children=e,g.txt"};
    // Copying a folder brings its content: c lists f.txt, and the share lists c next to the
    // original d.
    QTest::newRow("folder copied") << QStringList{"A info c => missing", "A list - => children=d,g.txt", "B copy d c",
                                                  "A list c => children=f.txt", "A list - => children=c,d,g.txt"};
    // Copying d/f.txt over g.txt changes its size from 3 ("abc") to 4 ("in d").
    QTest::newRow("file copied over another")
        << QStringList{"A info g.txt => size=3", "B copy d/f.txt g.txt", "A info g.txt => size=4"};
    QTest::newRow("file removed") << QStringList{"A info g.txt", "A list - => children=d,g.txt", "B remove g.txt",
                                                 "A info g.txt => missing", "A list - => children=d"};
    // The write step goes through a handle on B (open, write, close); "hello" is 5 bytes.
    QTest::newRow("written through a handle")
        << QStringList{"A info new.txt => missing", "B write new.txt hello", "A info new.txt => size=5",
                       "A list - => children=d,g.txt,new.txt"};
    // The user grows g.txt from 3 to 10 bytes behind both workers' backs; both connections must
    // report the new size.
    QTest::newRow("file grows on disk") << QStringList{"A info g.txt => size=3", "disk write g.txt abcdefghij",
                                                       "A info g.txt => size=10", "B info g.txt => size=10"};
    QTest::newRow("file appears on disk")
        << QStringList{"A info h.txt => missing", "disk write h.txt hh", "A info h.txt => size=2"};
    QTest::newRow("file vanishes on disk")
        << QStringList{"A info g.txt => OK", "disk remove g.txt", "A info g.txt => missing", "B list - => children=d"};
    // A misses n/x.txt before n exists; B then makes the folder and writes the 3 bytes "xyz" into
    // it.
    QTest::newRow("folder made, then its item")
        << QStringList{"A info n/x.txt => missing", "B mkdir n", "B write n/x.txt xyz", "A info n/x.txt => size=3",
                       "A list n => children=x.txt"};
}

void TestTreeState::nextAnswer()
{
    QFETCH(QStringList, steps);
    // Steps run in order. The first failing step ends the row, and its message carries the step
    // text and the answer that came back.
    for (const QString& step : qAsConst(steps)) {
        QString failure;
        if (!run(step, &failure))
            QFAIL(qPrintable(QStringLiteral("step \"%1\": %2").arg(step, failure)));
    }
}

// QTEST_GUILESS_MAIN uses a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestTreeState)
#include "tst_treestate.moc"
