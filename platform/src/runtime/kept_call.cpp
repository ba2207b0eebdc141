/*
 * Lets a call be answered once, while its handler runs or later. CallContext::keep() goes through
 * the CallKeeper to one KeptCallState, which the KeptCall copies reach by a shared Holder. An
 * answer that comes before handOver() is stored for it, and a later one goes straight to
 * `deliver`; the state's lock decides which came first.
 */
#include "runtime/kept_call.h"

#include <utility>

namespace velorin {

// What the copies of one KeptCall share: the last to go answers a call left unanswered.
struct KeptCall::Holder {
    explicit Holder(std::shared_ptr<runtime::KeptCallState> kept) : state(std::move(kept)) {}
    // After a reply, answer() refuses this one with kInvalidOperation, so it counts only for a
    // call still open.
    ~Holder() { (void)state->answer(kNoReply, Parcel()); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    const std::shared_ptr<runtime::KeptCallState> state;
};

KeptCall::KeptCall(std::shared_ptr<Holder> holder) : state_(std::move(holder)) {}

status_t KeptCall::reply(status_t status, Parcel reply) {
    if (!state_) {
        return kInvalidOperation;
    }
    return state_->state->answer(status, std::move(reply));
}

const CallerInfo& KeptCall::caller() const {
    static const CallerInfo kNobody{};
    return state_ ? state_->state->caller() : kNobody;
}

CallDeadline KeptCall::deadline() const {
    return state_ ? state_->state->deadline() : std::nullopt;
}

KeptCall CallContext::keep() const {
    return keeper_ != nullptr ? keeper_->keep(*this) : KeptCall();
}

}  // namespace velorin

namespace velorin::runtime {

status_t KeptCallState::answer(status_t status, Parcel reply) {
    // A parcel in error replaces the status: kOk with a failed parcel goes out as that failure,
    // with an empty reply.
    if (reply.errorState() != kOk) {
        status = reply.errorState();
        reply.clear();
    }
    Deliver deliver;
    {
        std::lock_guard lock(mutex_);
        if (answered_) {
            return kInvalidOperation;
        }
        answered_ = true;
        if (!handedOver_) {
            earlyStatus_ = status;
            earlyReply_ = std::move(reply);
            return kOk;
        }
        // Moved out to be called once the lock is left.
        deliver = std::move(deliver_);
    }
    deliver(status, std::move(reply));
    return kOk;
}

bool KeptCallState::handOver(Deliver deliver, status_t* status, Parcel* reply) {
    std::lock_guard lock(mutex_);
    handedOver_ = true;
    if (answered_) {
        *status = earlyStatus_;
        *reply = std::move(earlyReply_);
        return true;
    }
    deliver_ = std::move(deliver);
    return false;
}

KeptCall CallKeeper::keep(const CallContext& context) {
    if (const std::shared_ptr<KeptCall::Holder> held = holder_.lock()) {
        return KeptCall(held);
    }
    if (!state_) {
        state_ = std::make_shared<KeptCallState>(context.caller, context.deadline);
    }
    auto holder = std::make_shared<KeptCall::Holder>(state_);
    // Held weakly: an owning pointer here would put off the Holder's end, and its kNoReply answer,
    // for as long as the keeper lives.
    holder_ = holder;
    return KeptCall(std::move(holder));
}

}  // namespace velorin::runtime
