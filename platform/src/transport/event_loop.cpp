#include "transport/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <tuple>
#include <vector>

#include "base/allocation.h"
#include "base/errno_status.h"
#include "base/fork_child.h"

namespace velorin::transport {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxEventsPerWait = 64;

// stop() runs in signal handlers.
static_assert(std::atomic<bool>::is_always_lock_free);

// The epoll data of a descriptor: its number in the low half, the generation of its registration
// in the high half, so that an event queued for a registration that is gone (even if the number
// came back in a new one) is recognised. The wake descriptor's data can be no descriptor's, whose
// low half is never all ones.
constexpr uint64_t kWakeToken = ~uint64_t{0};

uint64_t tokenOf(int fd, uint32_t generation) {
    return (uint64_t{generation} << 32) | static_cast<uint32_t>(fd);
}

}  // namespace

struct EventLoop::Impl {
    struct Entry {
        Callback callback;
        uint32_t generation = 0;
    };
    struct Timer {
        Clock::time_point deadline;
        uint64_t sequence = 0;
        std::function<void()> task;
    };
    // Heap order: the earliest deadline on top, equal deadlines in the order they were scheduled.
    static bool later(const Timer& a, const Timer& b) {
        return std::tie(a.deadline, a.sequence) > std::tie(b.deadline, b.sequence);
    }

    void wakeUp() const {
        const uint64_t one = 1;
        // Fails only when the counter is full, and then a wake-up is pending anyway.
        if (::write(wake.get(), &one, sizeof(one)) < 0) {
            return;
        }
    }

    void runPosted() {
        uint64_t count = 0;
        // Read the counter before taking the queue: a post after the read wakes the next wait.
        if (::read(wake.get(), &count, sizeof(count)) < 0) {
            // Nothing to read: another batch already took the wake-up.
        }
        {
            std::lock_guard lock(postedMutex);
            running.swap(posted);
        }
        for (auto& task : running) {
            task();
        }
        running.clear();
    }

    void runDueTimers() {
        const auto now = Clock::now();
        while (!timers.empty() && timers.front().deadline <= now && !stopRequested.load()) {
            std::pop_heap(timers.begin(), timers.end(), later);
            auto task = std::move(timers.back().task);
            timers.pop_back();
            task();
        }
    }

    int waitTimeout() const {
        if (timers.empty()) {
            return -1;
        }
        const auto delay = timers.front().deadline - Clock::now();
        if (delay <= Clock::duration::zero()) {
            return 0;
        }
        const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
        return static_cast<int>(std::min<decltype(milliseconds)>(milliseconds, INT_MAX));
    }

    // Waits for events up to `timeout` and hands them out, stopping early when a callback stops
    // the loop; false when epoll failed.
    bool waitAndDispatch(int timeout) {
        std::array<epoll_event, kMaxEventsPerWait> events{};
        const int count = ::epoll_wait(epoll.get(), events.data(), kMaxEventsPerWait, timeout);
        if (count < 0) {
            return errno == EINTR;
        }
        for (size_t i = 0; i < static_cast<size_t>(count) && !stopRequested.load(); ++i) {
            if (events[i].data.u64 == kWakeToken) {
                runPosted();
            } else {
                dispatch(events[i].data.u64, events[i].events);
            }
        }
        return true;
    }

    void dispatch(uint64_t token, uint32_t events) {
        const auto it = entries.find(static_cast<int>(token & 0xffffffffu));
        if (it == entries.end() || it->second->generation != static_cast<uint32_t>(token >> 32)) {
            return;  // removed by an earlier callback of this batch
        }
        const std::shared_ptr<Entry> entry = it->second;  // lives until the callback returns
        entry->callback(events);
    }

    // A forked child keeps neither: it makes a loop of its own.
    base::ProcessFd epoll;
    base::ProcessFd wake;
    status_t status = kOk;
    std::unordered_map<int, std::shared_ptr<Entry>> entries;
    uint32_t nextGeneration = 0;
    std::vector<Timer> timers;
    uint64_t nextSequence = 0;
    std::mutex postedMutex;
    std::vector<std::function<void()>> posted;
    std::vector<std::function<void()>> running;
    std::atomic<bool> stopRequested{false};
    std::function<void()> beforeWait;
};

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    const int epollError = errno;
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    const int wakeError = errno;
    impl_->epoll = base::ProcessFd(std::move(epoll));
    impl_->wake = base::ProcessFd(std::move(wake));
    if (!impl_->epoll || !impl_->wake) {
        impl_->status = statusFromErrno(!impl_->epoll ? epollError : wakeError);
        return;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeToken;
    if (::epoll_ctl(impl_->epoll.get(), EPOLL_CTL_ADD, impl_->wake.get(), &event) < 0) {
        impl_->status = statusFromErrno(errno);
    }
}

EventLoop::~EventLoop() = default;

status_t EventLoop::valid() const {
    return impl_->status;
}

status_t EventLoop::add(int fd, uint32_t events, Callback callback) {
    if (fd < 0 || !callback) {
        return kBadValue;
    }
    if (impl_->entries.contains(fd)) {
        return kAlreadyExists;
    }
    const uint32_t generation = ++impl_->nextGeneration;
    // One entry per descriptor that peers make the loop watch.
    if (const status_t status = tryAllocate([&] {
            impl_->entries.emplace(
                fd, std::make_shared<Impl::Entry>(Impl::Entry{std::move(callback), generation}));
        });
        status != kOk) {
        return status;
    }
    epoll_event event{};
    event.events = events;
    event.data.u64 = tokenOf(fd, generation);
    if (::epoll_ctl(impl_->epoll.get(), EPOLL_CTL_ADD, fd, &event) < 0) {
        // epoll's EPERM is a descriptor it cannot watch (a regular file), not a want of rights.
        const status_t status = errno == EPERM ? kBadValue : statusFromErrno(errno);
        impl_->entries.erase(fd);
        return status;
    }
    return kOk;
}

status_t EventLoop::modify(int fd, uint32_t events) {
    const auto it = impl_->entries.find(fd);
    if (it == impl_->entries.end()) {
        return kNameNotFound;
    }
    epoll_event event{};
    event.events = events;
    event.data.u64 = tokenOf(fd, it->second->generation);
    if (::epoll_ctl(impl_->epoll.get(), EPOLL_CTL_MOD, fd, &event) < 0) {
        return statusFromErrno(errno);
    }
    return kOk;
}

void EventLoop::remove(int fd) {
    const auto it = impl_->entries.find(fd);
    if (it == impl_->entries.end()) {
        return;
    }
    // Fails only when the descriptor was closed first, which has removed it from the set already.
    ::epoll_ctl(impl_->epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    impl_->entries.erase(it);
}

void EventLoop::schedule(std::chrono::milliseconds delay, std::function<void()> task) {
    auto& timers = impl_->timers;
    timers.push_back({Clock::now() + std::max(delay, std::chrono::milliseconds::zero()),
                      impl_->nextSequence++, std::move(task)});
    std::push_heap(timers.begin(), timers.end(), Impl::later);
}

void EventLoop::post(std::function<void()> task) {
    bool wasEmpty = false;
    {
        std::lock_guard lock(impl_->postedMutex);
        wasEmpty = impl_->posted.empty();
        impl_->posted.push_back(std::move(task));
    }
    // A non-empty queue has a wake-up pending already.
    if (wasEmpty) {
        impl_->wakeUp();
    }
}

void EventLoop::setBeforeWait(std::function<void()> hook) {
    impl_->beforeWait = std::move(hook);
}

status_t EventLoop::run() {
    Impl& loop = *impl_;
    if (loop.status != kOk) {
        return loop.status;
    }
    while (!loop.stopRequested.load()) {
        loop.runDueTimers();
        if (loop.stopRequested.load()) {
            break;
        }
        if (loop.beforeWait) {
            loop.beforeWait();
        }
        if (!loop.waitAndDispatch(loop.waitTimeout())) {
            loop.stopRequested.store(false);
            return kUnknownError;
        }
    }
    loop.stopRequested.store(false);
    return kOk;
}

int EventLoop::descriptor() const {
    return impl_->status == kOk ? impl_->epoll.get() : -1;
}

int EventLoop::timeout() const {
    return impl_->waitTimeout();
}

bool EventLoop::runReady() {
    Impl& loop = *impl_;
    if (loop.status == kOk) {
        loop.runDueTimers();
        // An epoll_wait that does not wait fails only on a descriptor that is not an epoll's,
        // which valid() rules out.
        if (!loop.stopRequested.load()) {
            (void)loop.waitAndDispatch(0);
        }
        if (!loop.stopRequested.load() && loop.beforeWait) {
            loop.beforeWait();
        }
    }
    return !loop.stopRequested.exchange(false);
}

void EventLoop::stop() {
    // Only what a signal handler may do: a lock-free store and a write, errno kept.
    const int savedErrno = errno;
    impl_->stopRequested.store(true);
    impl_->wakeUp();
    errno = savedErrno;
}

}  // namespace velorin::transport
