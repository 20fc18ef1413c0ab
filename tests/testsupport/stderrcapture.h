#pragma once

#include <QByteArray>
#include <QTemporaryFile>

namespace TestSupport {

/**
 * Redirects the process's standard error (file descriptor 2, so output of
 * every thread and of C stdio) into a temporary file while the object
 * lives, and restores it afterwards.
 */
class StderrCapture
{
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    bool isValid() const { return m_savedFd >= 0; }
    /** Everything written to standard error since the capture began. */
    QByteArray text();
    /** Ends the capture early; text() still answers. */
    void stop();

private:
    QTemporaryFile m_file;
    int m_savedFd = -1;
};

} // namespace TestSupport
