// The broker: answers the requests of clients, one route and one handler per request.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "caller.h"
#include "name_policy.h"
#include "name_reservations.h"
#include "name_watches.h"
#include "protocol/service_manager_protocol.h"
#include "registration_channels.h"
#include "registry.h"
#include "service_starts.h"
#include "statistics_server.h"
#include "ticket_source.h"
#include "transport/event_loop.h"
#include "transport/socket.h"
#include "user_accounts.h"
#include "velorin/parcel.h"
#include "velorin/status.h"

namespace velorin::servicemanager {

// Looks names up in the registry and offers their services connections over their registration
// channels; registers names with the channels that their services bring or join.
class Broker {
  public:
    // What the broker holds for a user is charged to `accounts`.
    Broker(transport::EventLoop& loop, UserAccounts& accounts);
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Answers one request of `caller`. Returns the reply's status; on kOk `reply` holds the
    // reply's data. Refusals are logged here, with what the request was about. Offers that the
    // request queued wait for flushOffers(), so that the caller's reply can go out first.
    // kWouldBlock: the request is answered later, through the function of answerLater() (a
    // lookup waiting for its service's start); the connection's other requests go on meanwhile.
    status_t handle(const Caller& caller, uint32_t code, const Parcel& data, Parcel* reply);
    // How a request answered later is answered: its caller (with the request's header), the
    // reply's status and, on kOk, its data. Offers flushed after it, as after handle().
    using LaterReply = std::function<void(const Caller& caller, status_t status, Parcel* reply)>;
    void answerLater(LaterReply reply) { laterReply_ = std::move(reply); }
    // The declared services in force from now on, and the environment they start with.
    void setDeclaredServices(std::vector<ServiceDeclaration> declarations) {
        starts_.setDeclarations(std::move(declarations));
    }
    void setStartEnvironment(std::vector<std::string> environment) {
        starts_.setEnvironment(std::move(environment));
    }
    // Sends the offers that requests have queued since the last call.
    void flushOffers() { channels_.flushOffers(); }
    // The client connection has ended: later registrations cannot join its channel, and its watch
    // channel ends.
    void onConnectionClosed(ConnectionId connection) {
        channels_.onConnectionClosed(connection);
        watches_.onConnectionClosed(connection);
        starts_.onConnectionClosed(connection);
        processKeys_.erase(connection);
    }
    void setTicketLife(std::chrono::milliseconds life) { channels_.setTicketLife(life); }
    // Who may register and look up which names, from now on; registrations that stand, stand.
    void setPolicy(NamePolicy policy) { policy_ = std::move(policy); }
    // Names that only their earlier holders (and root) may register, until the reservations
    // expire.
    void reserveNames(NameReservations reservations) { reservations_ = std::move(reservations); }
    // Calls `visit` with the names registered now and the names still reserved, with their
    // users: what a later start keeps for them.
    void forEachHeldName(
        const std::function<void(std::u16string_view name, uid_t uid)>& visit) const;
    // `changed` runs whenever a name is registered or its registration ends.
    void watchNames(std::function<void()> changed) { namesChanged_ = std::move(changed); }

  private:
    struct Route {
        uint32_t code;
        const char* what;  // for the log
        // Reads the request (its token, descriptors and items) and hands it to its handler.
        status_t (Broker::*serve)(const Route& route, const Caller& caller, const Parcel& data,
                                  Parcel* reply);
    };
    template <typename Request>
    using Handler = status_t (Broker::*)(const Caller&, Request&, Parcel*);
    template <typename Request, Handler<Request> handler>
    static constexpr Route makeRoute(const char* what) {
        return Route{Request::kCode, what, &Broker::serve<Request, handler>};
    }
    template <typename Request, Handler<Request> handler>
    status_t serve(const Route& route, const Caller& caller, const Parcel& data, Parcel* reply);
    static const Route kRoutes[];

    status_t queryToken(const Caller& caller, protocol::TokenQuery& request, Parcel* reply);
    status_t findService(const Caller& caller, protocol::FindRequest& request, Parcel* reply);
    status_t findServices(const Caller& caller, protocol::FindManyRequest& request, Parcel* reply);
    status_t listServices(const Caller& caller, protocol::ListRequest& request, Parcel* reply);
    status_t registerService(const Caller& caller, protocol::RegisterRequest& request,
                             Parcel* reply);
    status_t connect(const Caller& caller, protocol::ConnectRequest& request, Parcel* reply);
    status_t openWatchChannel(const Caller& caller, protocol::WatchChannelRequest& request,
                              Parcel* reply);
    status_t watchName(const Caller& caller, protocol::WatchRequest& request, Parcel* reply);
    status_t cancelNameWatch(const Caller& caller, protocol::CancelWatchRequest& request,
                             Parcel* reply);
    // Tells the watchers of `name` that may look it up as `holder` holds it of `change`, and the
    // daemon that the names held have changed.
    void onNameChanged(const String16& name, protocol::NameChange change, uid_t holder);
    // The key of the process behind the caller's connection.
    protocol::ProcessKey processOf(const Caller& caller);

    // Gives the caller who serves `name`, its handle and a ticket for it in `found`, made with
    // the key of the registration's channel; nothing found when the name is not registered or
    // its service has just ended. With `mayStart`, a declared name that no one holds starts its
    // service, and kWouldBlock says that the lookup waits for it.
    status_t lookUp(const Caller& caller, const String16& name, protocol::FindReply* found,
                    bool mayStart);
    // A declared name that no one holds: the caller's lookup waits for its start, if the caller
    // may look it up as its declared user would hold it. kOk with nothing found when it cannot
    // be started for this lookup (its service runs without it).
    status_t startFor(const Caller& caller, const String16& name,
                      const ServiceDeclaration& declaration);
    // Which limit a kLimitExceeded passed, for its log line: the user's limit that the accounts
    // refused last, else `otherwise` (else the others' share of the daemon's descriptors).
    std::string limitOf(status_t status, const std::string& otherwise) const;
    // A lookup of kStatisticsName: the daemon's own object, which no registration holds.
    status_t lookUpStatistics(const Caller& caller, protocol::FindReply* found);
    // Answers a call of the statistics.
    status_t answerStatistics(const transport::PeerCredentials& caller, uint32_t code,
                              const Parcel& data, Parcel* reply) const;
    // Answers a lookup that waited for a start.
    void answerWaiter(ServiceStarts::Waiter& waiter, status_t status);

    UserAccounts& accounts_;
    NamePolicy policy_;
    NameReservations reservations_;
    Registry registry_;
    RegistrationChannels channels_;  // ends registrations in registry_
    NameWatches watches_;            // told of each change of registry_
    std::function<void()> namesChanged_;
    RegistrationId nextRegistration_ = 1;
    TicketSource tickets_;
    ServiceStarts starts_;
    LaterReply laterReply_;
    // The daemon's own object, found under kStatisticsName, and the key of its process.
    protocol::ProcessKey statisticsProcess_ = 0;
    StatisticsServer statistics_;
    // The key of each client connection's process, once it has registered.
    std::unordered_map<ConnectionId, protocol::ProcessKey> processKeys_;
};

}  // namespace velorin::servicemanager
