// Helpers shared by the parcel tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "velorin/binder.h"
#include "velorin/parcel.h"
#include "velorin/unique_fd.h"

namespace velorin::testing {

struct Pipe {
    UniqueFd readEnd;
    UniqueFd writeEnd;
};

inline Pipe makePipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

inline bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

inline bool sameFile(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

inline std::vector<uint8_t> bytesOf(const Parcel& parcel) {
    return {parcel.data().begin(), parcel.data().end()};
}

// An object reference as a remote object of this process would be one: it holds a connection.
class FakeObject : public IBinder {
  public:
    explicit FakeObject(int connection) : connection_(connection) {}
    status_t invoke(uint32_t, const Parcel&, Parcel*, uint32_t) override {
        return kUnknownTransaction;
    }
    bool isAlive() const override { return true; }
    int connectionDescriptor() const override { return connection_; }

  private:
    int connection_;
};

}  // namespace velorin::testing
