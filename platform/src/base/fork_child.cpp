#include "base/fork_child.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace velorin::base {

namespace {

std::atomic<uint64_t> gGeneration{0};

// The descriptors a child must not keep. The mutex is held across fork() (the prepare handler),
// and across every close of one of them, so that a child never sees a number that its parent
// closed and may have reused meanwhile.
struct Registry {
    std::mutex mutex;
    std::unordered_set<int> descriptors;
};

Registry& registry();

void beforeFork() {
    registry().mutex.lock();
}

void inParent() {
    registry().mutex.unlock();
}

void inChild() {
    Registry& held = registry();
    ++gGeneration;
    // An ended stream: reads meet its end, writes fail, and nothing of the parent's stays open.
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
        ::close(ends[1]);
        ::shutdown(ends[0], SHUT_RDWR);
        for (const int fd : held.descriptors) {
            (void)::dup3(ends[0], fd, O_CLOEXEC);
        }
        ::close(ends[0]);
    } else {
        // No room for a socket pair: each number is freed first, which makes room for a
        // descriptor of /dev/null in its place (any use of it fails, as on an ended stream).
        for (const int fd : held.descriptors) {
            ::close(fd);
            const int placeholder = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (placeholder >= 0 && placeholder != fd) {
                (void)::dup3(placeholder, fd, O_CLOEXEC);
                ::close(placeholder);
            }
        }
    }
    held.mutex.unlock();
}

Registry& registry() {
    // Never destroyed: descriptors may still go while static objects go at exit.
    static Registry* const instance = [] {
        auto* made = new Registry;
        ::pthread_atfork(beforeFork, inParent, inChild);
        return made;
    }();
    return *instance;
}

}  // namespace

uint64_t forkGeneration() {
    (void)registry();  // the generation changes only once the handlers are in place
    return gGeneration.load(std::memory_order_acquire);
}

ProcessFd::ProcessFd(UniqueFd fd) {
    if (!fd.valid()) {
        return;
    }
    Registry& held = registry();
    std::lock_guard lock(held.mutex);
    fd_ = fd.release();
    held.descriptors.insert(fd_);
}

ProcessFd::ProcessFd(ProcessFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ProcessFd& ProcessFd::operator=(ProcessFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void ProcessFd::reset() {
    if (fd_ < 0) {
        return;
    }
    Registry& held = registry();
    std::lock_guard lock(held.mutex);
    held.descriptors.erase(fd_);
    ::close(std::exchange(fd_, -1));
}

}  // namespace velorin::base
