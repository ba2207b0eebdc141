/*
 * Checks writeAll() on a pipe that is drained while it writes, and on a descriptor that cannot be
 * written.
 */
#include "base/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "velorin/unique_fd.h"

namespace velorin {
namespace {

TEST(WriteAllTest, WritesMoreThanAPipeHolds) {
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    std::string text(1u << 20, ' ');
    for (size_t i = 0; i < text.size(); ++i) {
        // The 26-letter cycle does not divide 4096, so a lost or repeated block shifts the text
        // and shows.
        text[i] = static_cast<char>('a' + i % 26);
    }
    std::string received;
    // Without a reader at work, the write would block for good once the pipe is full.
    std::thread reader([&] {
        char buffer[4096];
        ssize_t count = 0;
        while ((count = ::read(readEnd.get(), buffer, sizeof buffer)) > 0) {
            received.append(buffer, static_cast<size_t>(count));
        }
    });
    EXPECT_EQ(writeAll(writeEnd.get(), text), kOk);
    // The reader sees the end only when the write end is closed; joining before that would hang.
    writeEnd.reset();
    reader.join();
    EXPECT_EQ(received, text);
}

TEST(WriteAllTest, ReportsAFailureAndKeepsErrno) {
    // Differs from the EBADF that the failed write sets, so a changed errno would show.
    errno = EINTR;
    EXPECT_EQ(writeAll(-1, "lost"), kBadValue);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(writeAll(-1, ""), kOk) << "nothing to write, nothing written";
}

}  // namespace
}  // namespace velorin
