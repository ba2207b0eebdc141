// The broker: answers the requests of clients, and keeps the channels of the registrations.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "registry.h"
#include "transport/event_loop.h"
#include "transport/socket.h"
#include "velorin/parcel.h"
#include "velorin/status.h"

namespace velorin::servicemanager {

// Who sent a request, as the kernel told the daemon when the client connected.
struct Caller {
    ConnectionId connection = 0;
    transport::PeerCredentials peer;
};

// A registration is a name and a channel: a socket to the service, on which the broker sends one
// kConnectionOffer per lookup and which it watches for the service's end. It never reads from a
// channel nor waits on one: offers queue in a FrameWriter, up to a limit.
class Broker {
  public:
    explicit Broker(transport::EventLoop& loop);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Answers one request of `caller`. Returns the reply's status; on kOk `reply` holds the
    // reply's data. Refusals are logged here, with what the request was about.
    status_t handle(const Caller& caller, uint32_t code, const Parcel& data, size_t descriptorCount,
                    Parcel* reply);

  private:
    struct Channel;
    using Handler = status_t (Broker::*)(const Caller&, const Parcel&, Parcel*);
    struct Route {
        uint32_t code;
        const char* what;    // for the log
        size_t descriptors;  // descriptors the request must carry
        bool needsToken;     // the token query comes from callers that do not know the token yet
        Handler handler;
    };
    static const Route kRoutes[];

    status_t queryToken(const Caller& caller, const Parcel& data, Parcel* reply);
    status_t findService(const Caller& caller, const Parcel& data, Parcel* reply);
    status_t findServices(const Caller& caller, const Parcel& data, Parcel* reply);
    status_t listServices(const Caller& caller, const Parcel& data, Parcel* reply);
    status_t registerService(const Caller& caller, const Parcel& data, Parcel* reply);

    // Offers the service registered under `name` a new connection and gives the caller's end in
    // `connection`; none when the name is not registered or its service has just ended. An error
    // (logged) when the service cannot be offered one now. With `unsent`, see offer().
    status_t lookUp(const Caller& caller, const String16& name, UniqueFd* connection,
                    std::vector<RegistrationId>* unsent = nullptr);
    status_t addRegistration(const Caller& caller, const String16& name, UniqueFd channel);
    // Sends the service of `channel` its end of a new connection; kWouldBlock when its queue is
    // full, kDeadObject when the channel has ended (the registration is gone then). With
    // `unsent`, the offer is only queued and the channel noted there, for the caller to flush.
    status_t offer(Channel& channel, const transport::PeerCredentials& caller, UniqueFd end,
                   std::vector<RegistrationId>* unsent = nullptr);
    void onChannelEvent(RegistrationId id, uint32_t events);
    // Sends what the channel takes; a broken channel ends its registration (and `channel`).
    void flushChannel(Channel& channel);
    // Drops a registration's channel; with `unregister`, its name too (false when another
    // registration has replaced it already).
    void endChannel(RegistrationId id, bool unregister, const char* reason);

    transport::EventLoop& loop_;
    Registry registry_;
    std::unordered_map<RegistrationId, std::unique_ptr<Channel>> channels_;
    RegistrationId nextRegistration_ = 1;
};

}  // namespace velorin::servicemanager
