/*
 * Begins log lines with the program's name and limits how many are admitted per window of time.
 */
#include "runtime/log_rate_limit.h"

#include <cerrno>

namespace velorin::runtime {

TextOutput& logLine() {
    return aerr << program_invocation_short_name << ": ";
}

bool LogRateLimit::admit(size_t* heldBack) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    // A window starts with the first line admitted after the previous one ran out.
    if (linesInWindow_ == 0 || now - windowStart_ >= kWindow) {
        windowStart_ = now;
        linesInWindow_ = 0;
    }
    if (linesInWindow_ == kLinesPerWindow) {
        ++heldBack_;
        return false;
    }
    ++linesInWindow_;
    *heldBack = heldBack_;
    heldBack_ = 0;
    return true;
}

}  // namespace velorin::runtime
