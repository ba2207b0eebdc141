#include "velorin/service.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/call_deadline.h"
#include "runtime/kept_call.h"

namespace velorin {

namespace {

// The answer of a call within the process that its handler kept.
status_t awaitKept(runtime::KeptCallState& kept, status_t status, Parcel* reply) {
    // The caller waits, as for a remote object, within its limit: the answer may come from
    // another thread.
    struct Answer {
        std::mutex mutex;  // a leaf: only these fields are touched under it
        std::condition_variable given;
        bool done = false;
        status_t status = kOk;
        Parcel reply;
    };
    auto answer = std::make_shared<Answer>();
    if (kept.handOver(
            [answer](status_t given, Parcel data) {
                std::lock_guard lock(answer->mutex);
                answer->status = given;
                answer->reply = std::move(data);
                answer->done = true;
                answer->given.notify_all();
            },
            &status, reply)) {
        return status;
    }
    const std::chrono::milliseconds limit = runtime::limitWithinCurrentCall(defaultCallTimeout());
    std::unique_lock lock(answer->mutex);
    const auto done = [&] { return answer->done; };
    if (limit == kNoTimeLimit) {
        answer->given.wait(lock, done);
    } else if (!answer->given.wait_for(lock, limit, done)) {
        return kTimedOut;  // the answer, when it comes, goes nowhere
    }
    *reply = std::move(answer->reply);
    return answer->status;
}

}  // namespace

LocalObject::LocalObject(String16 interfaceToken) : token_(std::move(interfaceToken)) {}

status_t LocalObject::invoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    if (reply == nullptr) {
        return kBadValue;
    }
    reply->clear();
    if (data.errorState() != kOk) {
        return data.errorState();
    }
    CallContext context;
    context.caller = CallerInfo{::getpid(), ::getuid(), ::getgid()};
    context.flags = flags;
    context.descriptorsReceived = data.descriptorCount();
    // A call made while handling one takes what is left of that one's deadline.
    context.deadline = runtime::currentCallDeadline();
    const runtime::CallKeeper keeper(context);
    // The handler reads the request from its start, as it would one that came over a connection.
    data.setDataPosition(0);
    status_t status = dispatch(code, data, reply, context);
    if (reply->errorState() != kOk) {
        status = reply->errorState();
        reply->clear();
    }
    if (keeper.kept()) {
        status = awaitKept(*keeper.kept(), status, reply);
    }
    if ((flags & kInvokeOneWay) != 0) {
        // A one-way caller learns nothing of the outcome.
        reply->clear();
        return kOk;
    }
    return status;
}

status_t LocalObject::dispatch(uint32_t code, const Parcel& data, Parcel* reply,
                               const CallContext& context) {
    if (code == kTokenQueryCode) {
        return onTokenQuery(reply, context);
    }
    return onInvoke(code, data, reply, context);
}

status_t LocalObject::onTokenQuery(Parcel* reply, const CallContext& /*context*/) {
    return reply->writeString16(token_);
}

}  // namespace velorin
