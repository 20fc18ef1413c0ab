// The node base: the theme and document root it takes from the system
// configuration, the six theme items it registers with the host root, and
// the stores it opens.

#include "twknode.h"

#include "cloudresource.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Test class for the node base; the slots run in declaration order after initTestCase, and every
// node they build reads a config path handed to its constructor.
class TestTwkNode : public QObject
{
    Q_OBJECT

private slots:
    // Checks that the temporary directory exists, because every config file that writeConfig makes
    // lives there, and sets the application identity once before any node is constructed.
    void initTestCase();

    void missingThemeAndDocRoot_giveDefaults();
    void configuredThemeAndDocRoot_serveTheirFiles();
    void themeItems_resolveToEmbeddedFiles_data();
    void themeItems_resolveToEmbeddedFiles();
    void systemConfig_readAsUtf8();

private:
    QString writeConfig(const QByteArray& content);

    // Holds all config files written by the tests and is removed together with the test object.
    QTemporaryDir m_dir;
    // Counter that makes each config file name unique: the first call writes "tarnwick-1.conf" and
    // the second "tarnwick-2.conf", so no test reads a file another test wrote.
    int m_configs = 0;
};

void TestTwkNode::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QCoreApplication::setOrganizationName(QStringLiteral("Quenza"));
    QCoreApplication::setApplicationName(QStringLiteral("Tarnwick"));
}

QString TestTwkNode::writeConfig(const QByteArray& content)
{
    // The pre-increment runs before the name is formed, so numbering starts at 1.
    const QString path = m_dir.filePath(QStringLiteral("tarnwick-%1.conf").arg(++m_configs));
    QFile file(path);
    // If the file cannot be opened, the result is an empty path and nothing is written.
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write(content);
    return path;
}

void TestTwkNode::missingThemeAndDocRoot_giveDefaults()
{
    QCOMPARE(TarnwickNode::DefaultTheme, QStringLiteral(":/filemanage/customtheme"));
    QCOMPARE(TarnwickNode::DefaultDocRoot, QStringLiteral(":/filemanager"));
    // No file at all: the node still builds its host root, and the theme
    // items (registered by path, not through the theme folder) resolve.
    TarnwickNode node(m_dir.filePath(QStringLiteral("absent.conf")));
    // An absent config file leaves the theme key unset, so its value is an invalid QVariant rather
    // than an empty string.
    QCOMPARE(node.systemConfigStore()->value(QStringLiteral("FileNode/theme")), QVariant());
    QCOMPARE(node.host()->hostName(), QHostInfo::localHostName());
    QVERIFY(node.host()->getChild({QStringLiteral("customtheme"), QStringLiteral("logo")}, true));
    // A file only a configured theme folder would have is not there.
    CloudResource* extra = node.host()->getChild({QStringLiteral("customtheme"), QStringLiteral("extra.css")}, true);
    // Accepts either outcome: no child at all, or a child that reports it does not exist.
    QVERIFY(!extra || !extra->exists());
}

void TestTwkNode::configuredThemeAndDocRoot_serveTheirFiles()
{
    QTemporaryDir theme;
    QTemporaryDir docRoot;
    QVERIFY(theme.isValid() && docRoot.isValid());
    QFile extra(theme.filePath(QStringLiteral("extra.css")));
    QVERIFY(extra.open(QIODevice::WriteOnly));
    extra.write("body{}");
    extra.close();
    QFile index(docRoot.filePath(QStringLiteral("index.html")));
    QVERIFY(index.open(QIODevice::WriteOnly));
    index.write("<html/>");
    index.close();

    // The INI text is assembled by hand, with both directory paths written as UTF-8 bytes under
    // the FileNode group.
    const QString config = writeConfig("[FileNode]\ntheme=" + theme.path().toUtf8()
                                       + "\ndocRoot=" + docRoot.path().toUtf8() + "\n");
    TarnwickNode node(config);
    CloudResource* themed = node.host()->getChild({QStringLiteral("customtheme"), QStringLiteral("extra.css")}, true);
    QVERIFY(themed && themed->exists());
    // 6 is the byte length of "body{}", so the size shows the file came from the configured theme
    // folder.
    QCOMPARE(themed->size(), qint64(6));
    CloudResource* page = node.host()->getChild({QStringLiteral("index.html")}, true);
    QVERIFY(page && page->exists());
    // 7 is the byte length of "<html/>" in the configured document root.
    QCOMPARE(page->size(), qint64(7));
    // The six items stay reachable beside a configured theme folder.
    QVERIFY(node.host()->getChild({QStringLiteral("customtheme"), QStringLiteral("favicon.ico")}, true));
}

// Each row pairs a child name under customtheme with the embedded file it should serve; some names
// such as "logo" and "mainlogo" drop the extension that the embedded file carries.
void TestTwkNode::themeItems_resolveToEmbeddedFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("resource");
    QTest::newRow("colors") << "colors"
                            << ":/filemanager/customtheme/colors";
    QTest::newRow("mainlogo") << "mainlogo"
                              << ":/filemanager/customtheme/mainlogo.svg";
    QTest::newRow("loginbackground") << "loginbackground"
                                     << ":/filemanager/customtheme/loginbackground.jpg";
    QTest::newRow("logo") << "logo"
                          << ":/filemanager/customtheme/logo.svg";
    QTest::newRow("logo.css") << "logo.css"
                              << ":/filemanager/customtheme/logo.css";
    QTest::newRow("favicon.ico") << "favicon.ico"
                                 << ":/filemanager/customtheme/favicon.ico";
}

void TestTwkNode::themeItems_resolveToEmbeddedFiles()
{
    QFETCH(QString, name);
    QFETCH(QString, resource);
    // Requires the embedded file to be compiled into the binary first, so the size comparison
    // below has something real to compare against; the failure message names the missing path.
    QVERIFY2(QFile::exists(resource), qPrintable(resource));
    // An existing but empty config file, as opposed to the absent file used in the defaults test.
    TarnwickNode node(writeConfig(QByteArray()));
    CloudResource* item = node.host()->getChild({QStringLiteral("customtheme"), name}, true);
    QVERIFY2(item && item->exists(), qPrintable(name));
    // Equal sizes show that the item is backed by that embedded file.
    QCOMPARE(item->size(), QFileInfo(resource).size());
}

void TestTwkNode::systemConfig_readAsUtf8()
{
    // The value contains non-ASCII UTF-8 bytes; it is compared with fromUtf8 of the same bytes, so
    // reading it with any other encoding gives a different string and fails.
    const QString config = writeConfig("[Network]\nhost=b\xc3\xbc"
                                       "cher.example\n");
    TarnwickNode node(config);
    QCOMPARE(node.systemConfigStore()->value(QStringLiteral("Network/host")).toString(),
             QString::fromUtf8("b\xc3\xbc"
                               "cher.example"));
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestTwkNode)
#include "tst_twknode.moc"
