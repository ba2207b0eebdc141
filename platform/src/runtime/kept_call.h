// A call that a handler kept: what its handles (KeptCall) and the runtime share, and the keeper
// through which a handler's context keeps its call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "velorin/parcel.h"
#include "velorin/service.h"
#include "velorin/status.h"

namespace velorin::runtime {

// The answer of one kept call, given once. Until the handler has returned, an answer given (by
// the handler itself, by another thread, or by the last handle's end) waits here and goes as the
// handler's reply; from then on it goes to what the runtime handed over.
class KeptCallState {
  public:
    // Where an answer goes once the handler has returned; called once, on the answering thread,
    // with no lock held.
    using Deliver = std::function<void(status_t status, Parcel reply)>;

    KeptCallState(const CallerInfo& caller, CallDeadline deadline)
        : caller_(caller), deadline_(deadline) {}

    const CallerInfo& caller() const { return caller_; }
    CallDeadline deadline() const { return deadline_; }

    // kInvalidOperation when it was answered already.
    status_t answer(status_t status, Parcel reply);
    // The handler has returned: answers go to `deliver` from now on. True, with the answer in
    // `*status` and `*reply`, when one was given already.
    bool handOver(Deliver deliver, status_t* status, Parcel* reply);

  private:
    const CallerInfo caller_;
    const CallDeadline deadline_;
    // A leaf of the runtime's lock order: only the fields below are touched under it.
    std::mutex mutex_;
    bool answered_ = false;
    bool handedOver_ = false;
    status_t earlyStatus_ = kOk;
    Parcel earlyReply_;
    Deliver deliver_;
};

// Lets a handler keep its call: attached to the handler's context for the time of the dispatch,
// on the dispatching thread.
class CallKeeper {
  public:
    explicit CallKeeper(CallContext& context) { context.keeper_ = this; }
    CallKeeper(const CallKeeper&) = delete;
    CallKeeper& operator=(const CallKeeper&) = delete;

    KeptCall keep(const CallContext& context);
    // The call, when the handler kept it.
    const std::shared_ptr<KeptCallState>& kept() const { return state_; }

  private:
    std::shared_ptr<KeptCallState> state_;
    std::weak_ptr<KeptCall::Holder> holder_;
};

}  // namespace velorin::runtime
