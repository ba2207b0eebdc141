#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/remote_object.h"
#include "runtime_test_support.h"

namespace velorin::runtime::testing {
namespace {

constexpr auto kNoticeGuard = std::chrono::seconds(10);

// Counts its notices and lets a test wait for them.
class CountingObserver : public DeathObserver {
  public:
    void onObjectDeath() override {
        std::lock_guard lock(mutex_);
        ++notices_;
        changed_.notify_all();
    }
    // True when `count` notices have come within the guard time.
    bool waitFor(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kNoticeGuard, [&] { return notices_ >= count; });
    }
    int notices() {
        std::lock_guard lock(mutex_);
        return notices_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int notices_ = 0;
};

TEST(DeathWatchTest, TellsEachObserverOnceWhenThePeerEnds) {
    SocketPair pair = makeSocketPair();
    const sp<IBinder> object(new RemoteObject(std::move(pair.first)));
    const auto first = sp<CountingObserver>::make();
    const auto second = sp<CountingObserver>::make();
    const auto cancelled = sp<CountingObserver>::make();
    ASSERT_EQ(object->watchDeath(first), kOk);
    ASSERT_EQ(object->watchDeath(second), kOk);
    ASSERT_EQ(object->watchDeath(cancelled), kOk);
    EXPECT_EQ(object->cancelDeathWatch(cancelled), kOk);
    EXPECT_EQ(object->cancelDeathWatch(cancelled), kNameNotFound);

    pair.second.reset();
    ASSERT_TRUE(first->waitFor(1)) << "no notice of the peer's end";
    ASSERT_TRUE(second->waitFor(1)) << "no notice of the peer's end for the second observer";
    // Notices of one end go out together: the cancelled observer would have had its own by now.
    EXPECT_EQ(cancelled->notices(), 0);
    EXPECT_EQ(object->cancelDeathWatch(first), kNameNotFound);

    // A watch of an object that has ended is told at once; the first notices stay single.
    const auto late = sp<CountingObserver>::make();
    ASSERT_EQ(object->watchDeath(late), kOk);
    ASSERT_TRUE(late->waitFor(1)) << "no notice for a watch of an ended object";
    EXPECT_EQ(first->notices(), 1);
    EXPECT_EQ(second->notices(), 1);
}

TEST(DeathWatchTest, TellsWhenThisSideEndsAConnectionOutOfStep) {
    SocketPair pair = makeSocketPair();
    const sp<IBinder> object(new RemoteObject(std::move(pair.first)));
    const auto observer = sp<CountingObserver>::make();
    ASSERT_EQ(object->watchDeath(observer), kOk);
    // A reply that is no reply: the object shuts its connection down.
    std::thread server = answerWithATransaction(pair.second.get());
    Parcel reply;
    EXPECT_EQ(object->invoke(TestObject::kEchoInt, request({1}), &reply, 0), kProtocolError);
    server.join();
    EXPECT_TRUE(observer->waitFor(1)) << "no notice of the connection's end";
}

TEST(DeathWatchTest, ObjectsOfThisProcessHaveNoDeathToTell) {
    const sp<IBinder> local = sp<TestObject>::make();
    const auto observer = sp<CountingObserver>::make();
    EXPECT_EQ(local->watchDeath(observer), kInvalidOperation);
    EXPECT_EQ(local->cancelDeathWatch(observer), kNameNotFound);
    const sp<IBinder> remote = connectTo(sp<TestObject>::make());
    EXPECT_EQ(remote->watchDeath(nullptr), kBadValue);
}

}  // namespace
}  // namespace velorin::runtime::testing
