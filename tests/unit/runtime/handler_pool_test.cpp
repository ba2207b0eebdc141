// HandlerPool: a user whose calls would wait behind other users' gets a guest thread, up to
// kMaxGuestThreads at once; past them it waits for a guest to be done, and guests come back once
// they have ended.
#include "runtime/handler_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "peer_wait.h"

namespace velorin::runtime::testing {
namespace {

// Tasks, each of an id, that say they started and wait until their own id is let go.
class Gate {
  public:
    std::function<void()> task(int id) {
        return [this, id] {
            std::unique_lock lock(mutex_);
            started_.insert(id);
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_.count(id) != 0; });
        };
    }
    bool startsWithin(int id, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return started_.count(id) != 0; });
    }
    void letGo(int id) {
        std::lock_guard lock(mutex_);
        open_.insert(id);
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<int> started_;
    std::set<int> open_;
};

TEST(HandlerPoolTest, GuestsRunOtherUsersCallsUpToTheirBoundAndComeBackOnceTheyEnd) {
    // Both last as long as the process, as the pool's threads do; held by statics so that the leak
    // checker sees them reachable once the test's stack is gone.
    static HandlerPool* const poolKept = new HandlerPool;
    static Gate* const gateKept = new Gate;
    HandlerPool& pool = *poolKept;
    Gate& gate = *gateKept;
    ASSERT_EQ(pool.start(1), kOk);
    constexpr int kGuests = static_cast<int>(kMaxGuestThreads);
    pool.submit(100, gate.task(0));  // holds the pool's one thread
    ASSERT_TRUE(gate.startsWithin(0, kPeerWaitLimit));
    // Each other user's call starts at once, on a guest, up to the bound.
    for (int id = 1; id <= kGuests; ++id) {
        pool.submit(static_cast<uid_t>(100 + id), gate.task(id));
        ASSERT_TRUE(gate.startsWithin(id, kPeerWaitLimit)) << "call " << id << " waited";
    }
    // One past it waits, until a guest is done and takes it.
    const int past = kGuests + 1;
    pool.submit(900, gate.task(past));
    EXPECT_FALSE(gate.startsWithin(past, std::chrono::milliseconds(100)));
    gate.letGo(1);
    EXPECT_TRUE(gate.startsWithin(past, kPeerWaitLimit));
    // Once the guests have ended, a new user's call gets one again, the pool's thread still held.
    for (int id = 2; id <= past; ++id) {
        gate.letGo(id);
    }
    const int later = past + 1;
    pool.submit(950, gate.task(later));
    EXPECT_TRUE(gate.startsWithin(later, kPeerWaitLimit));
    gate.letGo(later);
    gate.letGo(0);
}

}  // namespace
}  // namespace velorin::runtime::testing
