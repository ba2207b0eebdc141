// Helpers shared by the parcel tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "velorin/parcel.h"
#include "velorin/unique_fd.h"

namespace velorin::testing {

struct Pipe {
    UniqueFd readEnd;
    UniqueFd writeEnd;
};

// EXPECT_EQ lets the function go on after a failure, so a pipe2 that fails leaves -1 in both ends.
inline Pipe makePipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

inline bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// Device and inode together identify a file, so a duplicate matches its source although their
// numbers differ. A descriptor that fstat refuses matches nothing.
inline bool sameFile(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

inline std::vector<uint8_t> bytesOf(const Parcel& parcel) {
    return {parcel.data().begin(), parcel.data().end()};
}

}  // namespace velorin::testing
