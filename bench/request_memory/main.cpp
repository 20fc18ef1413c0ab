// Peak memory of single requests with a query string on hostile inputs
// (pictures of extreme proportions, decompression bombs, a truncated and an
// empty file, a huge single-line text, a long log of assignments) asked for
// getIcon=64, cover, poster, preview, css and readme. Each request runs in a
// child process of its own (this program again), which resolves the item as
// a data connection does for FileInfo, makes the answer and encodes the
// reply frame; it reports the growth of its peak resident memory (VmHWM)
// across the request. One row per request, beside the input's size; the
// worst row is printed again at the end, with the budget of 64 MiB as the
// reference.
//
// Usage: bench_request_memory [name filter]

#include "requestprobe.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    int childExit = 0;
    if (RequestProbe::runAsChild(&childExit))
        return childExit;

    const QString filter = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    // Icons go through the desktop's thumbnail cache: the children get one
    // of their own, never the user's.
    QTemporaryDir cache;
    qputenv("XDG_CACHE_HOME", cache.path().toUtf8());
    QTemporaryDir share;
    const QVector<RequestProbe::Input> inputs = RequestProbe::writeInputs(share.path());
    if (!share.isValid() || inputs.isEmpty()) {
        fprintf(stderr, "cannot write the inputs\n");
        return 1;
    }
    constexpr double kBudgetMiB = 64.0;
    printf("%-16s %-44s %12s  %-11s %-26s %10s %12s\n", "input", "what", "input MiB", "query", "answer", "bytes",
           "peak +MiB");
    double worst = -1;
    QString worstRow;
    bool failed = false;
    for (const RequestProbe::Input &input : inputs) {
        if (!filter.isEmpty() && !input.name.contains(filter))
            continue;
        for (const QString &query : RequestProbe::queries()) {
            const RequestProbe::Answer answer = RequestProbe::run(share.path(), input.name, query);
            const QString answerText = !answer.ran                  ? QStringLiteral("FAILED: ") + answer.error.left(60)
                                     : answer.generatedBytes == 0   ? QStringLiteral("(the file itself)")
                                     : answer.pictureSize.isValid() ? QStringLiteral("%1 %2x%3")
                                                                          .arg(answer.contentType)
                                                                          .arg(answer.pictureSize.width())
                                                                          .arg(answer.pictureSize.height())
                                                                    : answer.contentType;
            const double growth = answer.ran ? answer.peakGrowthKiB / 1024.0 : -1;
            const QString row = QString::asprintf(
                "%-16s %-44s %12.3f  %-11s %-26s %10lld %12.1f", qPrintable(input.name), qPrintable(input.what),
                input.fileSize / 1048576.0, qPrintable(query), qPrintable(answerText), answer.generatedBytes, growth);
            printf("%s\n", qPrintable(row));
            fflush(stdout);
            failed = failed || !answer.ran;
            if (growth > worst) {
                worst = growth;
                worstRow = row;
            }
        }
    }
    printf("\nworst row:\n%s\nworst / budget (%.0f MiB): %.2f\n", qPrintable(worstRow), kBudgetMiB, worst / kBudgetMiB);
    return failed ? 1 : 0;
}
