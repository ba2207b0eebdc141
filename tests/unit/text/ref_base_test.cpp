/*
 * Tests the strong reference count behind sp: how copies, moves and assignments change it, and
 * what happens when the last reference goes. A tracked object writes to an event list when it
 * loses its last reference and again when it is destroyed, so one comparison shows that both
 * happened once and in that order. Each test declares the list before the references, because the
 * object writes to it through a plain pointer while being destroyed.
 */
#include "velorin/ref_base.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velorin {
namespace {

class Tracked : public RefBase {
  public:
    explicit Tracked(std::vector<std::string>* events) : events_(events) {}
    ~Tracked() override { events_->push_back("destroyed"); }

  protected:
    void onLastStrongRef() override { events_->push_back("last reference"); }

  private:
    std::vector<std::string>* events_;
};

// Adds nothing of its own; it gives the conversion test a type whose references must turn into
// references to its base.
class Derived : public Tracked {
  public:
    using Tracked::Tracked;
};

using Events = std::vector<std::string>;

TEST(RefBaseTest, CountsCopiesAndMoves) {
    Events events;
    sp<Tracked> first = sp<Tracked>::make(&events);
    EXPECT_EQ(first->strongCount(), 1);
    {
        sp<Tracked> copy = first;
        EXPECT_EQ(first->strongCount(), 2);
        // A move hands the reference over: the source becomes null and the count stays at 2.
        sp<Tracked> moved = std::move(copy);
        EXPECT_EQ(copy, nullptr);
        EXPECT_EQ(moved, first);
        EXPECT_EQ(first->strongCount(), 2);
        sp<Tracked> assigned;
        assigned = moved;
        EXPECT_EQ(first->strongCount(), 3);
        assigned = nullptr;
        EXPECT_EQ(first->strongCount(), 2);
    }
    EXPECT_EQ(first->strongCount(), 1);
    EXPECT_TRUE(events.empty());
}

TEST(RefBaseTest, LastReferenceNotifiesThenDeletes) {
    Events events;
    sp<Tracked> object = sp<Tracked>::make(&events);
    sp<Tracked> other = object;
    object.clear();
    EXPECT_TRUE(events.empty());
    other = sp<Tracked>();
    EXPECT_EQ(events, (Events{"last reference", "destroyed"}));
}

TEST(RefBaseTest, ConvertsToBaseReference) {
    Events events;
    sp<Derived> derived = sp<Derived>::make(&events);
    sp<Tracked> copied = derived;
    EXPECT_EQ(derived->strongCount(), 2);
    sp<Tracked> moved = std::move(derived);
    EXPECT_EQ(derived, nullptr);
    EXPECT_EQ(moved->strongCount(), 2);
    copied.clear();
    moved.clear();
    EXPECT_EQ(events, (Events{"last reference", "destroyed"}));
}

TEST(RefBaseTest, NullReferenceCallsNothing) {
    sp<Tracked> none;
    sp<Tracked> copy = none;
    sp<Tracked> moved = std::move(copy);
    moved = none;
    moved.clear();
    EXPECT_FALSE(moved);
    EXPECT_EQ(none.get(), nullptr);
}

TEST(RefBaseTest, ConcurrentReferencesDeleteOnce) {
    constexpr int kThreads = 4;
    constexpr int kCopiesPerThread = 20000;
    Events events;
    sp<Tracked> object = sp<Tracked>::make(&events);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread owns a reference of its own, so the object outlives the clear() below, and
        // whichever holder lets go last deletes it.
        threads.emplace_back([held = object] {
            for (int i = 0; i < kCopiesPerThread; ++i) {
                sp<Tracked> copy = held;
            }
        });
    }
    object.clear();
    for (std::thread& thread : threads)
        thread.join();
    // The events may have been written on one of the threads; joining them all first makes this
    // read free of a race.
    EXPECT_EQ(events, (Events{"last reference", "destroyed"}));
}

}  // namespace
}  // namespace velorin
