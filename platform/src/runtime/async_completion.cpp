/*
 * Picks the thread on which an asynchronous call's completion runs, and drives a channel's time
 * limits from the service loop. Each timer asks expireAsync what comes next: a time arms another
 * timer, no value ends the chain.
 */
#include "runtime/async_completion.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "runtime/service_loop.h"

namespace velorin::runtime {

void deliverCompletion(const Executor& executor, std::function<void()> task, bool mayRunHere) {
    if (executor) {
        executor(std::move(task));
    } else if (mayRunHere && ServiceLoop::onLoopThread()) {
        task();
    } else {
        ServiceLoop& loop = ServiceLoop::instance();
        loop.post(std::move(task));
        loop.ensureServing();
    }
}

void armCallTimer(const std::shared_ptr<CallChannel>& channel, CallChannel::Clock::time_point at) {
    using std::chrono::milliseconds;
    // Rounded up: a timer that fires before the limit finds nothing to expire.
    const auto left =
        std::max(at - CallChannel::Clock::now(), CallChannel::Clock::duration::zero());
    const milliseconds delay = std::chrono::ceil<milliseconds>(left);
    // Holds the channel weakly, so that a waiting timer does not keep it alive; once the channel
    // is gone, the timer does nothing and the chain stops.
    ServiceLoop::instance().schedule(delay, [weak = std::weak_ptr<CallChannel>(channel), at] {
        if (const std::shared_ptr<CallChannel> alive = weak.lock()) {
            if (const auto next = alive->expireAsync(at)) {
                armCallTimer(alive, *next);
            }
        }
    });
}

bool ChannelCall::cancel() {
    const std::shared_ptr<CallChannel> channel = channel_.lock();
    return channel && channel->cancelAsync(number_);
}

}  // namespace velorin::runtime
