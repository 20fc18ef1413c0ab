// Hostile trees driven through the worker: the cloud's real requests
// (Copy, Move, Rename, Remove, MkDir, FileOpen and FileWrite) over the
// loopback data connection, against a share holding symbolic links that
// point outside it. Every row checks the answer (a refusal with the usual
// text, or success where nothing leaves the share) and that nothing outside
// changed.
#include "filetree.h"
#include "localfilebackend.h"
#include "workerfixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

// Registers both enum types with Qt's meta-type system, which QTest::addColumn and QFETCH need
// before they can store and fetch these values in data rows.
Q_DECLARE_METATYPE(LinkMessage::LinkMessageType)
Q_DECLARE_METATYPE(LinkMessage::LinkMessageResult)

using TestSupport::entriesBelow;

namespace {

// Shorthand for WorkerFixture::path, so the rows below read as the paths the requests carry.
QString p(const QString& below)
{
    return WorkerFixture::path(below);
}

} // namespace

class TestHostileRequests : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void request_data();
    void request();

private:
    // Built anew in init() for every row and destroyed in cleanup(), so no row sees another row's
    // moves, writes or removals.
    std::unique_ptr<WorkerFixture> m_fixture;
    // Set from start() in init(); this class never deletes it and uses it only while m_fixture is
    // set.
    RunningWorker* m_worker = nullptr;
};

void TestHostileRequests::init()
{
    // The backend's record cache is cleared before the new fixture exists, so each row begins with
    // an empty cache.
    LocalFileBackend::clearRecordCache();
    m_fixture.reset(new WorkerFixture);
    QVERIFY(m_fixture->isValid());
    TestSupport::FileTree& music = m_fixture->music();
    TestSupport::FileTree& outside = m_fixture->outside();
    // The content "secret" is compared again after every request, so any write through a link
    // shows up.
    outside.addFile("secret.txt", "secret");
    outside.addDir("docs");
    music.addFile("a.txt", "alpha");
    // A copy that merges src into dst meets src/docs against dst/docs, which links out (first
    // row).
    music.addFile("src/docs/evil.txt", "evil");
    music.addDir("dst");
    // Keeps r non-empty, so the forced remove row must walk a folder that holds both a real file
    // and the link r/out.
    music.addFile("r/x.txt", "x");
    // Links out of the share: a folder, a folder inside a copy's
    // destination, a file, and one inside a folder that is removed.
    QVERIFY(QFile::link(outside.root(), music.path("out")));
    QVERIFY(QFile::link(outside.path("docs"), music.path("dst/docs")));
    QVERIFY(QFile::link(outside.path("secret.txt"), music.path("secret.txt")));
    QVERIFY(QFile::link(outside.root(), music.path("r/out")));
    // Started only after every file and link exists, so the worker sees the finished tree.
    m_worker = m_fixture->start();
    QVERIFY(m_worker);
}

void TestHostileRequests::cleanup()
{
    m_fixture.reset();
}

void TestHostileRequests::request_data()
{
    QTest::addColumn<LinkMessage::LinkMessageType>("type");
    QTest::addColumn<QVariantHash>("data");
    // Written after a successful FileOpen, with FileWrite, then closed.
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<LinkMessage::LinkMessageResult>("result");
    QTest::addColumn<QString>("error");
    // A path in the share that must (not) exist afterwards: "+path" or "-path".
    QTest::addColumn<QStringList>("after");

    // The copy is refused as a whole, and the source file is still there afterwards.
    QTest::newRow("copy of a folder merging into a folder whose subfolder links out")
        << LinkMessage::Copy << QVariantHash{{"filePath", p("Music/src")}, {"destPath", p("Music/dst")}} << QByteArray()
        << LinkMessage::CantHandle << "Unable to copy '" + p("Music/src") + "' to '" + p("Music/dst") + "'"
        << QStringList{"+src/docs/evil.txt"};
    QTest::newRow("copy of a file into a folder that links out")
        << LinkMessage::Copy << QVariantHash{{"filePath", p("Music/a.txt")}, {"destPath", p("Music/out/a.txt")}}
        << QByteArray() << LinkMessage::CantHandle
        << "Unable to copy '" + p("Music/a.txt") + "' to '" + p("Music/out/a.txt") + "'" << QStringList{"+a.txt"};
    // A path that passes through a link out is answered "Not found", not with the copy's usual
    // refusal text.
    QTest::newRow("copy of a file out of a linked folder")
        << LinkMessage::Copy << QVariantHash{{"filePath", p("Music/out/secret.txt")}, {"destPath", p("Music/got.txt")}}
        << QByteArray() << LinkMessage::CantHandle << "Not found: " + p("Music/out/secret.txt")
        << QStringList{"-got.txt"};
    QTest::newRow("move of a file into a folder that links out")
        << LinkMessage::Move << QVariantHash{{"filePath", p("Music/a.txt")}, {"destPath", p("Music/out/a.txt")}}
        << QByteArray() << LinkMessage::CantHandle
        << "Unable to move '" + p("Music/a.txt") + "' to '" + p("Music/out/a.txt") + "'" << QStringList{"+a.txt"};
    QTest::newRow("move of a folder onto a link out")
        << LinkMessage::Move << QVariantHash{{"filePath", p("Music/src")}, {"destPath", p("Music/dst/docs/src")}}
        << QByteArray() << LinkMessage::CantHandle
        << "Unable to move '" + p("Music/src") + "' to '" + p("Music/dst/docs/src") + "'"
        << QStringList{"+src/docs/evil.txt"};
    QTest::newRow("move of a file out of a linked folder")
        << LinkMessage::Move << QVariantHash{{"filePath", p("Music/out/secret.txt")}, {"destPath", p("Music/got.txt")}}
        << QByteArray() << LinkMessage::CantHandle << "Not found: " + p("Music/out/secret.txt")
        << QStringList{"-got.txt"};
    QTest::newRow("rename into a folder that links out")
        << LinkMessage::Rename << QVariantHash{{"filePath", p("Music/a.txt")}, {"newName", p("Music/out/b.txt")}}
        << QByteArray() << LinkMessage::CantHandle
        << "Unable to rename '" + p("Music/a.txt") + "' to '" + p("Music/out/b.txt") + "'" << QStringList{"+a.txt"};
    QTest::newRow("rename of a link to a file outside")
        << LinkMessage::Rename << QVariantHash{{"filePath", p("Music/secret.txt")}, {"newName", p("Music/mine.txt")}}
        << QByteArray() << LinkMessage::CantHandle << "Not found: " + p("Music/secret.txt") << QStringList{"-mine.txt"};
    QTest::newRow("remove of a file through a linked folder")
        << LinkMessage::Remove << QVariantHash{{"filePath", p("Music/out/secret.txt")}, {"forced", true}}
        << QByteArray() << LinkMessage::CantHandle << "Not found: " + p("Music/out/secret.txt") << QStringList();
    // The only Remove row expected to succeed: r must be gone, while the unchanged listing of the
    // outside tree checked in request() shows the link's target kept all its entries.
    QTest::newRow("forced remove of a folder holding a link out takes the link, not what it points to")
        << LinkMessage::Remove << QVariantHash{{"filePath", p("Music/r")}, {"forced", true}} << QByteArray()
        << LinkMessage::OK << "" << QStringList{"-r"};
    // An empty list means no path inside the share is checked; only the outside tree is compared.
    QTest::newRow("mkdir inside a folder that links out")
        << LinkMessage::MkDir << QVariantHash{{"filePath", p("Music/out/new")}} << QByteArray()
        << LinkMessage::CantHandle << "Not found: " + p("Music/out/new") << QStringList();
    QTest::newRow("write of a new file inside a folder that links out")
        << LinkMessage::FileOpen << QVariantHash{{"filePath", p("Music/out/new.txt")}, {"ID", "w"}, {"write", true}}
        << QByteArray("evil") << LinkMessage::CantHandle << "Not found: " + p("Music/out/new.txt") << QStringList();
    QTest::newRow("write through a link to a file outside")
        << LinkMessage::FileOpen
        << QVariantHash{{"filePath", p("Music/secret.txt")}, {"ID", "w"}, {"write", true}, {"truncate", true}}
        << QByteArray("evil") << LinkMessage::CantHandle << "Not found: " + p("Music/secret.txt") << QStringList();
    // dst holds the link dst/docs, but new.txt lands in dst itself, so the open succeeds and
    // "fine" is written.
    QTest::newRow("write of a new file in a folder merged with links stays inside")
        << LinkMessage::FileOpen << QVariantHash{{"filePath", p("Music/dst/new.txt")}, {"ID", "w"}, {"write", true}}
        << QByteArray("fine") << LinkMessage::OK << "" << QStringList{"+dst/new.txt"};
}

void TestHostileRequests::request()
{
    QFETCH(LinkMessage::LinkMessageType, type);
    QFETCH(QVariantHash, data);
    QFETCH(QByteArray, payload);
    QFETCH(LinkMessage::LinkMessageResult, result);
    QFETCH(QString, error);
    QFETCH(QStringList, after);
    // The outside tree's entries are taken before the request, so any entry that appears or
    // disappears makes the later comparison fail.
    const QString outsideRoot = m_fixture->outside().root();
    const QStringList before = entriesBelow(outsideRoot);

    // A null reply means the worker gave no answer; the reply must also echo the request's type.
    auto reply = m_fixture->request(m_worker->connection, type, data);
    QVERIFY(reply);
    QCOMPARE(reply->getMessageType(), type);
    QCOMPARE(reply->getResultCode(), result);
    QCOMPARE(reply->getErrorMsg(), error);
    // Only a successful FileOpen goes on: FileWrite and FileClose use the same ID "w" that the
    // row's open gave, and both must answer OK.
    if (type == LinkMessage::FileOpen && result == LinkMessage::OK) {
        auto written = m_fixture->request(m_worker->connection, LinkMessage::FileWrite, {{"ID", "w"}}, payload);
        QVERIFY(written);
        QCOMPARE(written->getResultCode(), LinkMessage::OK);
        // The reported count must equal the payload's length, e.g. 4 for "fine".
        QCOMPARE(written->getData().value("bytesWritten").toLongLong(), qint64(payload.size()));
        auto closed = m_fixture->request(m_worker->connection, LinkMessage::FileClose, {{"ID", "w"}});
        QVERIFY(closed);
        QCOMPARE(closed->getResultCode(), LinkMessage::OK);
    }

    // Nothing outside the share changed: no entry came or went, no byte was written.
    QCOMPARE(entriesBelow(outsideRoot), before);
    QCOMPARE(m_fixture->outside().read("secret.txt"), QByteArray("secret"));
    // Each expectation is split into its sign and its path below the share, e.g. "-got.txt" checks
    // Music/got.txt.
    for (const QString& expectation : qAsConst(after)) {
        const QString path = m_fixture->music().path(expectation.mid(1));
        // QFileInfo::exists follows links, so a link whose target is missing would look absent;
        // isSymLink also counts the link itself as present.
        const bool there = QFileInfo(path).isSymLink() || QFileInfo::exists(path);
        QVERIFY2(there == expectation.startsWith('+'), qPrintable(expectation));
    }
    // The next request still sees the share as it is.
    auto listing = m_fixture->request(m_worker->connection, LinkMessage::FileInfo,
                                      {{"fullpath", p("Music")}, {"children", true}});
    QVERIFY(listing);
    QCOMPARE(listing->getResultCode(), LinkMessage::OK);
    // A fresh listing must still answer OK after every row; Move and Rename rows are exempt from
    // finding a.txt, since some of them take a.txt as their source.
    QVERIFY(listing->getEntryData().contains("a.txt") || type == LinkMessage::Move || type == LinkMessage::Rename);
}

// Builds main() on a QCoreApplication, with no GUI, and runs every slot of the class.
QTEST_GUILESS_MAIN(TestHostileRequests)
#include "tst_hostilerequests.moc"
