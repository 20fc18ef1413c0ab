#pragma once

// One request with a query string, as a data connection serves FileInfo,
// run in a child process of its own so that the peak memory it reaches is
// its own: the child reports the answer and the growth of its peak resident
// memory (VmHWM) across the request. Shared by the memory test and the
// request_memory benchmark, which both run their own executable as the
// child.

#include <QSize>
#include <QString>
#include <QStringList>
#include <QVector>

namespace RequestProbe {

/** What the test expects of an input. */
enum class Kind {
    Picture,  ///< decodes to a picture of `pictureSize`
    Refused,  ///< a picture the node must refuse to decode
    NoPicture ///< not a picture at all (text, empty file)
};

struct Input
{
    QString name;
    QString what;
    Kind kind = Kind::NoPicture;
    /** Upright size of a picture. */
    QSize pictureSize;
    /** Bytes on disk (a sparse file counts its length). */
    qint64 fileSize = 0;
};

/** The hostile inputs, written into @p folder; empty when one can't be written. */
QVector<Input> writeInputs(const QString &folder);

/** The queries every input is asked with. */
QStringList queries();

struct Answer
{
    /** The child ran the request and reported. */
    bool ran = false;
    QString error;
    /** Content type of the answer; the item's own when nothing was generated. */
    QString contentType;
    /** Bytes of generated content; 0 when the file itself answers. */
    qint64 generatedBytes = 0;
    /** Size of the generated picture; invalid for text. */
    QSize pictureSize;
    /** The item's "cover" attribute after the request. */
    bool cover = false;
    /** Bytes of the reply frame a data connection would send. */
    qint64 replyBytes = 0;
    /** Growth of the child's peak resident memory across the request, KiB. */
    qint64 peakGrowthKiB = -1;
};

/** Runs the request for @p name in the share @p folder with @p query in a child process. */
Answer run(const QString &folder, const QString &name, const QString &query);

/**
 * In the child (started by run()): carries out the request and prints the
 * answer, and returns the exit code through @p exitCode. Returns false in
 * any other process, which then goes on as usual.
 */
bool runAsChild(int *exitCode);

} // namespace RequestProbe
