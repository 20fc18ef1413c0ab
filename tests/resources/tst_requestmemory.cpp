// What one request with a query string costs in memory, on hostile inputs:
// pictures of extreme proportions, decompression bombs, a truncated and an
// empty file, a huge single-line text and a long log of assignments, each
// asked for an icon, a cover, a poster, a preview, the style sheet and the
// description text. Every row runs in a child process of its own (this
// binary again, see main()), which answers as a data connection answers
// FileInfo and reports the growth of its peak resident memory.

#include "requestprobe.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QtTest>

namespace {

/** No request may raise the peak resident memory by more than this. */
constexpr qint64 kBudgetKiB = 64 * 1024;
/** The text answers ("css", "readme") are bounded to this. */
constexpr qint64 kMaxTextBytes = 1024 * 1024;

} // namespace

class TestRequestMemory : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void hostileInput_answersWithinBudget_data();
    void hostileInput_answersWithinBudget();

private:
    QTemporaryDir m_share;
    QVector<RequestProbe::Input> m_inputs;
};

void TestRequestMemory::initTestCase()
{
    QVERIFY(m_share.isValid());
    m_inputs = RequestProbe::writeInputs(m_share.path());
    QVERIFY(!m_inputs.isEmpty());
}

void TestRequestMemory::hostileInput_answersWithinBudget_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("query");
    // The generated content expected: its type and, for pictures, its size;
    // an empty type means the item's own bytes answer.
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<QSize>("pictureSize");

    const QString png = QStringLiteral("image/png");
    const QString jpeg = QStringLiteral("image/jpeg");
    // The type-icon placeholder that stands in for a cover or poster that can't be made.
    const QSize placeholder(240, 240);
    for (const RequestProbe::Input &input : qAsConst(m_inputs)) {
        const bool picture = input.kind == RequestProbe::Kind::Picture;
        const QByteArray name = input.name.toUtf8();
        const QSize icon = input.pictureSize.scaled(64, 64, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
        QTest::newRow(name + " getIcon=64")
            << input.name << "getIcon=64" << (picture ? png : QString()) << (picture ? icon : QSize());
        QTest::newRow(name + " cover") << input.name << "cover" << (picture ? jpeg : png)
                                       << (picture ? QSize(1200, 1200) : placeholder);
        QTest::newRow(name + " poster") << input.name << "poster" << (picture ? jpeg : png)
                                        << (picture ? QSize(1200, 628) : placeholder);
        QTest::newRow(name + " preview") << input.name << "preview" << (picture ? jpeg : png)
                                         << (picture ? QSize(1200, 628) : placeholder);
        QTest::newRow(name + " css") << input.name << "css"
                                     << "text/css" << QSize();
        QTest::newRow(name + " readme") << input.name << "readme"
                                        << "text/plain; charset=UTF-8" << QSize();
    }
}

void TestRequestMemory::hostileInput_answersWithinBudget()
{
    QFETCH(QString, name);
    QFETCH(QString, query);
    QFETCH(QString, contentType);
    QFETCH(QSize, pictureSize);

    const RequestProbe::Answer answer = RequestProbe::run(m_share.path(), name, query);
    QVERIFY2(answer.ran, qPrintable(answer.error));
    if (contentType.isEmpty()) {
        // Nothing could be made: the item answers with its own bytes, and a
        // picture that was refused is no longer announced as having a cover.
        QCOMPARE(answer.generatedBytes, qint64(0));
        QVERIFY(!answer.cover);
    } else {
        QCOMPARE(answer.contentType, contentType);
        QVERIFY(answer.generatedBytes > 0);
        QCOMPARE(answer.pictureSize, pictureSize);
        if (!pictureSize.isValid())
            QVERIFY2(answer.generatedBytes <= kMaxTextBytes, qPrintable(QString::number(answer.generatedBytes)));
    }
    QVERIFY2(answer.peakGrowthKiB >= 0 && answer.peakGrowthKiB <= kBudgetKiB,
             qPrintable(QStringLiteral("peak grew by %1 KiB").arg(answer.peakGrowthKiB)));
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    int childExit = 0;
    if (RequestProbe::runAsChild(&childExit))
        return childExit;
    TestRequestMemory test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_requestmemory.moc"
