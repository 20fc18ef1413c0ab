// No request reaches outside its share: hostile path elements, symbolic
// links out of the share, and destinations of copy, move and rename.
#include "filetree.h"
#include "hostresource.h"

#include <QtTest>

using TestSupport::FileTree;

namespace {

/** A share beside a folder with a secret, and links of every kind inside the share. */
struct Fixture
{
    FileTree base;
    FileTree docRoot;
    FileTree theme;
    QScopedPointer<HostResource> host;

    // Shares S and T. Inside S, link_out and secret_link.txt point outside by absolute path,
    // link_in points to S's own sub, and dangling points at a path that doesn't exist.
    // sub/relative_out has a relative target resolved from sub.
    Fixture()
    {
        base.addFile("share/a.txt", "inside");
        base.addFile("share/sub/b.txt", "inside too");
        base.addFile("outside/secret.txt", "secret");
        base.addFile("share2/c.txt", "other share");
        QFile::link(base.path("outside"), base.path("share/link_out"));
        QFile::link(base.path("outside/secret.txt"), base.path("share/secret_link.txt"));
        QFile::link(base.path("share/sub"), base.path("share/link_in"));
        QFile::link("/nonexistent/place", base.path("share/dangling"));
        QFile::link("../outside", base.path("share/sub/relative_out"));
        host.reset(new HostResource("myhost", docRoot.root(), theme.root()));
        host->addLocalResource("S", base.path("share"));
        host->addLocalResource("T", base.path("share2"));
    }
};

// Prepends share S and splits on "|": "sub|..|x" gives S, sub, .., x, and an empty text gives S
// plus one empty element.
QStringList element(const QString &text)
{
    return QStringList{"S"} + text.split(QLatin1Char('|'));
}

} // namespace

class TestConfinement : public QObject
{
    Q_OBJECT

private slots:
    void lookup_data();
    void lookup();
    void lookup_cachedFolderSwappedForLink_notFound();
    void destination_data();
    void destination();
    void copy_toOtherShare_works();
};

void TestConfinement::lookup_data()
{
    // Elements are separated by "|" so that "/" can appear inside one.
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("found");
    // Only the plain file and the link that stays inside the share may be found.
    QTest::newRow("plain file") << "a.txt" << true;
    QTest::newRow("link inside the share") << "link_in|b.txt" << true;
    QTest::newRow("dot-dot") << ".." << false;
    QTest::newRow("dot-dot after folder") << "sub|..|..|outside|secret.txt" << false;
    QTest::newRow("dot") << "." << false;
    QTest::newRow("dot then file") << ".|a.txt" << false;
    QTest::newRow("slash inside element") << "sub/../../outside/secret.txt" << false;
    QTest::newRow("absolute element") << "/etc/passwd" << false;
    QTest::newRow("backslash") << "..\\outside" << false;
    // The NUL sits inside one element, joined by QString concatenation so it survives.
    QTest::newRow("NUL") << QStringLiteral("a.txt") + QChar(0) + QStringLiteral("x") << false;
    QTest::newRow("empty element") << "" << false;
    QTest::newRow("link to folder outside") << "link_out" << false;
    QTest::newRow("file through link outside") << "link_out|secret.txt" << false;
    QTest::newRow("link to file outside") << "secret_link.txt" << false;
    QTest::newRow("relative link outside") << "sub|relative_out|secret.txt" << false;
    QTest::newRow("dangling link") << "dangling" << false;
    QTest::newRow("below dangling link") << "dangling|x" << false;
    QTest::newRow("new file below link outside") << "link_out|new.txt" << false;
}

void TestConfinement::lookup()
{
    QFETCH(QString, path);
    QFETCH(bool, found);
    Fixture f;
    // Each path is tried without a query and with "readme"; whatever content is generated must
    // never hold the outside secret's text.
    for (const QString &query : {QString(), QStringLiteral("readme")}) {
        QScopedPointer<CloudResource> clone(f.host->getChildClone(element(path), query, false));
        QCOMPARE(clone && clone->exists(), found);
        if (!found && clone) {
            // Not null only when it is harmless: something inside that doesn't exist.
            QVERIFY(!clone->exists());
        }
        if (clone && !query.isEmpty())
            QVERIFY(!clone->getData().value("bytesToCache").toByteArray().contains("secret"));
    }
    // getChild is asked the same path and must agree with the expected result.
    CloudResource *tree = f.host->getChild(element(path), true);
    QCOMPARE(tree != nullptr && tree->exists(), found);
    // Whatever was refused, the secret is where it was and nothing was made outside.
    QCOMPARE(f.base.read("outside/secret.txt"), QByteArray("secret"));
    // The outside folder must still hold only secret.txt, so no refused request created anything
    // there.
    QCOMPARE(QDir(f.base.path("outside")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{"secret.txt"});
}

void TestConfinement::lookup_cachedFolderSwappedForLink_notFound()
{
    Fixture f;
    f.base.addFile("share/swap/x.txt", "x");
    // A first lookup through swap succeeds, then swap is replaced by a link to outside; afterwards
    // both lookups of the same path must fail.
    QVERIFY(f.host->getChild({"S", "swap", "x.txt"}, true));
    QVERIFY(QDir(f.base.path("share/swap")).removeRecursively());
    QVERIFY(QFile::link(f.base.path("outside"), f.base.path("share/swap")));
    QVERIFY(!f.host->getChild({"S", "swap", "secret.txt"}, true));
    QVERIFY(!f.host->getChildClone({"S", "swap", "secret.txt"}, QString(), false));
}

void TestConfinement::destination_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("target");
    // Nine targets per operation, 27 rows, each name prefixed with its operation; all but the %2F
    // row must be refused.
    for (const char *op : {"copy", "move", "rename"}) {
        const QString o = QString::fromLatin1(op);
        QTest::newRow(qPrintable(o + ": unknown share")) << o << "a.txt"
                                                         << "Nope|a.txt";
        QTest::newRow(qPrintable(o + ": share root's parent")) << o << "a.txt"
                                                               << "S|..|escaped.txt";
        QTest::newRow(qPrintable(o + ": through link out")) << o << "a.txt"
                                                            << "S|link_out|copied.txt";
        QTest::newRow(qPrintable(o + ": onto link out")) << o << "a.txt"
                                                         << "S|secret_link.txt";
        QTest::newRow(qPrintable(o + ": dangling link")) << o << "a.txt"
                                                         << "S|dangling";
        QTest::newRow(qPrintable(o + ": encoded separators stay a name")) << o << "a.txt"
                                                                          << "S|..%2F..%2Foutside%2Fsecret.txt";
        QTest::newRow(qPrintable(o + ": onto itself")) << o << "a.txt"
                                                       << "S|a.txt";
        QTest::newRow(qPrintable(o + ": folder into own subfolder")) << o << "sub"
                                                                     << "S|sub|inner";
        QTest::newRow(qPrintable(o + ": folder onto itself via link")) << o << "sub"
                                                                       << "S|link_in";
    }
}

void TestConfinement::destination()
{
    QFETCH(QString, operation);
    QFETCH(QString, source);
    QFETCH(QString, target);
    Fixture f;
    const bool encodedName = target.contains("%2F");
    // The host turns the element list into a local path, which goes to copy, move or rename of the
    // source clone.
    const QString local = f.host->getLocalPath(target.split('|'));
    QScopedPointer<CloudResource> src(f.host->getChildClone({"S", source}, QString(), true));
    QVERIFY(src && src->exists());
    bool done = false;
    if (operation == "copy")
        done = src->copy(local);
    else if (operation == "move")
        done = src->move(local);
    else
        done = src->rename(local);
    if (encodedName) {
        // "%2F" is not a separator: the item lands inside the share under that name.
        QVERIFY(done);
        QVERIFY(QFileInfo::exists(f.base.path("share/..%2F..%2Foutside%2Fsecret.txt")));
    } else {
        // Refused: the call returns false and the source is still in the share.
        QVERIFY(!done);
        QVERIFY(QFileInfo::exists(f.base.path("share/" + source)));
    }
    QCOMPARE(f.base.read("outside/secret.txt"), QByteArray("secret"));
    QCOMPARE(QDir(f.base.path("outside")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{"secret.txt"});
    // Nothing may appear beside the share, at the filesystem root, or inside the folder's own
    // subfolder.
    QVERIFY(!QFileInfo::exists(f.base.path("escaped.txt")));
    QVERIFY(!QFileInfo::exists("/a.txt"));
    QVERIFY(!QFileInfo::exists(f.base.path("share/sub/inner")));
}

void TestConfinement::copy_toOtherShare_works()
{
    Fixture f;
    QScopedPointer<CloudResource> src(f.host->getChildClone({"S", "a.txt"}, QString(), true));
    // Copying between two shares of the same host is allowed and keeps the content.
    QVERIFY(src->copy(f.host->getLocalPath({"T", "a.txt"})));
    QCOMPARE(f.base.read("share2/a.txt"), QByteArray("inside"));
}

QTEST_GUILESS_MAIN(TestConfinement)
#include "tst_confinement.moc"
