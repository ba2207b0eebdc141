/*
 * Checks EventLoop with real pipes, threads and a signal. Apart from the registration errors, a
 * test registers callbacks or queues tasks on the fixture's fresh loop, then calls run(), which
 * holds the test thread until a callback, a task, another thread or a signal handler calls stop().
 * Results gather in locals captured by reference and are read once run() is back, so a path that
 * misses its stop() shows up as a hang, not as a failed expectation.
 */
#include "transport/event_loop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "transport_test_util.h"

namespace velorin::transport {
namespace {

using testing::makePipe;
using testing::Pipe;

void writeByte(int fd) {
    const char byte = 1;
    ASSERT_EQ(::write(fd, &byte, 1), 1);
}

class EventLoopTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(loop_.valid(), kOk); }

    EventLoop loop_;
};

// Both pipes are readable before run(), so one wait can report the two together. Whichever
// callback goes first removes the other, whose collected event must then be dropped. The count is
// checked, not the index, because epoll promises no order.
TEST_F(EventLoopTest, RemovedDescriptorsMissTheirPendingEvents) {
    Pipe pipes[2] = {makePipe(), makePipe()};
    writeByte(pipes[0].writeEnd.get());
    writeByte(pipes[1].writeEnd.get());
    std::vector<int> fired;
    for (int self = 0; self < 2; ++self) {
        const int other = 1 - self;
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
    EXPECT_EQ(fired.size(), 1u) << "both descriptors were ready in one batch";
}

// A removed descriptor's number is reused while its old event may still wait in the same batch.
// Say callback 0 runs first: it drops both registrations, puts the successor's read end under pipe
// 1's number and registers that. The old event for pipe 1 must not reach onSuccessor, which
// successorWritten detects.
TEST_F(EventLoopTest, PendingEventOfARemovedDescriptorSkipsItsSuccessor) {
    Pipe pipes[2] = {makePipe(), makePipe()};
    Pipe successor = makePipe();
    writeByte(pipes[0].writeEnd.get());
    writeByte(pipes[1].writeEnd.get());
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
                                // Removal comes before dup2: the number must be free in the loop,
                                // or the add below would give kAlreadyExists. pipes[other] still
                                // owns the number and closes the duplicate in the end.
                                loop_.remove(number);
                                ASSERT_EQ(::dup2(successor.readEnd.get(), number), number);
                                ASSERT_EQ(loop_.add(number, EPOLLIN, onSuccessor), kOk);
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
    // Expected order: 1 and 5 at 0 ms, 3 and 4 at 10 ms in the order scheduled, 2 at 20 ms, then
    // 0, which was scheduled first but has the longest delay and so stops the loop.
    const Task tasks[] = {{30, 0}, {0, 1}, {20, 2}, {10, 3}, {10, 4}, {0, 5}};
    std::vector<int> ran;
    for (const Task& task : tasks) {
        loop_.schedule(std::chrono::milliseconds(task.delayMilliseconds), [&, task] {
            ran.push_back(task.id);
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
    bool allOnLoopThread = true;
    const auto loopThread = std::this_thread::get_id();
    std::thread poster([&] {
        for (int i = 0; i < kTasks; ++i) {
            // i is copied because the poster counts on before the task runs. ran needs no lock:
            // the tasks fill it on the loop thread, and the test reads it after run().
            loop_.post([&, i] {
                allOnLoopThread = allOnLoopThread && std::this_thread::get_id() == loopThread;
                ran.push_back(i);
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
    const Pipe running = makePipe();
    // The byte tells the stopper that run() is already executing tasks, so its stop() meets a
    // running loop.
    loop_.post([&] { writeByte(running.writeEnd.get()); });
    std::thread stopper([&] {
        char byte = 0;
        ASSERT_EQ(::read(running.readEnd.get(), &byte, 1), 1);
        loop_.stop();
    });
    EXPECT_EQ(loop_.run(), kOk);
    stopper.join();

    bool ranAgain = false;
    loop_.post([&] {
        ranAgain = true;
        loop_.stop();
    });
    EXPECT_EQ(loop_.run(), kOk);
    EXPECT_TRUE(ranAgain);

    loop_.stop();
    EXPECT_EQ(loop_.run(), kOk) << "a stop before run ends the next run";
}

EventLoop* signalledLoop = nullptr;

TEST_F(EventLoopTest, StopFromASignalHandler) {
    signalledLoop = &loop_;
    struct sigaction action {};
    action.sa_handler = [](int) { signalledLoop->stop(); };
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    // raise() returns after the handler has run on this thread, so stop() is called in the middle
    // of a task and must be async-signal-safe.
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
    const UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(loop_.add(file.get(), EPOLLIN, ignore), kBadValue) << "epoll cannot watch a file";
    loop_.remove(pipe.readEnd.get());
    loop_.remove(pipe.readEnd.get());
    EXPECT_EQ(loop_.modify(pipe.readEnd.get(), EPOLLIN), kNameNotFound);
}

TEST_F(EventLoopTest, ModifyChangesTheEventsWatched) {
    const Pipe pipe = makePipe();
    std::vector<uint32_t> seen;
    // With an empty mask epoll still reports errors and hang-ups, but the open read end prevents
    // both. An empty pipe is writable at once, so modify() is what lets the callback fire and
    // run() end.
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

}  // namespace
}  // namespace velorin::transport
