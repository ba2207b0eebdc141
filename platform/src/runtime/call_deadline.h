// The deadline of the call this thread works for, and how it travels: the limit of a call made
// within it, and the time left that a transaction carries.
#pragma once

#include <chrono>
#include <cstdint>

#include "velorin/service.h"

namespace velorin::runtime {

// The deadline of the call this thread handles (or answers, CallDeadlineScope), if any.
CallDeadline currentCallDeadline();

// The limit of a call that this thread makes, whose own limit is `own` (kNoTimeLimit: none): the
// smaller of it and what is left of the current call's deadline. kNoTimeLimit only when both are
// none; when the current call's deadline has passed, the smallest limit (1 ms), so that the call
// meets its limit rather than waits without one.
std::chrono::milliseconds limitWithinCurrentCall(std::chrono::milliseconds own);

// On the wire, a transaction's header field `status` (transport/frame.h) carries the caller's
// time left in milliseconds, 0 when it said none. What is sent is rounded up, so that a caller
// with time left never says 0; the largest value says about 24 days.
int32_t timeLeftOnWire(const CallDeadline& deadline, std::chrono::steady_clock::time_point now);
// The deadline that a received transaction's field says, from when it was read; none for 0 and
// for the negative values that no caller of this runtime sends.
CallDeadline deadlineFromWire(int32_t timeLeft, std::chrono::steady_clock::time_point now);

}  // namespace velorin::runtime
