/*
 * Points descriptor 2 at a temporary file with dup2 and keeps a duplicate of the old one, which
 * stop(), also run by the destructor, puts back.
 */
#include "stderrcapture.h"

#include <cstdio>

#include <unistd.h>

namespace TestSupport {

StderrCapture::StderrCapture()
{
    if (!m_file.open())
        return;
    // Flushing sends text buffered earlier to the old standard error.
    std::fflush(stderr);
    m_savedFd = ::dup(STDERR_FILENO);
    if (m_savedFd >= 0 && ::dup2(m_file.handle(), STDERR_FILENO) < 0) {
        ::close(m_savedFd);
        m_savedFd = -1;
    }
}

StderrCapture::~StderrCapture()
{
    stop();
}

void StderrCapture::stop()
{
    if (m_savedFd < 0)
        return;
    std::fflush(stderr);
    ::dup2(m_savedFd, STDERR_FILENO);
    ::close(m_savedFd);
    m_savedFd = -1;
}

QByteArray StderrCapture::text()
{
    std::fflush(stderr);
    QFile reader(m_file.fileName());
    if (!reader.open(QIODevice::ReadOnly))
        return QByteArray();
    return reader.readAll();
}

} // namespace TestSupport
