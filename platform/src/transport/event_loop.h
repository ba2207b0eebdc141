// A single-threaded epoll loop, run by its own run() or, a round at a time, by an event loop of
// the application's (runReady).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "velorin/status.h"
#include "velorin/unique_fd.h"

namespace velorin::transport {

// Callbacks may add and remove any descriptor, including their own and ones with events still
// pending in the current batch: a removed descriptor's pending events are dropped, and its
// callback object lives until the callback that removed it returns.
class EventLoop {
  public:
    using Callback = std::function<void(uint32_t events)>;  // epoll event bits

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    [[nodiscard]] status_t valid() const;  // kOk when the epoll and wake descriptors were made

    [[nodiscard]] status_t add(int fd, uint32_t events, Callback callback);
    [[nodiscard]] status_t modify(int fd, uint32_t events);
    void remove(int fd);

    // Runs `task` once on the loop's thread after `delay`.
    void schedule(std::chrono::milliseconds delay, std::function<void()> task);
    // Runs `task` on the loop's thread soon; safe from any thread.
    void post(std::function<void()> task);

    // Runs `hook` on the loop's thread each time before the loop waits for events, as the last
    // thing of each round of work. Set it before run().
    void setBeforeWait(std::function<void()> hook);

    // Serves until stop(). Returns kOk.
    [[nodiscard]] status_t run();
    // Ends run(), or makes the next runReady() report it; safe from any thread and from a signal
    // handler. A stop asked before either runs is kept for it.
    void stop();

    // For a loop of the application's that runs this one: the epoll descriptor, readable while
    // events or posted tasks wait; the milliseconds until the next task scheduled is due (-1 for
    // none, 0 for one due now), as poll() takes them; and one round of the work that is ready
    // (the tasks due, one batch of events, the hook), without waiting. runReady returns false
    // when a stop was asked, which it takes. timeout() and runReady() belong to the loop's thread.
    int descriptor() const;
    int timeout() const;
    bool runReady();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velorin::transport
