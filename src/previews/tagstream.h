#pragma once

#include <QByteArray>

#include <taglib/tiostream.h>

/**
 * A read-only TagLib stream over a descriptor the caller opened (see
 * RegularFile), so that TagLib reads the file that was checked rather than
 * whatever the path names by the time it opens it. The descriptor stays the
 * caller's; writes are refused.
 *
 * TagLib reads a header here and a few bytes there; reads are served from
 * one window of the file read at once, so that a tag costs a few system
 * calls instead of two per read. The file's length is taken once: a tag is
 * read from the file as it was when the reading began.
 */
class TagStream : public TagLib::IOStream
{
public:
    /** @p name is what TagLib sees as the file name (its suffix picks the format). */
    TagStream(int fd, const QByteArray &name);

    TagLib::FileName name() const override;
    TagLib::ByteVector readBlock(unsigned long length) override;
    void writeBlock(const TagLib::ByteVector &data) override;
    void insert(const TagLib::ByteVector &data, unsigned long start = 0, unsigned long replace = 0) override;
    void removeBlock(unsigned long start = 0, unsigned long length = 0) override;
    bool readOnly() const override;
    bool isOpen() const override;
    void seek(long offset, Position p = Beginning) override;
    void clear() override;
    long tell() const override;
    long length() override;
    void truncate(long length) override;

private:
    /** Reads @p wanted bytes at @p at into @p out; the number read. */
    unsigned long readAt(long at, unsigned long wanted, char *out) const;
    /** Makes the window hold the bytes from @p at on (or up to @p at + @p wanted when reading backwards). */
    void fillWindow(long at, unsigned long wanted);

    int m_fd;
    QByteArray m_name;
    long m_pos = 0;
    /** The file's length, -1 until asked. */
    long m_length = -1;
    QByteArray m_window;
    long m_windowAt = 0;
};
