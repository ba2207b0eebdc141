/*
 * Checks the two forms of process key. A live process gives the same key on each call, with bit 63
 * clear, the pid in the low 22 bits and a nonzero part between them; a pid that cannot be read
 * gives a key with bit 63 set that differs from call to call.
 */
#include "process_key.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velorin::servicemanager {
namespace {

constexpr protocol::ProcessKey kRandomKeyBit = protocol::ProcessKey{1} << 63;
constexpr protocol::ProcessKey kPidMask = (protocol::ProcessKey{1} << 22) - 1;

TEST(ProcessKeyTest, ALiveProcessHasOneKeyThatNamesItsPid) {
    const protocol::ProcessKey key = processKeyOf(::getpid());
    EXPECT_EQ(processKeyOf(::getpid()), key);
    EXPECT_EQ(key & kRandomKeyBit, 0u);
    EXPECT_EQ(key & kPidMask, static_cast<protocol::ProcessKey>(::getpid()));
    EXPECT_NE(key >> 22, 0u) << "its start time";
    EXPECT_NE(processKeyOf(::getppid()), key);
}

TEST(ProcessKeyTest, AProcessThatCannotBeReadHasARandomKeyApartFromEveryLiveOnes) {
    // A child that has ended and been reaped: its pid names no process.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    // Until it is reaped, the ended child is a zombie and still holds its pid.
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    for (const pid_t pid : {child, pid_t{0}, pid_t{-1}, pid_t{1 << 22}}) {
        const protocol::ProcessKey key = processKeyOf(pid);
        EXPECT_NE(key & kRandomKeyBit, 0u) << pid;
        EXPECT_NE(processKeyOf(pid), key) << pid << ": a random key is drawn each time";
    }
}

}  // namespace
}  // namespace velorin::servicemanager
