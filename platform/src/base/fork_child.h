// What a child of fork() must not share with its parent: the runtime's singletons and its
// descriptors.
#pragma once

#include <atomic>
#include <cstdint>

#include "velorin/unique_fd.h"

namespace velorin::base {

// A number that changes in every child of fork(). A process-wide object of the runtime (the
// service loop, the table of peers, the service manager's proxy) that was made under another
// number is its parent's: the child makes its own rather than use one whose threads, numbers and
// streams belong to another process.
uint64_t forkGeneration();

// The one owner of a descriptor of the runtime's own (a connection, a registration channel, the
// loop's epoll): like UniqueFd, and in a child of fork() the number names an ended socket instead
// of what the parent had, so that the child never reads or writes its parent's streams, never
// meets its parent's replies, and holds none of its peers' ends open (a forked worker would keep
// its parent's names registered). The number stays the owner's until it goes, so that it is never
// closed twice nor names a descriptor the child opened since.
class ProcessFd {
  public:
    ProcessFd() = default;
    explicit ProcessFd(UniqueFd fd);
    ProcessFd(ProcessFd&& other) noexcept;
    ProcessFd& operator=(ProcessFd&& other) noexcept;
    ProcessFd(const ProcessFd&) = delete;
    ProcessFd& operator=(const ProcessFd&) = delete;
    ~ProcessFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    void reset();

  private:
    int fd_ = -1;
};

}  // namespace velorin::base

namespace velorin::base {

// One object of a kind per process: made at first use, and made anew in a child of fork(); the
// parent's is left as it is, never destroyed (threads may still use it while static objects go at
// exit, and in a child its locks may be held by threads that do not exist there).
template <typename T>
class PerProcess {
  public:
    template <typename Make>
    T& get(const Make& make) {
        const uint64_t generation = forkGeneration();
        Made* made = made_.load(std::memory_order_acquire);
        while (made == nullptr || made->generation != generation) {
            auto* fresh = new Made{make(), generation};
            if (made_.compare_exchange_strong(made, fresh, std::memory_order_acq_rel)) {
                return *fresh->object;
            }
            delete fresh->object;  // another thread made it first
            delete fresh;
        }
        return *made->object;
    }

  private:
    struct Made {
        T* object;
        uint64_t generation;
    };
    std::atomic<Made*> made_{nullptr};
};

}  // namespace velorin::base
