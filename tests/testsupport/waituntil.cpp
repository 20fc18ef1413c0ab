#include "waituntil.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

namespace TestSupport {

bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // The tick makes WaitForMoreEvents return even when only another thread
    // changed what the condition looks at.
    QTimer tick;
    tick.start(1);
    QEventLoop loop;
    while (!condition()) {
        if (deadline.hasExpired())
            return condition();
        loop.processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

} // namespace TestSupport
