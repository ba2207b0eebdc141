// ServiceManagerProxy: the service manager as this process reaches it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fork_child.h"
#include "protocol/service_manager_protocol.h"
#include "runtime/name_watch.h"
#include "runtime/remote_object.h"
#include "velorin/service.h"
#include "velorin/service_manager.h"
#include "velorin/unique_fd.h"

namespace velorin::runtime {

// Pause before the first attempt to register the process's names again after their channel
// ended; doubled after each round that leaves some unregistered (no service manager answers, or
// it refuses a name, as a new one may while it keeps the name for its old owner a while), up to
// kMaxReregisterInterval.
inline constexpr std::chrono::milliseconds kReregisterInterval{100};
inline constexpr std::chrono::milliseconds kMaxReregisterInterval{2000};

// Talks to the service manager over one blocking connection. A call that finds the connection
// dead reconnects once to the same path and is retried once. Every registration made over one
// connection shares one registration channel, which the process's service loop serves. The
// proxy remembers what it registered: when the channel ends because the service manager ended,
// or because this process had to close it, it registers those names again, over a fresh channel,
// and keeps trying until a service manager takes them. That happens on a thread of its own, so
// that a service manager that hangs never holds up the connections the service loop serves.
class ServiceManagerProxy : public ServiceManager {
  public:
    ServiceManagerProxy(std::string path, UniqueFd connection);
    ~ServiceManagerProxy() override;

    sp<IBinder> findService(const String16& name, status_t* status = nullptr) override;
    Vector<sp<IBinder>> findServices(const Vector<String16>& names) override;
    Vector<String16> enumerateServices(status_t* status = nullptr) override;
    status_t registerService(const String16& name, const sp<IBinder>& object) override;
    status_t watchName(const String16& name, const sp<NameObserver>& observer) override;
    status_t cancelNameWatch(const String16& name, const sp<NameObserver>& observer) override;
    // Waits on a connection of its own to the service manager (service_manager_wait.cpp).
    sp<IBinder> waitForService(const String16& name, std::chrono::milliseconds limit,
                               status_t* status = nullptr) override;

    // The watch channel of this proxy's connection, and watches on it, as the service manager's
    // protocol has them: for the name watches of the runtime. `generation` says which connection
    // carried the request.
    status_t openWatchChannel(UniqueFd* channel, uint64_t* generation);
    status_t watchOnChannel(const String16& name, uint32_t tag, uint64_t* generation);
    status_t cancelWatchOnChannel(uint32_t tag);

  private:
    // In a child of fork(), the proxy that serves it in this one's place: this one's connection,
    // locks and registrations are the parent's (a lock may be held by a thread that the child does
    // not have), so every request of the child goes through a proxy of its own to the same path,
    // made at its first request. Null in the process that made this one.
    ServiceManagerProxy* heirInChild();

    // The registration channel that the process's registrations share, as long as it is open.
    struct SharedChannel {
        uint64_t connectionGeneration = 0;  // the connection that brought it to the manager
        std::atomic<bool> open{true};
    };
    using ChannelPtr = std::shared_ptr<SharedChannel>;
    struct Registration {
        String16 name;
        sp<LocalObject> object;
        uint32_t tag = 0;  // names it to the service manager, which names it so in offers
        ChannelPtr channel;
        // The connection that registered it; while that connection lives, so does the service
        // manager that ended the registration, which then meant it (the name went to another
        // service of the same user).
        uint64_t connectionGeneration = 0;
        bool lost = false;
        bool lostByPeer = false;       // the service manager closed its channel
        bool refusalReported = false;  // since it was lost
    };
    using RegistrationPtr = std::shared_ptr<Registration>;

    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint64_t* generation);
    // One request and its reply, each through the protocol's codec. `generation` tells which
    // connection carried it.
    template <typename Request>
    status_t call(Request request, typename Request::Reply* reply, uint64_t* generation);
    // A reference to the object that a lookup found, over this process's connection to the
    // object's process (made now when there is none); null when nothing was found.
    status_t referenceTo(const protocol::FindReply& found, sp<IBinder>* object);
    // Appends the registry's names page by page; kOk once the last page is in.
    status_t listPages(Vector<String16>* names);
    // Registers over the current channel, or over a fresh one when there is none that the
    // service manager at the other end of the connection knows.
    status_t registerChannel(const RegistrationPtr& registration);
    sp<LocalObject> objectOf(uint32_t tag);
    void onEnded(const ChannelPtr& channel, uint32_t tag);
    void onChannelClosed(const ChannelPtr& channel, bool byPeer);
    void startReregistering();
    void reregisterUntilDone();
    // One attempt at every lost registration; true when none is left lost.
    bool reregisterLost();
    void forget(const RegistrationPtr& registration);
    // One watch of `name` on a connection of its own, a lookup, and the wait for its events until
    // one brings the name or `deadline` comes: kDeadObject when the connection ends in between.
    status_t waitOnce(const String16& name, std::chrono::steady_clock::time_point deadline,
                      sp<IBinder>* object);

    const std::string path_;
    const uint64_t forkGeneration_;
    struct Heir {
        sp<ServiceManagerProxy> proxy;
    };
    base::PerProcess<Heir> heirs_;

    std::mutex connectionMutex_;
    sp<RemoteObject> connection_;
    uint64_t generation_ = 0;

    // Held across a registration's request, so that registrations share the channel in turn.
    std::mutex channelMutex_;
    ChannelPtr channel_;

    // Touched on the service loop's thread only, except the registrations themselves.
    std::mutex registrationsMutex_;
    std::map<uint32_t, RegistrationPtr> registrations_;  // by tag, in the order they were made
    uint32_t nextTag_ = 1;
    bool reregistering_ = false;  // the re-registration thread runs

    bool outageReported_ = false;  // on the re-registration thread only

    // The name watches asked for through this proxy; their requests go through it.
    const std::shared_ptr<NameWatches> watches_;
};

}  // namespace velorin::runtime
