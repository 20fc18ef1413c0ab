#pragma once

#include <QByteArray>

#include <taglib/tiostream.h>

/**
 * A read-only TagLib stream over a descriptor the caller opened (see
 * RegularFile), so that TagLib reads the file that was checked rather than
 * whatever the path names by the time it opens it. The descriptor stays the
 * caller's; writes are refused.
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
    int m_fd;
    QByteArray m_name;
    long m_pos = 0;
};
