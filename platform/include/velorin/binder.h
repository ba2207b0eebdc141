// IBinder: an object that answers transactions, here or in another process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <optional>

#include "velorin/async_call.h"
#include "velorin/export.h"
#include "velorin/ref_base.h"
#include "velorin/status.h"

namespace velorin {

class Parcel;

// Code of the interface token query: the runtime of every object answers it with the object's
// interface token as one string.
inline constexpr uint32_t kTokenQueryCode = 0x5F4E5446;
// Code of the connection query, which the runtime of every object answers itself (the object
// never sees it): a new connection to the object, served by its process, as an object item. A
// remote object written into a parcel asks for one (Parcel::writeStrongBinder), so that no two
// holders of an object ever share a connection. The connection is counted against the uid of the
// one who asked, like one the service manager offers; calls on it come from whoever makes them.
inline constexpr uint32_t kNewConnectionCode = 0x5F434F4E;
// Code of a claim, which the runtime of a process answers itself: the caller hands in the ticket
// that a lookup gave it (as the data, 16 bytes) and from then on may call the object that the
// frame's handle names, on the connection it claimed it on. kUnknownObject for a ticket that is
// not one (or not for that handle), kPermissionDenied for one that was given to another user.
inline constexpr uint32_t kClaimCode = 0x5F434C4D;
// Code of the liveness probe, which the runtime of a process answers itself at once, for any
// handle, with an empty reply: a caller whose call met its time limit with nothing heard from the
// process since learns whether the process still answers at all. (An older runtime answers it too,
// with a refusal: any answer says the process is there.)
inline constexpr uint32_t kLivenessProbeCode = 0x5F50524F;

// Calls one connection may have in flight at once, those that gave up waiting included (their
// replies are still to come); past it a call fails with kLimitExceeded.
inline constexpr size_t kMaxCallsInFlight = 1024;

// Flags of invoke.
inline constexpr uint32_t kInvokeOneWay = 1u << 0;  // send and return at once; no reply

// Time limits of calls. A call to another process that has no reply within its limit returns
// kTimedOut; the reply that may come later is discarded, never taken for the answer to a later
// call. A limit of 0 (kNoTimeLimit) waits as long as the object's connection lasts.
inline constexpr std::chrono::milliseconds kNoTimeLimit{0};
// The limit when nothing else sets one: what users of message-bus tools know.
inline constexpr std::chrono::milliseconds kBuiltInCallTimeout{25'000};
// The limit of an interface token query when nothing else sets one. The object's runtime answers
// that query itself, without the object's handlers, so a process that has not answered within
// seconds is stopped or wedged: a listing of many names should not wait 25 s on each such one.
inline constexpr std::chrono::milliseconds kBuiltInTokenQueryTimeout{2'000};
// The process's limit of every call, read once: a whole number and a unit, `ms` or `s` ("500ms",
// "25s"), or "0" alone (or "0ms", "0s") for none; at most kMaxCallTimeout. Unset or empty, the
// built-in limits hold; any other value is reported once on aerr (what was read, what holds
// instead), and the built-in limits hold.
inline constexpr const char* kCallTimeoutVariable = "VELORIN_CALL_TIMEOUT";
inline constexpr std::chrono::milliseconds kMaxCallTimeout{24 * 3'600'000};
// The limit of invoke: VELORIN_CALL_TIMEOUT's value, else kBuiltInCallTimeout.
VELORIN_API std::chrono::milliseconds defaultCallTimeout();
// The limit for an interface token query (kTokenQueryCode, sent with invokeWithin):
// VELORIN_CALL_TIMEOUT's value, else kBuiltInTokenQueryTimeout.
VELORIN_API std::chrono::milliseconds tokenQueryTimeout();

// Told when the process behind a remote object or the object's connection ends
// (IBinder::watchDeath).
class VELORIN_API DeathObserver : public virtual RefBase {
  public:
    // Called once per watch, on the thread that runs the service loop: the one in
    // joinServiceLoop(), the application's after useApplicationLoop() (velorin/application_loop.h),
    // else the thread the runtime starts for it, named "velorin-loop". With one
    // handler thread, handlers and notices of a process run one at a time.
    virtual void onObjectDeath() = 0;

  protected:
    ~DeathObserver() override = default;
};

// The process that serves a remote object found through the service manager: the one that
// registered the object's name, as the service manager read it from the kernel when that process
// connected (never what the process said of itself). The process may have ended since, and its pid
// been reused.
struct ServingProcess {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;

    friend bool operator==(const ServingProcess&, const ServingProcess&) = default;
};

class VELORIN_API IBinder : public virtual RefBase {
  public:
    // Sends a transaction and waits for its answer, which lands in `reply` (cleared first), for
    // at most defaultCallTimeout(). Returns the object's status, or a transport status:
    // kDeadObject when the object's process ends or has ended, kTooLarge when `data` is over the
    // transport's limits, kTimedOut when no answer came in time.
    virtual status_t invoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) = 0;
    // invoke with a limit of its own (kNoTimeLimit: none). Objects of this process answer at
    // once, on the caller's thread, so the limit matters only for remote objects.
    virtual status_t invokeWithin(std::chrono::milliseconds limit, uint32_t code,
                                  const Parcel& data, Parcel* reply, uint32_t flags);

    // Sends a transaction without waiting for its answer: `done` runs once, later, with what
    // invoke would have returned and the reply, on the service loop's thread (or through
    // options.executor), never within this call. Returns kOk once the call is on its way, which
    // is at once unless the object's socket is full (then within the call's limit). Any other
    // status says why it could not go (kDeadObject, kTooLarge, kLimitExceeded with
    // kMaxCallsInFlight in flight on the connection, kTimedOut when its limit passed before it
    // could be sent), and `done` never runs then. `call` receives the call, for cancelling it.
    // Objects of this process run the call at once, on this thread; its completion runs as any.
    virtual status_t invokeAsync(uint32_t code, const Parcel& data, CallCompletion done,
                                 const CallOptions& options = {}, sp<PendingCall>* call = nullptr);
    // invokeAsync whose outcome a future holds: a call that could not go is ready at once with
    // its status. Its completion runs on the thread that gets the reply, so any thread may wait
    // for it but the service loop's, which reads the reply.
    std::future<CallResult> invokeFuture(uint32_t code, const Parcel& data,
                                         const CallOptions& options = {});

    // True while the object can still be reached (for a remote object: its connection is open).
    virtual bool isAlive() const = 0;

    // Asks to have `observer` told once when the process behind this object ends or this
    // object's connection ends, at once when it has ended already. The runtime holds `observer`
    // until then, until the watch is cancelled, or until this object goes (no notice follows
    // then). An observer may watch many objects. kInvalidOperation for objects of this process,
    // which end with it.
    virtual status_t watchDeath(const sp<DeathObserver>& observer);
    // Cancels a watch: kOk, and no notice follows; kNameNotFound when `observer` waits for none
    // on this object (never added, cancelled already, or told or being told).
    virtual status_t cancelDeathWatch(const sp<DeathObserver>& observer);

    // Who serves this object, when the service manager found it; none for an object of this
    // process or one that came in a parcel.
    virtual std::optional<ServingProcess> servingProcess() const;

  protected:
    ~IBinder() override = default;
};

}  // namespace velorin
