// ServiceManager: the registry of named services, and how a process reaches it.
#pragma once

#include <chrono>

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
