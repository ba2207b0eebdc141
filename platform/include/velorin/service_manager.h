// ServiceManager: the registry of named services, and how a process reaches it.
#pragma once

#include <chrono>
#include <cstdint>

#include "velorin/binder.h"
#include "velorin/export.h"
#include "velorin/ref_base.h"
#include "velorin/status.h"
#include "velorin/string16.h"
#include "velorin/vector.h"

namespace velorin {

// Where the runtime finds the service manager: the socket path in this environment variable,
// else kDefaultServiceManagerSocket.
inline constexpr const char* kServiceManagerSocketVariable = "VELORIN_SERVICE_MANAGER";
inline constexpr const char* kDefaultServiceManagerSocket = "/run/velorin/servicemanager.socket";

// What became of a name that a NameObserver watches (ServiceManager::watchName).
enum class NameEvent : int32_t {
    kRegistered = 1,  // a service registered the name, which no registration held
    kReplaced = 2,    // a new registration took the name from the one that held it
    kEnded = 3,       // the registration that held the name ended, and none holds it now
    // The watch has ended without being cancelled, and no event follows: the connection to the
    // service manager ended (it stopped or restarted), or the service manager dropped this
    // process's watches because their events went unread past its limit. Watch again to go on.
    kWatchLost = 4,
};

// Told what becomes of a name (ServiceManager::watchName).
class VELORIN_API NameObserver : public virtual RefBase {
  public:
    // Called on the thread that runs the service loop, as death notices are (the one in
    // joinServiceLoop(), the application's after useApplicationLoop(), else the runtime's
    // "velorin-loop"), once per event, in the order in which
    // the service manager saw them; a name's events for one process come in that order whatever
    // observer watches it.
    virtual void onNameEvent(const String16& name, NameEvent event) = 0;

  protected:
    ~NameObserver() override = default;
};

class VELORIN_API ServiceManager : public virtual RefBase {
  public:
    // The object registered under `name`, or null. With `status`, a caller tells the two kinds of
    // null apart: *status is kOk for an answer (null: the name is not registered) and the failure
    // when the service manager gave none (its connection ended, it refused, its reply was not one).
    virtual sp<IBinder> findService(const String16& name, status_t* status = nullptr) = 0;
    // The objects registered under `names`, in their order, null where findService would give
    // null. The service manager's proxy asks for many names per request, so that a caller that
    // needs many at once does not wait for a round trip per name; this default asks one by one.
    // Each object found holds a connection: ask for as many as are used at once.
    virtual Vector<sp<IBinder>> findServices(const Vector<String16>& names);
    // Every registered name, sorted by UTF-16 code units. With `status`: kOk for the whole list,
    // else the failure that cut it short (the names before it are returned all the same).
    virtual Vector<String16> enumerateServices(status_t* status = nullptr) = 0;
    // Registers a local object under `name`. The registration lasts as long as this process
    // (or until a service of the same user takes the name), and is renewed by the runtime when
    // the service manager restarts.
    virtual status_t registerService(const String16& name, const sp<IBinder>& object) = 0;

    // Asks to have `observer` told each time `name` is registered, replaced or ends from now on;
    // the registration that holds it now, if any, is not told: look the name up after watching it,
    // and no registration is missed between the two. kOk; kInvalidOperation when `observer`
    // watches `name` already; kPermissionDenied for a name that this process's user may not look
    // up (events, too, go only to whom the service manager's policy lets look the name up as it
    // is held then); kLimitExceeded past the service manager's bounds of watches (1024 for each
    // connection to it, 4096 for each user); kBadValue for a null observer or a name outside the
    // name rules; kUnknownTransaction from a service manager that predates watches. The runtime
    // holds `observer` until the watch is cancelled or lost. (This default, for stand-ins of the
    // service manager, watches nothing: kInvalidOperation.)
    virtual status_t watchName(const String16& name, const sp<NameObserver>& observer);
    // Cancels a watch: kOk, and no event follows but one that the loop's thread may be telling
    // at that moment; kNameNotFound when `observer` does not watch `name` (never did, cancelled
    // already, or lost).
    virtual status_t cancelNameWatch(const String16& name, const sp<NameObserver>& observer);
    // The object registered under `name`: at once when it is registered, else as soon as a
    // service registers it, over a watch of the name made before the lookup, so that a
    // registration that comes between the two is not missed. Null once `limit` has passed
    // (status kTimedOut); a service manager that stops answering may hold it up to a call's time
    // limit past that. With `status`, a caller tells why it is null: kTimedOut, kPermissionDenied
    // for a name that this process's user may not look up, or the failure of the service
    // manager; kOk with the object. It waits on a connection of its own, never on the service
    // loop, so a handler may call it; should the service manager restart meanwhile, it goes on
    // with the new one. (This default, for stand-ins that cannot watch, looks the name up once:
    // kInvalidOperation when that finds nothing.)
    virtual sp<IBinder> waitForService(const String16& name, std::chrono::milliseconds limit,
                                       status_t* status = nullptr);

  protected:
    ~ServiceManager() override = default;
};

// A connection of its own to the service manager listening at `socketPath`; null when none
// answers there. Each call makes a new connection, which ends with the last reference to it
// (registrations made over it are kept up by the runtime as long as the process lives).
VELORIN_API sp<ServiceManager> connectServiceManager(const char* socketPath);

// The process's service manager: connectServiceManager() of the path in
// kServiceManagerSocketVariable (else kDefaultServiceManagerSocket), made on first use; null when
// no service manager answers. Later calls after a success return the same object.
VELORIN_API sp<ServiceManager> defaultServiceManager();

// defaultServiceManager(), for a process that may start before the service manager: tries again
// until one answers or `limit` has passed (null then).
VELORIN_API sp<ServiceManager> waitForServiceManager(std::chrono::milliseconds limit);

}  // namespace velorin
