#include "runtime/call_deadline.h"

#include <algorithm>
#include <limits>

#include "velorin/binder.h"

namespace velorin::runtime {

namespace {

thread_local CallDeadline tCallDeadline;

constexpr std::chrono::milliseconds kSmallestLimit{1};

}  // namespace

CallDeadline currentCallDeadline() {
    return tCallDeadline;
}

std::chrono::milliseconds limitWithinCurrentCall(std::chrono::milliseconds own) {
    if (!tCallDeadline) {
        return own;
    }
    const auto left = *tCallDeadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
        return kSmallestLimit;
    }
    // Rounded up: a call with a little time left still gets its millisecond.
    const auto leftMs =
        std::max(std::chrono::ceil<std::chrono::milliseconds>(left), kSmallestLimit);
    return own > kNoTimeLimit ? std::min(own, leftMs) : leftMs;
}

int32_t timeLeftOnWire(const CallDeadline& deadline, std::chrono::steady_clock::time_point now) {
    if (!deadline) {
        return 0;
    }
    if (*deadline <= now) {
        return 1;  // past: the callee learns that it has no time, not that it has all of it
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
    return static_cast<int32_t>(std::min<int64_t>(left, std::numeric_limits<int32_t>::max()));
}

CallDeadline deadlineFromWire(int32_t timeLeft, std::chrono::steady_clock::time_point now) {
    if (timeLeft <= 0) {
        return std::nullopt;
    }
    return now + std::chrono::milliseconds(timeLeft);
}

}  // namespace velorin::runtime

namespace velorin {

CallDeadlineScope::CallDeadlineScope(CallDeadline deadline) : before_(runtime::tCallDeadline) {
    runtime::tCallDeadline = deadline;
}

CallDeadlineScope::~CallDeadlineScope() {
    runtime::tCallDeadline = before_;
}

}  // namespace velorin
