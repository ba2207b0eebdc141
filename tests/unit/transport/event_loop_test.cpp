/*
 * Drives an event loop with real pipes, threads and a signal: watching descriptors, running posted
 * and scheduled tasks, and stopping. A fixture gives each test its own loop. Tests that call run()
 * first register callbacks or queue tasks, then block on the test thread until something calls
 * stop(), and check the outcome after run() returns. A missing stop() would therefore hang such a
 * test rather than fail it. The last two tests call runReady() instead, which does not wait, and
 * look at the loop's descriptor and timeout between rounds.
 */
#include "transport/event_loop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "transport_test_util.h"

namespace velorin::transport {
namespace {

using testing::makePipe;
using testing::Pipe;

// ASSERT_EQ returns from this helper alone, so after a failed write the caller goes on with the
// failure recorded. The pipe stays readable until its byte is read.
void writeByte(int fd) {
    const char byte = 1;
    ASSERT_EQ(::write(fd, &byte, 1), 1);
}

class EventLoopTest : public ::testing::Test {
  protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs on a loop that
    // could not be set up.
    void SetUp() override { ASSERT_EQ(loop_.valid(), kOk); }

    EventLoop loop_;
};

TEST_F(EventLoopTest, RemovedDescriptorsMissTheirPendingEvents) {
    Pipe pipes[2] = {makePipe(), makePipe()};
    writeByte(pipes[0].writeEnd.get());
    writeByte(pipes[1].writeEnd.get());
    std::vector<int> fired;
    for (int self = 0; self < 2; ++self) {
        // Epoll may list either pipe first, so the callbacks mirror each other: self 0 removes 1,
        // and self 1 removes 0.
        const int other = 1 - self;
        // Captured by value, so the string lives inside the callback, and reading it after the
        // removals shows that the callback still exists.
        const std::string name = "callback " + std::to_string(self);
        ASSERT_EQ(loop_.add(pipes[self].readEnd.get(), EPOLLIN,
                            [&, self, other, name](uint32_t) {
                                loop_.remove(pipes[other].readEnd.get());
                                loop_.remove(pipes[self].readEnd.get());
                                // The callback and what it holds outlive its own removal.
                                EXPECT_EQ(name, "callback " + std::to_string(self));
                                fired.push_back(self);
                                loop_.stop();
                            }),
                  kOk);
    }
    EXPECT_EQ(loop_.run(), kOk);
    // A count of 2 would mean that an event fetched before the removal was still delivered after
    // it.
    EXPECT_EQ(fired.size(), 1u) << "both descriptors were ready in one batch";
}

TEST_F(EventLoopTest, PendingEventOfARemovedDescriptorSkipsItsSuccessor) {
    Pipe pipes[2] = {makePipe(), makePipe()};
    Pipe successor = makePipe();
    writeByte(pipes[0].writeEnd.get());
    writeByte(pipes[1].writeEnd.get());
    // Tells a genuine event from a stale one: until this is true the successor pipe is empty and
    // has nothing to report.
    bool successorWritten = false;
    int successorCalls = 0;
    auto onSuccessor = [&](uint32_t) {
        EXPECT_TRUE(successorWritten) << "an event of the old registration came through";
        ++successorCalls;
        loop_.stop();
    };
    for (int self = 0; self < 2; ++self) {
        const int other = 1 - self;
        ASSERT_EQ(loop_.add(pipes[self].readEnd.get(), EPOLLIN,
                            [&, self, other](uint32_t) {
                                loop_.remove(pipes[self].readEnd.get());
                                // The other descriptor's number now names an idle pipe.
                                const int number = pipes[other].readEnd.get();
                                loop_.remove(number);
                                // dup2() closes the old read end and puts the successor's under
                                // the same number, so a lookup by number alone would match the
                                // wrong registration. The pipe object still owns that number and
                                // closes it at the end.
                                ASSERT_EQ(::dup2(successor.readEnd.get(), number), number);
                                ASSERT_EQ(loop_.add(number, EPOLLIN, onSuccessor), kOk);
                                // The write waits for a task of its own. Written directly here,
                                // the byte would set the flag before the rest of the batch is
                                // handled, and a stale event would pass for a real one.
                                loop_.post([&] {
                                    successorWritten = true;
                                    writeByte(successor.writeEnd.get());
                                });
                            }),
                  kOk);
    }
    EXPECT_EQ(loop_.run(), kOk);
    EXPECT_EQ(successorCalls, 1);
}

TEST_F(EventLoopTest, ScheduledTasksRunByDeadlineThenInTurn) {
    struct Task {
        int delayMilliseconds;
        int id;
    };
    // Ids number the order of scheduling. By delay, 0 ms gives 1 and 5, 10 ms gives 3 and 4, 20 ms
    // gives 2 and 30 ms gives 0; equal delays keep the order in which they were scheduled.
    const Task tasks[] = {{30, 0}, {0, 1}, {20, 2}, {10, 3}, {10, 4}, {0, 5}};
    std::vector<int> ran;
    for (const Task& task : tasks) {
        loop_.schedule(std::chrono::milliseconds(task.delayMilliseconds), [&, task] {
            ran.push_back(task.id);
            // The longest delay comes due last, so stopping here leaves no other task waiting.
            if (task.delayMilliseconds == 30) {
                loop_.stop();
            }
        });
    }
    EXPECT_EQ(loop_.run(), kOk);
    EXPECT_EQ(ran, (std::vector<int>{1, 5, 3, 4, 2, 0}));
}

TEST_F(EventLoopTest, TasksPostedFromAnotherThreadRunOnTheLoopThreadInOrder) {
    constexpr int kTasks = 1000;
    std::vector<int> ran;
    // Neither this flag nor the vector has a lock: the tasks touch them on the loop thread, and
    // the test reads them on that same thread once run() is over.
    bool allOnLoopThread = true;
    const auto loopThread = std::this_thread::get_id();
    std::thread poster([&] {
        for (int i = 0; i < kTasks; ++i) {
            loop_.post([&, i] {
                allOnLoopThread = allOnLoopThread && std::this_thread::get_id() == loopThread;
                ran.push_back(i);
                // Since order is kept, task 999 is the last one, and stopping in it cuts off none
                // of the others.
                if (i + 1 == kTasks) {
                    loop_.stop();
                }
            });
        }
    });
    EXPECT_EQ(loop_.run(), kOk);
    poster.join();
    ASSERT_EQ(ran.size(), static_cast<size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) {
        EXPECT_EQ(ran[static_cast<size_t>(i)], i);
    }
    EXPECT_TRUE(allOnLoopThread);
}

TEST_F(EventLoopTest, StopFromAnotherThreadEndsRunAndRunCanStartAgain) {
    // Carries word from inside the loop that run() is under way, so that the stop arrives during
    // the run and not before it.
    const Pipe running = makePipe();
    loop_.post([&] { writeByte(running.writeEnd.get()); });
    std::thread stopper([&] {
        char byte = 0;
        ASSERT_EQ(::read(running.readEnd.get(), &byte, 1), 1);
        loop_.stop();
    });
    EXPECT_EQ(loop_.run(), kOk);
    stopper.join();

    // The stop that ended the first run must be used up by it; a leftover would end this run,
    // perhaps before the task is reached.
    bool ranAgain = false;
    loop_.post([&] {
        ranAgain = true;
        loop_.stop();
    });
    EXPECT_EQ(loop_.run(), kOk);
    EXPECT_TRUE(ranAgain);

    // Nothing is queued to end this run, so it returns only if the earlier stop was remembered.
    loop_.stop();
    EXPECT_EQ(loop_.run(), kOk) << "a stop before run ends the next run";
}

// A signal handler is a plain function and its lambda can capture nothing, so it reaches the loop
// through this pointer.
EventLoop* signalledLoop = nullptr;

TEST_F(EventLoopTest, StopFromASignalHandler) {
    signalledLoop = &loop_;
    struct sigaction action {};
    action.sa_handler = [](int) { signalledLoop->stop(); };
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    // raise() returns only after the handler has run on this thread, so stop() is entered in the
    // middle of a task and must not wait for anything that the loop holds at that moment.
    loop_.post([] { ::raise(SIGUSR1); });
    EXPECT_EQ(loop_.run(), kOk);
    ::sigaction(SIGUSR1, &previous, nullptr);
    signalledLoop = nullptr;
}

TEST_F(EventLoopTest, RegistrationErrors) {
    const Pipe pipe = makePipe();
    const auto ignore = [](uint32_t) {};
    EXPECT_EQ(loop_.add(-1, EPOLLIN, ignore), kBadValue);
    EXPECT_EQ(loop_.add(pipe.readEnd.get(), EPOLLIN, nullptr), kBadValue);
    EXPECT_EQ(loop_.modify(pipe.readEnd.get(), EPOLLIN), kNameNotFound);
    ASSERT_EQ(loop_.add(pipe.readEnd.get(), EPOLLIN, ignore), kOk);
    EXPECT_EQ(loop_.add(pipe.readEnd.get(), EPOLLIN, ignore), kAlreadyExists);
    // epoll_ctl() refuses a file that cannot be polled, and the loop passes that on as kBadValue.
    const UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(loop_.add(file.get(), EPOLLIN, ignore), kBadValue) << "epoll cannot watch a file";
    loop_.remove(pipe.readEnd.get());
    // Removing a descriptor that is no longer registered is allowed and changes nothing.
    loop_.remove(pipe.readEnd.get());
    EXPECT_EQ(loop_.modify(pipe.readEnd.get(), EPOLLIN), kNameNotFound);
}

TEST_F(EventLoopTest, ModifyChangesTheEventsWatched) {
    const Pipe pipe = makePipe();
    std::vector<uint32_t> seen;
    // The empty pipe is writable from the start, but with no events asked for the callback stays
    // quiet until the task below changes the mask.
    ASSERT_EQ(loop_.add(pipe.writeEnd.get(), 0,
                        [&](uint32_t events) {
                            seen.push_back(events);
                            loop_.stop();
                        }),
              kOk);
    loop_.post([&] { EXPECT_EQ(loop_.modify(pipe.writeEnd.get(), EPOLLOUT), kOk); });
    EXPECT_EQ(loop_.run(), kOk);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0] & EPOLLOUT, 0u);
}

// Whether the loop's descriptor is readable now, as an application's poll() sees it.
bool readable(const EventLoop& loop) {
    // The zero timeout makes poll() answer at once; 1 means that the single entry is ready.
    pollfd entry{loop.descriptor(), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
}

// Driven a round at a time, as an application's loop drives it: the descriptor tells of events and
// of tasks posted from any thread, the timeout of the tasks scheduled, and a round waits for
// nothing.
TEST_F(EventLoopTest, RunReadyDoesWhatIsReadyAndTellsWhenToComeBack) {
    ASSERT_GE(loop_.descriptor(), 0);
    // As with poll(), -1 means no time limit, because no task is scheduled.
    EXPECT_EQ(loop_.timeout(), -1);
    EXPECT_FALSE(readable(loop_));
    EXPECT_TRUE(loop_.runReady());  // nothing ready: returns at once

    std::vector<std::string> ran;
    Pipe pipe = makePipe();
    ASSERT_EQ(loop_.add(pipe.readEnd.get(), EPOLLIN,
                        [&](uint32_t) {
                            char byte = 0;
                            // Without this read the byte would stay in the pipe and the loop's
                            // descriptor would still be readable after the round.
                            ASSERT_EQ(::read(pipe.readEnd.get(), &byte, 1), 1);
                            ran.push_back("input");
                        }),
              kOk);
    writeByte(pipe.writeEnd.get());
    std::thread poster([&] { loop_.post([&] { ran.push_back("posted"); }); });
    // Joining first makes sure that the task is queued before the descriptor is looked at.
    poster.join();
    EXPECT_TRUE(readable(loop_));
    EXPECT_TRUE(loop_.runReady());
    std::sort(ran.begin(), ran.end());  // one batch: their order is epoll's
    EXPECT_EQ(ran, (std::vector<std::string>{"input", "posted"}));
    EXPECT_FALSE(readable(loop_));

    ran.clear();
    loop_.schedule(std::chrono::hours(1), [&] { ran.push_back("later"); });
    EXPECT_GT(loop_.timeout(), 0);
    loop_.schedule(std::chrono::milliseconds(0), [&] { ran.push_back("due"); });
    EXPECT_EQ(loop_.timeout(), 0);
    EXPECT_FALSE(readable(loop_));  // a timer is the timeout's, never the descriptor's
    EXPECT_TRUE(loop_.runReady());
    EXPECT_EQ(ran, std::vector<std::string>{"due"});
    // The due task is gone and the one an hour away is still queued, so the timeout is positive
    // again.
    EXPECT_GT(loop_.timeout(), 0);
}

// A stop asked before a round, or by a task in it, is reported by that round once.
TEST_F(EventLoopTest, RunReadyReportsAStopOnce) {
    loop_.stop();
    EXPECT_TRUE(readable(loop_));
    // This round uses up the stop, which is why the next one returns true.
    EXPECT_FALSE(loop_.runReady());
    EXPECT_TRUE(loop_.runReady());
    bool after = false;
    loop_.post([&] { loop_.stop(); });
    loop_.post([&] { after = true; });
    EXPECT_FALSE(loop_.runReady());
    EXPECT_TRUE(after);  // tasks of one posted batch all run
    EXPECT_TRUE(loop_.runReady());
    EXPECT_FALSE(readable(loop_));
}

}  // namespace
}  // namespace velorin::transport
