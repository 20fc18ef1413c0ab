#pragma once

#include <functional>

namespace TestSupport {

/** Default bound of the waits in this library: long enough for a loaded ASan build, never reached by a passing test. */
constexpr int DefaultWaitMs = 10000;

/**
 * Runs the calling thread's event loop until @p condition is true or
 * @p timeoutMs pass. Wakes at least every millisecond, so conditions that
 * other threads make true are seen promptly. Returns the condition's last value.
 */
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = DefaultWaitMs);

} // namespace TestSupport
