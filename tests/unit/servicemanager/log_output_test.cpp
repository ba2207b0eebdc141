/*
 * Checks that a log write to a full pipe or socket returns at once and counts the lost line, and
 * that each user gets only a limited share of log lines. The output tests make a reader and writer
 * pair, stuff the writer until the kernel takes no more, and then write through LogOutput. Reading
 * the other end shows which lines really got through. The rate tests pass in their own time
 * points, so a refill is tested without sleeping.
 */
#include "log_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "velorin/unique_fd.h"

namespace velorin::servicemanager {
namespace {

// Fills the socket or pipe at `fd` until it takes no more, without blocking.
void fill(int fd) {
    // The old flags go back at the end, so a descriptor that came in blocking leaves blocking and
    // full. The test of a shared pipe depends on that.
    const int flags = ::fcntl(fd, F_GETFL);
    ASSERT_EQ(::fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
    const std::string chunk(4096, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(::fcntl(fd, F_SETFL, flags), 0);
}

void drain(int fd) {
    // The writer is still open here, so a blocking read would wait forever once the buffer is
    // empty. The reader stays non-blocking afterwards.
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    char buffer[65536];
    while (::read(fd, buffer, sizeof(buffer)) > 0) {
    }
}

// With a blocking reader this returns only when every writer is closed, so callers close theirs
// first.
std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

struct Pair {
    UniqueFd reader;
    UniqueFd writer;
};

Pair makePipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return Pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Pair makeStreamSocketPair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return Pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(LogOutputTest, AFullPipeOrSocketCostsLinesCountedNeverAWait) {
    for (const auto& [what, make] :
         {std::pair{"pipe", &makePipe}, std::pair{"stream socket", &makeStreamSocketPair}}) {
        Pair pair = make();
        ASSERT_TRUE(detachNonBlocking(pair.writer.get())) << what;
        LogOutput output(pair.writer.get());
        fill(pair.writer.get());
        EXPECT_FALSE(output.write("lost\n")) << what;
        EXPECT_FALSE(output.write("lost too\n")) << what;
        // Taking the count also clears it: two lost lines give 2, and asking again gives 0.
        EXPECT_EQ(output.takeDropped(), 2u) << what;
        EXPECT_EQ(output.takeDropped(), 0u) << what;

        drain(pair.reader.get());
        EXPECT_TRUE(output.write("kept\n")) << what;
        pair.writer.reset();
        std::string rest = readAll(pair.reader.get());
        EXPECT_TRUE(rest.ends_with("kept\n")) << what;
        EXPECT_EQ(rest.find("lost"), std::string::npos) << what;
    }
}

TEST(LogOutputTest, APipeIsDetachedForThisProcessAloneAndWrittenOnlyWhenItHasRoom) {
    Pair pair = makePipe();
    // O_NONBLOCK belongs to the open description, which dup shares. The two flag checks below can
    // differ only if the writer's number now refers to a description of its own.
    const int shared = ::dup(pair.writer.get());  // another holder of the same description
    ASSERT_TRUE(detachNonBlocking(pair.writer.get()));
    EXPECT_NE(::fcntl(pair.writer.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(::fcntl(shared, F_GETFL) & O_NONBLOCK, 0) << "the other holder's mode changed";
    EXPECT_NE(::fcntl(pair.writer.get(), F_GETFD) & FD_CLOEXEC, 0);

    // Even a descriptor left blocking costs a line, not a wait.
    LogOutput output(shared);
    fill(shared);
    EXPECT_FALSE(output.write("lost\n"));
    EXPECT_EQ(output.takeDropped(), 1u);
    ::close(shared);
}

TEST(LogOutputTest, ALineIsCutAtItsLimit) {
    Pair pair = makePipe();
    {
        LogOutput output(pair.writer.get());
        EXPECT_TRUE(output.write(std::string(kMaxLogLineBytes + 100, 'y')));
    }
    pair.writer.reset();
    EXPECT_EQ(readAll(pair.reader.get()).size(), kMaxLogLineBytes);
}

TEST(UserLogRateTest, EachUserHasABurstThenASteadyRateOthersAreNotHeldBack) {
    UserLogRate rate;
    const UserLogRate::Clock::time_point start{};
    size_t admitted = 0;
    // No time passes between these calls, so nothing refills: of three bursts' worth, one is
    // admitted and two are counted as suppressed.
    for (size_t i = 0; i < 3 * kLogLinesPerUserBurst; ++i) {
        admitted += rate.admit(1000, start) ? 1u : 0u;
    }
    EXPECT_EQ(admitted, kLogLinesPerUserBurst);
    EXPECT_EQ(rate.takeSuppressed(), 2 * kLogLinesPerUserBurst);
    EXPECT_TRUE(rate.admit(1001, start)) << "another user";

    // A second later, the user has its rate's worth again, and no more.
    admitted = 0;
    for (size_t i = 0; i < 3 * kLogLinesPerUserBurst; ++i) {
        admitted += rate.admit(1000, start + std::chrono::seconds(1)) ? 1u : 0u;
    }
    EXPECT_EQ(admitted, kLogLinesPerUserPerSecond);
}

TEST(UserLogRateTest, UsersKeptAreBoundedAndForgottenOnceRefilled) {
    UserLogRate rate;
    const UserLogRate::Clock::time_point start{};
    // The ten users past the limit are admitted too, though the number kept stops at the limit.
    for (uid_t uid = 0; uid < kMaxRateLimitedUsers + 10; ++uid) {
        EXPECT_TRUE(rate.admit(uid, start));
    }
    EXPECT_EQ(rate.usersKept(), kMaxRateLimitedUsers);
    // Once their rates have refilled, a new user makes room by forgetting them.
    EXPECT_TRUE(rate.admit(100000, start + std::chrono::seconds(10)));
    EXPECT_EQ(rate.usersKept(), 1u);
}

}  // namespace
}  // namespace velorin::servicemanager
