#include "runtime/call_deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <thread>

#include "velorin/binder.h"
#include "velorin/service.h"

namespace velorin::runtime::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The limit of a call made within a call: the smaller of its own and what is left of the current
// call's deadline, none only when both are none, the smallest when the deadline has passed.
TEST(CallDeadlineTest, ACallWithinACallTakesTheSmallerLimit) {
    struct Case {
        const char* what;
        std::optional<milliseconds> left;  // of the current call's deadline; none: no deadline
        milliseconds own;
        milliseconds lowest;  // the result's bounds
        milliseconds highest;
    };
    const Case cases[] = {
        {"neither", std::nullopt, kNoTimeLimit, kNoTimeLimit, kNoTimeLimit},
        {"its own alone", std::nullopt, milliseconds(500), milliseconds(500), milliseconds(500)},
        {"the caller's alone", milliseconds(60'000), kNoTimeLimit, milliseconds(59'000),
         milliseconds(60'000)},
        {"its own is smaller", milliseconds(60'000), milliseconds(500), milliseconds(500),
         milliseconds(500)},
        {"the caller's is smaller", milliseconds(60'000), milliseconds(600'000),
         milliseconds(59'000), milliseconds(60'000)},
        {"the caller's has passed", milliseconds(-5), milliseconds(500), milliseconds(1),
         milliseconds(1)},
        {"the caller's has passed, no limit of its own", milliseconds(-5), kNoTimeLimit,
         milliseconds(1), milliseconds(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CallDeadline deadline =
            c.left ? CallDeadline(Clock::now() + *c.left) : CallDeadline();
        const CallDeadlineScope scope(deadline);
        EXPECT_EQ(currentCallDeadline(), deadline);
        const milliseconds limit = limitWithinCurrentCall(c.own);
        EXPECT_GE(limit, c.lowest);
        EXPECT_LE(limit, c.highest);
    }
    EXPECT_EQ(currentCallDeadline(), std::nullopt) << "a scope puts back the one before";
}

TEST(CallDeadlineTest, ScopesNestAndBelongToTheirThread) {
    const CallDeadline outer = Clock::now() + milliseconds(60'000);
    const CallDeadline inner = Clock::now() + milliseconds(1'000);
    const CallDeadlineScope first(outer);
    {
        const CallDeadlineScope second(inner);
        EXPECT_EQ(currentCallDeadline(), inner);
        std::thread([] { EXPECT_EQ(currentCallDeadline(), std::nullopt); }).join();
    }
    EXPECT_EQ(currentCallDeadline(), outer);
}

// The time left on the wire: rounded up, at least 1 while there is a deadline, 0 for none, and
// at most what the field holds; a received value of 0 or less says none.
TEST(CallDeadlineTest, TheTimeLeftTravelsAsMillisecondsInTheField) {
    const Clock::time_point now = Clock::now();
    struct Case {
        CallDeadline deadline;
        int32_t onWire;
    };
    const Case cases[] = {
        {std::nullopt, 0},
        {now + milliseconds(300), 300},
        {now + std::chrono::microseconds(300'100), 301},
        {now + std::chrono::microseconds(1), 1},
        {now, 1},
        {now - milliseconds(5), 1},
        {now + std::chrono::hours(24 * 365), std::numeric_limits<int32_t>::max()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(timeLeftOnWire(c.deadline, now), c.onWire);
    }
    EXPECT_EQ(deadlineFromWire(0, now), std::nullopt);
    EXPECT_EQ(deadlineFromWire(-1, now), std::nullopt);
    EXPECT_EQ(deadlineFromWire(std::numeric_limits<int32_t>::min(), now), std::nullopt);
    EXPECT_EQ(deadlineFromWire(300, now), now + milliseconds(300));
    EXPECT_EQ(deadlineFromWire(std::numeric_limits<int32_t>::max(), now),
              now + milliseconds(std::numeric_limits<int32_t>::max()));
}

}  // namespace
}  // namespace velorin::runtime::testing
