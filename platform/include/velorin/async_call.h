// Asynchronous calls: what a caller gives (a completion, options) and gets (a call to cancel, or
// a future's result) when it does not wait for the answer (IBinder::invokeAsync).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "velorin/export.h"
#include "velorin/parcel.h"
#include "velorin/ref_base.h"
#include "velorin/status.h"

namespace velorin {

// What an asynchronous call ends with: the status that invoke would have returned (the object's,
// or a transport status: kDeadObject, kTimedOut, kCancelled...) and the reply, empty unless the
// object answered. The reply is the completion's to keep (move it out) or leave.
using CallCompletion = std::function<void(status_t status, Parcel& reply)>;

// Where completions run when not on the service loop's thread: given each completion as a task,
// it runs it once, on a thread of its choosing (a pool's, an application loop's). It is called
// with no lock of the runtime held, and must not wait for the call it completes.
using Executor = std::function<void(std::function<void()> task)>;

struct CallOptions {
    // The call's time limit, from the moment it is made; unset: defaultCallTimeout(), and
    // kNoTimeLimit for none. Made while handling a call, the limit is at most what is left of the
    // caller's.
    std::optional<std::chrono::milliseconds> limit;
    // Flags of invoke. A one-way call completes with kOk once it has been sent.
    uint32_t flags = 0;
    // Where the completion runs; empty: the service loop's thread (the runtime's, or the
    // application's loop when it runs the runtime).
    Executor executor;
};

// An asynchronous call in flight.
class VELORIN_API PendingCall : public virtual RefBase {
  public:
    // Cancels the call unless it has ended already: its completion then runs with kCancelled,
    // where it would have run, and the reply that may still come is dropped. True when this
    // cancelled it; false when it had ended (its completion runs, or has run, with its outcome).
    virtual bool cancel() = 0;

  protected:
    ~PendingCall() override = default;
};

// What a future of an asynchronous call holds (IBinder::invokeFuture).
struct CallResult {
    status_t status = kOk;
    Parcel reply;
};

}  // namespace velorin
