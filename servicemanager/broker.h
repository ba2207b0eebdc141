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

// A registration is a name, a tag and a channel: a socket to the service, on which the broker
// sends one kConnectionOffer per lookup (naming the registration by its tag) and which it watches
// for the service's end. Every registration over one client connection may share the channel
// that the first of them brought, so a process with many names has one channel, and the offers
// of one request to it go out in one write. The broker never reads from a channel nor waits on
// one: offers queue in a FrameWriter, up to a limit.
class Broker {
  public:
    explicit Broker(transport::EventLoop& loop);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Answers one request of `caller`. Returns the reply's status; on kOk `reply` holds the
    // reply's data. Refusals are logged here, with what the request was about. Offers that the
    // request queued wait for flushOffers(), so that the caller's reply can go out first.
    status_t handle(const Caller& caller, uint32_t code, const Parcel& data, Parcel* reply);
    // Sends the offers that requests have queued since the last call.
    void flushOffers();
    // The client connection has ended: later registrations cannot join its channel.
    void onConnectionClosed(ConnectionId connection);

  private:
    using ChannelId = uint64_t;
    struct Channel;
    struct Registration {
        String16 name;
        uint32_t tag = 0;
        ChannelId channel = 0;
    };
    using Handler = status_t (Broker::*)(const Caller&, const Parcel&, Parcel*);
    struct Route {
        uint32_t code;
        const char* what;       // for the log
        size_t maxDescriptors;  // descriptors the request may carry
        bool needsToken;        // the token query comes from callers that do not know the token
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
    // (logged) when the service cannot be offered one now. With `deferred`, see offer().
    status_t lookUp(const Caller& caller, const String16& name, UniqueFd* connection,
                    bool deferred = false);
    // The channel that registrations over `connection` join: the last one brought over it whose
    // registration stands. kInvalidOperation when there is none.
    status_t joinableChannel(ConnectionId connection, ChannelId* channel) const;
    // Watches a channel that a registration of `caller` brought.
    status_t openChannel(const Caller& caller, UniqueFd socket, ChannelId* channel);
    void makeJoinable(ConnectionId connection, ChannelId channel);
    status_t addRegistration(const Caller& caller, const String16& name, uint32_t tag,
                             ChannelId channel);
    // Sends the service of `channel` its end of a new connection to registration `tag`;
    // kWouldBlock when its queue is full, kDeadObject when the channel has ended (its
    // registrations are gone then). With `deferred`, the offer is only queued, for flushOffers().
    status_t offer(Channel& channel, const transport::PeerCredentials& caller, uint32_t tag,
                   UniqueFd end, bool deferred);
    void onChannelEvent(ChannelId id, uint32_t events);
    // Sends what the channel takes; a broken channel ends with its registrations.
    void flushChannel(Channel& channel);
    // A newer registration has taken the name of registration `id`: the service hears of it.
    void endReplaced(RegistrationId id);
    // Closes a channel that serves no registration and that no registration can join.
    void closeIfUnused(ChannelId id);
    // Drops a channel and every registration it serves.
    void endChannel(ChannelId id, const char* reason);

    transport::EventLoop& loop_;
    Registry registry_;
    std::unordered_map<ChannelId, std::unique_ptr<Channel>> channels_;
    std::unordered_map<RegistrationId, Registration> registrations_;
    // The channel that each client connection's registrations join.
    std::unordered_map<ConnectionId, ChannelId> connectionChannels_;
    std::vector<ChannelId> unflushed_;
    RegistrationId nextRegistration_ = 1;
    ChannelId nextChannel_ = 1;
};

}  // namespace velorin::servicemanager
