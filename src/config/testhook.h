#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

/**
 * A function a test installs to act at a named point of the code (to stall
 * it, or to change the disk between a check and its use). Costs one atomic
 * load where none is installed; may be installed and run from any thread.
 */
template <typename Argument>
class TestHook
{
public:
    void set(std::function<void(Argument)> hook)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hook = std::move(hook);
        m_set = bool(m_hook);
    }

    void run(Argument argument) const
    {
        if (!m_set)
            return;
        std::function<void(Argument)> hook;
        {
            // Called outside the lock: a hook may wait for another thread
            // that runs the same hook.
            std::lock_guard<std::mutex> lock(m_mutex);
            hook = m_hook;
        }
        if (hook)
            hook(argument);
    }

private:
    mutable std::mutex m_mutex;
    std::function<void(Argument)> m_hook;
    std::atomic<bool> m_set{false};
};
