// Writing a service: local objects, what a handler learns about its caller, and the loop that
// serves the process's objects.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "velorin/binder.h"
#include "velorin/export.h"
#include "velorin/parcel.h"
#include "velorin/string16.h"

namespace velorin {

namespace runtime {
class ServiceLoop;
class CallKeeper;
class KeptCallState;
}  // namespace runtime

// When a caller stops waiting for its call, if it said.
using CallDeadline = std::optional<std::chrono::steady_clock::time_point>;

// Who made a call, always as the kernel tells it, never as a peer says. For calls on a connection
// that the service manager made, it read them (SO_PEERCRED) when the caller looked the service
// up. For calls through a reference that was passed in a parcel (a remote object passed on, or an
// object of this process such as a callback), they are those of the process that wrote the call,
// which the kernel attaches to each message (SCM_CREDENTIALS). For calls within the process they
// are the process's own.
struct CallerInfo {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

class KeptCall;

struct CallContext {
    CallerInfo caller;
    uint32_t flags = 0;              // flags of the invoke, such as kInvokeOneWay
    size_t descriptorsReceived = 0;  // descriptors that came beside the data
    // When the caller stops waiting, if it said: its time limit, as it was left when the call
    // went (callers of this runtime with a limit say; older ones, and calls with none, do not).
    // The calls a handler makes while it runs take no longer than what is left of it, by default
    // (RemoteObject::invokeWithin, LocalObject::invoke).
    CallDeadline deadline;

    // Keeps the call, to answer it later from any thread with KeptCall::reply: the runtime then
    // sends no reply when the handler returns, and what it returns is ignored. Call it in the
    // handler, on its thread; calling it again gives the same call. Empty (its reply is
    // kInvalidOperation) for a context that the runtime did not make.
    VELORIN_API KeptCall keep() const;

  private:
    friend class runtime::CallKeeper;
    runtime::CallKeeper* keeper_ = nullptr;
};

// A call that a handler kept (CallContext::keep) to answer it later. Copies share the one call:
// it is answered once, by whichever copy replies first, from any thread; a later reply is
// kInvalidOperation. When the last copy goes unanswered, the caller gets kNoReply: a kept call
// never leaves its caller waiting. Until it is answered, it counts against its connection's and
// its user's bounds of calls in handlers (kMaxHandledCallsPerConnection and
// kMaxHandledCallsPerUser), as a running handler does; the caller's further calls run meanwhile.
// A kept call whose caller has gone (its connection ended) is answered into nothing, and stops
// counting when the connection ends. A one-way call may be kept too: the calls its caller sent
// after it on the same object run once its handler has returned, and its reply goes nowhere.
class VELORIN_API KeptCall {
  public:
    KeptCall() = default;

    // Whether it holds a call (a default one, or one that was moved from, holds none).
    explicit operator bool() const { return state_ != nullptr; }

    // Answers the call with `status` and `reply` (a reply in its error state answers with that
    // state instead), as a handler's return does. kOk once; kInvalidOperation when it was
    // answered already or holds no call. It goes whether or not the caller still waits.
    status_t reply(status_t status, Parcel reply = Parcel());

    const CallerInfo& caller() const;
    // The caller's deadline, as the handler saw it (CallContext::deadline). A thread that answers
    // the call adopts it with a CallDeadlineScope, so that the calls it makes meanwhile take no
    // longer than the caller waits.
    CallDeadline deadline() const;

  private:
    friend class runtime::CallKeeper;
    struct Holder;
    explicit KeptCall(std::shared_ptr<Holder> holder);

    std::shared_ptr<Holder> state_;
};

// The deadline of the call this thread works for, while the scope lasts: the calls it makes take
// no longer than what is left of it (the smaller of that and their own limit). The runtime sets
// one around each handler; a thread that answers a kept call adopts the call's with
// CallDeadlineScope(kept.deadline()). An empty deadline leaves calls their own limits. Scopes nest:
// the one before comes back when it ends.
class VELORIN_API CallDeadlineScope {
  public:
    explicit CallDeadlineScope(CallDeadline deadline);
    ~CallDeadlineScope();
    CallDeadlineScope(const CallDeadlineScope&) = delete;
    CallDeadlineScope& operator=(const CallDeadlineScope&) = delete;

  private:
    CallDeadline before_;
};

// Base of a service's objects. The runtime answers the interface token query itself and hands
// every other code to onInvoke. An object can travel in a parcel (Parcel::writeStrongBinder), as
// a callback does: its holder calls it over the connection between the two processes, which
// this process serves, and the object lives at least while a reference passed is held. By
// default handlers of one process run one at a time on the service loop's thread, so they must
// not block for long (see setHandlerThreads).
class VELORIN_API LocalObject : public IBinder {
  public:
    explicit LocalObject(String16 interfaceToken);

    const String16& interfaceToken() const { return token_; }

    // Calls the object within the process, as a remote caller would: within the deadline of the
    // call this thread handles, if any (the handler sees it as CallContext::deadline), and for a
    // call that the handler keeps, until it is answered, within defaultCallTimeout() at most.
    status_t invoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) final;
    bool isAlive() const final { return true; }

    // Entry of the runtime: the token query or onInvoke, by code. An override sees every
    // transaction, token queries included, and may hand it on to this one.
    virtual status_t dispatch(uint32_t code, const Parcel& data, Parcel* reply,
                              const CallContext& context);

  protected:
    // A transaction for this object. `data` starts with the caller's interface token (use
    // Parcel::enforceInterfaceToken). Unknown codes should return kUnknownTransaction.
    // MethodTableObject (velorin/method_table.h) does both for a table of handlers.
    virtual status_t onInvoke(uint32_t code, const Parcel& data, Parcel* reply,
                              const CallContext& context) = 0;
    // Answers the interface token query; the default writes interfaceToken() as one string.
    virtual status_t onTokenQuery(Parcel* reply, const CallContext& context);

  private:
    friend class runtime::ServiceLoop;

    String16 token_;
    // The handle that names the object wherever the process passes it; 0 until it first goes.
    mutable std::atomic<uint64_t> passedHandle_{0};
};

// Connections that callers of one uid (as the service manager read it from the kernel) may hold
// open to the process's objects at once; root and the process's own user are not bounded. A
// connection offered past it is closed at once, and the caller finds its calls refused; callers
// of other uids go on. Each connection may also hold up to 128 descriptors that arrived ahead of
// their message, so this bound is what keeps one user from filling the process's descriptor table.
inline constexpr size_t kDefaultMaxConnectionsPerUser = 64;
// Sets that bound (at least 1); safe from any thread, and it holds for offers that come after.
VELORIN_API void setMaxConnectionsPerUser(size_t connections);

// Call first in a service's main, before it registers anything: from then on SIGTERM and SIGINT
// stop the service loop instead of ending the process. One that comes while the service starts
// up is kept, and joinServiceLoop() then returns 0 at once: the service ends cleanly, never
// killed between its registration and its loop.
VELORIN_API void catchTerminationSignals();

// Serves the process's objects on the calling thread until stopServiceLoop() ends it, and
// announces readiness (notifyReady() in velorin/readiness.h) as it starts. With
// handleTerminationSignals, SIGTERM and SIGINT end it too (catchTerminationSignals()), and what
// they did before the runtime caught them is put back when it returns. Returns 0 on a clean
// stop; 1 at once when another thread runs the loop, or the application's own loop does
// (useApplicationLoop() in velorin/application_loop.h).
VELORIN_API int joinServiceLoop(bool handleTerminationSignals = true);
// Ends joinServiceLoop (on the application's loop: dispatchServiceLoop() returns false); safe from
// any thread and from a signal handler.
VELORIN_API void stopServiceLoop();

// Handler threads. With one (the default), handlers run on the thread that runs the service loop,
// one at a time, so a service needs no locks of its own. With more, each transaction runs on one
// of `count` threads named "velorin-handler", and the loop goes on reading and answering while
// handlers run: calls run at once, from one caller as from many, so handlers must guard what they
// share, and a slow call (or one whose caller gave up at its limit) holds up no other. A caller's
// one-way calls still run one at a time, in the order it sent them. Death notices stay on the
// loop's thread. Set once, before serving; kBadValue for 0 or more than kMaxHandlerThreads,
// kInvalidOperation when threads were set already.
inline constexpr size_t kMaxHandlerThreads = 64;
VELORIN_API status_t setHandlerThreads(size_t count);

// Stopping when unused. Once no other process has held a reference to any of this process's
// objects for `idleFor` (no handle given on any connection, no call of another process running,
// no lookup of the last few seconds waiting to be claimed), the runtime calls `onIdle` once, on the
// service loop's thread. Without one it stops the service loop, so that joinServiceLoop() returns 0
// and the service ends cleanly, to be started again by the service manager on the next lookup of a
// name it declares. The runtime knows who holds what from its tables of handles: a reference
// passed on to a third process is held until that one lets it go, and a holder that ends lets go
// of everything. Safe from any thread; kBadValue for a time of 0 or past a day.
VELORIN_API status_t stopWhenIdle(std::chrono::milliseconds idleFor,
                                  std::function<void()> onIdle = {});

}  // namespace velorin
