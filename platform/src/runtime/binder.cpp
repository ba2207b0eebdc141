/*
 * Builds the asynchronous calls on the synchronous one: invokeFuture goes through invokeAsync,
 * then invokeWithin, then invoke. In this version the call itself has ended before invokeAsync
 * returns, and only its completion may still be waiting to run. Death watches and the serving
 * process get fixed answers here.
 */
#include "velorin/binder.h"

#include <memory>
#include <utility>

#include "runtime/async_completion.h"

namespace velorin {

// The limit has no effect here: the call lasts as long as invoke does.
status_t IBinder::invokeWithin(std::chrono::milliseconds /*limit*/, uint32_t code,
                               const Parcel& data, Parcel* reply, uint32_t flags) {
    return invoke(code, data, reply, flags);
}

status_t IBinder::invokeAsync(uint32_t code, const Parcel& data, CallCompletion done,
                              const CallOptions& options, sp<PendingCall>* call) {
    if (!done) {
        return kBadValue;
    }
    // Answered at once, here; the completion runs where every completion runs, never within
    // this call.
    auto result = std::make_shared<CallResult>();
    result->status = invokeWithin(options.limit.value_or(defaultCallTimeout()), code, data,
                                  &result->reply, options.flags);
    runtime::deliverCompletion(
        options.executor, [done = std::move(done), result] { done(result->status, result->reply); },
        false);
    if (call != nullptr) {
        *call = sp<PendingCall>(new runtime::EndedCall);
    }
    // Says only that the completion was handed over; a failed call reports its own status through
    // `done`.
    return kOk;
}

std::future<CallResult> IBinder::invokeFuture(uint32_t code, const Parcel& data,
                                              const CallOptions& options) {
    // Shared because std::function needs a copyable callable, and a promise can only be moved.
    auto promise = std::make_shared<std::promise<CallResult>>();
    std::future<CallResult> future = promise->get_future();
    CallOptions settled = options;
    if (!settled.executor) {
        // Whoever waits is not the loop: the result need not go through the loop's queue.
        settled.executor = [](std::function<void()> task) { task(); };
    }
    const status_t status = invokeAsync(
        code, data,
        [promise](status_t outcome, Parcel& reply) {
            promise->set_value(CallResult{outcome, std::move(reply)});
        },
        settled);
    // An error means that invokeAsync dropped the completion, so the promise is still unset and is
    // settled here. An invokeAsync that both ran the completion and returned an error would make
    // this second set_value throw.
    if (status != kOk) {
        promise->set_value(CallResult{status, Parcel()});
    }
    return future;
}

status_t IBinder::watchDeath(const sp<DeathObserver>& /*observer*/) {
    return kInvalidOperation;
}

status_t IBinder::cancelDeathWatch(const sp<DeathObserver>& /*observer*/) {
    return kNameNotFound;
}

std::optional<ServingProcess> IBinder::servingProcess() const {
    return std::nullopt;
}

}  // namespace velorin
