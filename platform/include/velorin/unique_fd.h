// UniqueFd: the one owner of a file descriptor.
#pragma once

#include <utility>

#include "velorin/export.h"

namespace velorin {

// Move-only owner of a descriptor; closes it on destruction. A descriptor gets an owner in the
// statement that receives it.
class VELORIN_API UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// A descriptor lent for a call, which stays its owner's: what a parcel is given of it is a
// duplicate. Made from a UniqueFd or a plain descriptor; it never closes anything.
class BorrowedFd {
  public:
    constexpr BorrowedFd(int fd) : fd_(fd) {}          // NOLINT(google-explicit-constructor)
    BorrowedFd(const UniqueFd& fd) : fd_(fd.get()) {}  // NOLINT(google-explicit-constructor)

    constexpr int get() const { return fd_; }
    constexpr bool valid() const { return fd_ >= 0; }

  private:
    int fd_;
};

}  // namespace velorin
