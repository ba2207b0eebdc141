// Where the completions of asynchronous calls run, and the timers of their limits.
#pragma once

#include <functional>
#include <memory>

#include "runtime/call_channel.h"
#include "velorin/async_call.h"

namespace velorin::runtime {

// How a completion reaches its thread: through the caller's executor, else on the service loop's
// thread (at once when this is that thread and `mayRunHere`, else posted to it).
void deliverCompletion(const Executor& executor, std::function<void()> task, bool mayRunHere);

// Arms the loop's timer of `channel`'s asynchronous limits for `at`, and again for the next one
// each time it fires, until none is left.
void armCallTimer(const std::shared_ptr<CallChannel>& channel, CallChannel::Clock::time_point at);

// The call of an asynchronous invoke that ended before it returned (an object of this process
// answers at once): there is nothing left to cancel.
class EndedCall final : public PendingCall {
  public:
    bool cancel() override { return false; }
};

// An asynchronous call in flight on a connection.
class ChannelCall final : public PendingCall {
  public:
    ChannelCall(std::weak_ptr<CallChannel> channel, uint64_t number)
        : channel_(std::move(channel)), number_(number) {}
    bool cancel() override;

  private:
    const std::weak_ptr<CallChannel> channel_;
    const uint64_t number_;
};

}  // namespace velorin::runtime
