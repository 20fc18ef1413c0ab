#include "tagstream.h"

#include <cerrno>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

TagStream::TagStream(int fd, const QByteArray &name)
    : m_fd(fd)
    , m_name(name)
{
}

TagLib::FileName TagStream::name() const
{
    return m_name.constData();
}

namespace {
// Large enough for the tags at either end of most files and for the whole
// of small ones.
constexpr long kWindowBytes = 64 * 1024;
} // namespace

unsigned long TagStream::readAt(long at, unsigned long wanted, char *out) const
{
    unsigned long done = 0;
    while (done < wanted) {
        const ssize_t n = ::pread(m_fd, out + done, wanted - done, off_t(at) + off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<unsigned long>(n);
    }
    return done;
}

void TagStream::fillWindow(long at, unsigned long wanted)
{
    // Reading backwards (searching for a tag from the end), the window ends
    // where the read does, so that the next read backwards finds its bytes too.
    long start = at;
    if (at < m_windowAt && !m_window.isEmpty())
        start = qMax(0L, at + long(wanted) - kWindowBytes);
    const long size = qMin(kWindowBytes, length() - start);
    m_window.resize(int(qMax(0L, size)));
    m_window.resize(int(readAt(start, static_cast<unsigned long>(m_window.size()), m_window.data())));
    m_windowAt = start;
}

TagLib::ByteVector TagStream::readBlock(unsigned long length)
{
    if (m_fd < 0 || length == 0)
        return TagLib::ByteVector();
    // TagLib asks for lengths taken from the file itself; no more than the
    // file holds is allocated.
    const long size = this->length();
    if (m_pos >= size)
        return TagLib::ByteVector();
    const unsigned long wanted = qMin<unsigned long>(length, static_cast<unsigned long>(size - m_pos));
    const auto inWindow = [&] {
        return m_pos >= m_windowAt && m_pos + long(wanted) <= m_windowAt + long(m_window.size());
    };
    if (wanted < static_cast<unsigned long>(kWindowBytes) && !inWindow())
        fillWindow(m_pos, wanted);
    if (wanted < static_cast<unsigned long>(kWindowBytes) && inWindow()) {
        const TagLib::ByteVector bytes(m_window.constData() + (m_pos - m_windowAt), static_cast<unsigned int>(wanted));
        m_pos += long(wanted);
        return bytes;
    }
    TagLib::ByteVector bytes(static_cast<unsigned int>(wanted), '\0');
    const unsigned long done = readAt(m_pos, wanted, bytes.data());
    bytes.resize(static_cast<unsigned int>(done));
    m_pos += long(done);
    return bytes;
}

void TagStream::writeBlock(const TagLib::ByteVector &) {}

void TagStream::insert(const TagLib::ByteVector &, unsigned long, unsigned long) {}

void TagStream::removeBlock(unsigned long, unsigned long) {}

bool TagStream::readOnly() const
{
    return true;
}

bool TagStream::isOpen() const
{
    return m_fd >= 0;
}

void TagStream::seek(long offset, Position p)
{
    long base = 0;
    if (p == Current)
        base = m_pos;
    else if (p == End)
        base = length();
    // Offsets come from the file: one that overflows, or lands before the
    // start, leaves the position where a read finds nothing or the start.
    long target = 0;
    if (__builtin_add_overflow(base, offset, &target))
        target = offset < 0 ? 0 : std::numeric_limits<long>::max();
    m_pos = target < 0 ? 0 : target;
}

void TagStream::clear() {}

long TagStream::tell() const
{
    return m_pos;
}

long TagStream::length()
{
    if (m_length >= 0)
        return m_length;
    struct stat st;
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0)
        return 0;
    m_length = st.st_size > std::numeric_limits<long>::max() ? std::numeric_limits<long>::max() : long(st.st_size);
    return m_length;
}

void TagStream::truncate(long) {}
