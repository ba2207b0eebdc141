#include "broker.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "log.h"
#include "name_rules.h"
#include "process_key.h"
#include "statistics_reply.h"

namespace velorin::servicemanager {

const Broker::Route Broker::kRoutes[] = {
    makeRoute<protocol::TokenQuery, &Broker::queryToken>("token query"),
    makeRoute<protocol::FindRequest, &Broker::findService>("find"),
    makeRoute<protocol::FindManyRequest, &Broker::findServices>("find"),
    makeRoute<protocol::ListRequest, &Broker::listServices>("list"),
    makeRoute<protocol::RegisterRequest, &Broker::registerService>("register"),
    makeRoute<protocol::ConnectRequest, &Broker::connect>("connect"),
    makeRoute<protocol::WatchChannelRequest, &Broker::openWatchChannel>("watch channel"),
    makeRoute<protocol::WatchRequest, &Broker::watchName>("watch"),
    makeRoute<protocol::CancelWatchRequest, &Broker::cancelNameWatch>("cancel watch"),
};

namespace {

// The holder of a name that no registration holds: a uid that no process has.
constexpr uid_t kNoHolder = static_cast<uid_t>(-1);

void logRefusal(std::string_view what, std::string_view subject, const Caller& caller,
                status_t status, std::string_view limit = {}) {
    std::string line = "refused ";
    line.append(what);
    if (!subject.empty()) {
        line.append(" ").append(subject);
    }
    line.append(" from ").append(describePeer(caller.peer)).append(": ").append(statusName(status));
    if (!limit.empty()) {
        line.append(" (").append(limit).append(")");
    }
    logLineAbout(caller.peer.uid, line);
}

}  // namespace

Broker::Broker(transport::EventLoop& loop, UserAccounts& accounts)
    : accounts_(accounts),
      policy_(::geteuid()),
      registry_(accounts),
      channels_(loop, registry_, accounts),
      watches_(loop, accounts),
      starts_(
          loop, accounts,
          [this](ServiceStarts::Waiter& waiter, status_t status) { answerWaiter(waiter, status); }),
      statistics_(
          loop, accounts,
          [this](const transport::PeerCredentials& caller, uint32_t code, const Parcel& data,
                 Parcel* reply) { return answerStatistics(caller, code, data, reply); }) {
    registry_.watchChanges([this](const String16& name, protocol::NameChange change, uid_t holder) {
        onNameChanged(name, change, holder);
    });
    statisticsProcess_ = newStatisticsProcessKey(tickets_.next());
}

std::string Broker::limitOf(status_t status, const std::string& otherwise) const {
    if (status != kLimitExceeded) {
        return {};
    }
    if (const std::optional<Holding> refused = accounts_.takeRefusal()) {
        const UserAccounts::Rule& rule = accounts_.rule(*refused);
        return std::string("the user's limit of ") + rule.name + ", " +
               std::to_string(rule.perUser);
    }
    return otherwise.empty() ? "the descriptors left are root's" : otherwise;
}

status_t Broker::lookUpStatistics(const Caller& caller, protocol::FindReply* found) {
    // Open to every user: what each sees is its own (statistics_reply.h).
    const protocol::Ticket ticket = tickets_.next();
    statistics_.grant(ticket, caller.peer);
    found->found = true;
    found->process = statisticsProcess_;
    found->handle = kStatisticsHandle;
    found->ticket = ticket;
    found->server = ServingProcess{::getpid(), ::geteuid(), ::getegid()};
    return kOk;
}

status_t Broker::answerStatistics(const transport::PeerCredentials& caller, uint32_t code,
                                  const Parcel& data, Parcel* reply) const {
    const StatisticsView view{accounts_, registry_, starts_,
                              policy_,   caller,    caller.uid == 0 || caller.uid == ::geteuid()};
    return servicemanager::answerStatistics(view, code, data, reply);
}

status_t Broker::handle(const Caller& caller, uint32_t code, const Parcel& data, Parcel* reply) {
    const auto* found = std::find_if(std::begin(kRoutes), std::end(kRoutes),
                                     [code](const Route& r) { return r.code == code; });
    if (found == std::end(kRoutes)) {
        logRefusal("request", "with code " + std::to_string(code), caller, kUnknownTransaction);
        return kUnknownTransaction;
    }
    return (this->*found->serve)(*found, caller, data, reply);
}

template <typename Request, Broker::Handler<Request> handler>
status_t Broker::serve(const Route& route, const Caller& caller, const Parcel& data,
                       Parcel* reply) {
    Request request;
    if (const status_t status = protocol::read(data, &request); status != kOk) {
        logRefusal(route.what, "", caller, status);
        return status;
    }
    return (this->*handler)(caller, request, reply);
}

status_t Broker::queryToken(const Caller&, protocol::TokenQuery&, Parcel* reply) {
    return protocol::write(protocol::TokenReply{String16(protocol::kServiceManagerToken)}, reply);
}

status_t Broker::findService(const Caller& caller, protocol::FindRequest& request, Parcel* reply) {
    protocol::FindReply found;
    const status_t status = lookUp(caller, request.name, &found, true);
    return status == kOk ? protocol::write(found, reply) : status;
}

status_t Broker::findServices(const Caller& caller, protocol::FindManyRequest& request,
                              Parcel* reply) {
    // The offers go once the reply is out (see flushOffers), those to one channel in one write.
    protocol::FindManyReply found;
    for (const String16& name : request.names) {
        // A name that cannot be served now answers null, as its own lookup would to the caller.
        // A batch (the listing's) starts nothing: it asks about what is there.
        protocol::FindReply one;
        if (lookUp(caller, name, &one, false) != kOk) {
            one = protocol::FindReply{};
        }
        found.found.push_back(std::move(one));
    }
    return protocol::write(found, reply);
}

status_t Broker::lookUp(const Caller& caller, const String16& name, protocol::FindReply* found,
                        bool mayStart) {
    if (name == String16(kStatisticsName)) {
        return lookUpStatistics(caller, found);
    }
    const Registration* registration = registry_.find(name);
    if (registration == nullptr) {
        const ServiceDeclaration* declaration = mayStart ? starts_.declarationOf(name) : nullptr;
        return declaration != nullptr ? startFor(caller, name, *declaration) : kOk;
    }
    if (!policy_.mayLookUp(caller.peer, name.view(), registration->owner.uid)) {
        logRefusal("find", quoteName(name.view()), caller, kPermissionDenied);
        return kPermissionDenied;
    }
    // The service checks the ticket itself when the caller claims it: nothing goes to it now.
    protocol::Ticket ticket{};
    if (channels_.ticket(registration->channel, registration->tag, caller.peer.uid, &ticket) !=
        kOk) {
        return kOk;  // the service ended just now: not found
    }
    registry_.countLookup(name);
    found->found = true;
    found->process = channels_.processOf(registration->channel);
    found->handle = registration->tag;
    found->ticket = ticket;
    const transport::PeerCredentials& server = registration->registrant;
    found->server = ServingProcess{server.pid, server.uid, server.gid};
    return kOk;
}

status_t Broker::startFor(const Caller& caller, const String16& name,
                          const ServiceDeclaration& declaration) {
    // Whoever may look the name up, held by the user it is declared to run as, may start it.
    if (!policy_.mayLookUp(caller.peer, name.view(), declaration.user.uid)) {
        logRefusal("find", quoteName(name.view()) + " (declared, not running)", caller,
                   kPermissionDenied);
        return kPermissionDenied;
    }
    const status_t status = starts_.wait(caller, name);
    return status == kOk ? kWouldBlock : status == kNameNotFound ? kOk : status;
}

void Broker::answerWaiter(ServiceStarts::Waiter& waiter, status_t status) {
    waiter.charge.release();  // it waits no more
    Parcel reply;
    if (status == kOk) {
        protocol::FindReply found;
        status = lookUp(waiter.caller, waiter.name, &found, false);
        if (status == kOk) {
            status = protocol::write(found, &reply);
        }
    }
    if (laterReply_) {
        laterReply_(waiter.caller, status, &reply);
    }
}

status_t Broker::connect(const Caller& caller, protocol::ConnectRequest& request, Parcel* reply) {
    // The two ends of the new connection: one waits for the caller, the other may wait for the
    // service.
    const uid_t uid = caller.peer.uid;
    if (!accounts_.mayTake(uid, Holding::kOffersCaused) ||
        !accounts_.mayTake(uid, Holding::kConnectionDescriptors)) {
        logRefusal("connect", "", caller, kLimitExceeded, limitOf(kLimitExceeded, ""));
        return kLimitExceeded;
    }
    UniqueFd serviceEnd;
    UniqueFd callerEnd;
    status_t status = transport::makeSocketPair(&serviceEnd, &callerEnd);
    if (status == kOk) {
        // A connection to the daemon's own object is served here; any other goes to its service.
        status = request.process == statisticsProcess_
                     ? statistics_.serve(std::move(serviceEnd), caller.peer)
                     : channels_.offer(request.process, caller.peer, std::move(serviceEnd));
    }
    if (status == kNameNotFound) {
        return status;  // the process has ended, or never served: not worth a line
    }
    if (status != kOk) {
        logRefusal("connect", "", caller, status,
                   limitOf(status, "the limit of bytes queued for one service"));
        return status;
    }
    return protocol::write(protocol::ConnectReply{std::move(callerEnd)}, reply);
}

status_t Broker::openWatchChannel(const Caller& caller, protocol::WatchChannelRequest&,
                                  Parcel* reply) {
    // The client's end waits in the reply until the client reads it.
    status_t status =
        accounts_.mayTake(caller.peer.uid, Holding::kConnectionDescriptors) ? kOk : kLimitExceeded;
    UniqueFd clientEnd;
    if (status == kOk) {
        status = watches_.open(caller.connection, caller.peer, &clientEnd);
    }
    if (status != kOk) {
        logRefusal("watch channel", "", caller, status, limitOf(status, ""));
        return status;
    }
    return protocol::write(protocol::WatchChannelReply{std::move(clientEnd)}, reply);
}

status_t Broker::watchName(const Caller& caller, protocol::WatchRequest& request, Parcel*) {
    // A watch tells what a lookup would: refused to whom a lookup of the name, held as it is now,
    // would be refused. A name that no one holds is looked up as no one's.
    const Registration* registration = registry_.find(request.name);
    status_t status = kOk;
    if (!isValidServiceName(request.name.view())) {
        status = kBadValue;
    } else if (!policy_.mayLookUp(caller.peer, request.name.view(),
                                  registration != nullptr ? registration->owner.uid : kNoHolder)) {
        status = kPermissionDenied;
    } else {
        status = watches_.add(caller.connection, request.name, request.tag);
    }
    if (status != kOk) {
        logRefusal("watch", quoteName(request.name.view()), caller, status,
                   limitOf(status, "the connection's limit of watches, " +
                                       std::to_string(kMaxWatchesPerConnection)));
    }
    return status;
}

status_t Broker::cancelNameWatch(const Caller& caller, protocol::CancelWatchRequest& request,
                                 Parcel*) {
    // A watch that has ended with its channel is not found, as a rule, not worth a line.
    return watches_.cancel(caller.connection, request.tag);
}

void Broker::onNameChanged(const String16& name, protocol::NameChange change, uid_t holder) {
    if (change != protocol::NameChange::kEnded) {
        starts_.onRegistered(name);  // its waiting lookups are answered after this request
    }
    // Each event goes to the watchers who may look the name up as it is held by then (as it was
    // held, for its end), under the policy in force.
    watches_.notify(name, change, [&](const transport::PeerCredentials& watcher) {
        return policy_.mayLookUp(watcher, name.view(), holder);
    });
    if (namesChanged_) {
        namesChanged_();
    }
}

status_t Broker::listServices(const Caller&, protocol::ListRequest& request, Parcel* reply) {
    return protocol::write(registry_.list(request.after), reply);
}

status_t Broker::registerService(const Caller& caller, protocol::RegisterRequest& request,
                                 Parcel* reply) {
    const Registrant owner{caller.peer.uid, caller.connection};
    const bool bringsChannel = request.channel.valid();
    ChannelId channel = 0;
    status_t status = kPermissionDenied;
    reservations_.expire(NameReservations::Clock::now());
    // The daemon's own name is the daemon's alone, root's registrations too.
    if (request.name != String16(kStatisticsName) &&
        policy_.mayRegister(caller.peer, request.name.view()) &&
        reservations_.allows(request.name.view(), caller.peer.uid,
                             NameReservations::Clock::now())) {
        status = bringsChannel ? channels_.open(owner, processOf(caller),
                                                std::move(request.channel), &channel)
                               : channels_.joinable(caller.connection, &channel);
    }
    if (status == kOk) {
        std::optional<Registration> replaced;
        status = registry_.add(request.name,
                               Registration{nextRegistration_++, owner, channel, request.tag,
                                            caller.peer, std::chrono::system_clock::now()},
                               &replaced);
        if (replaced) {
            channels_.endReplaced(request.name, *replaced);
        }
        // A brought channel becomes the one that the connection's later registrations join only
        // once its registration stands: a refused one goes, and the connection's stays.
        if (bringsChannel && status == kOk) {
            channels_.makeJoinable(caller.connection, channel);
        } else if (bringsChannel) {
            channels_.end(channel, "refused");
        }
    }
    if (status != kOk) {
        logRefusal(
            "register", quoteName(request.name.view()), caller, status,
            limitOf(
                status,
                registry_.namesOfConnection(caller.connection) >= kMaxNamesPerConnection
                    ? "the connection's limit of names, " + std::to_string(kMaxNamesPerConnection)
                    : "the limit of registrations in all, " + std::to_string(kMaxRegistrations)));
        return status;
    }
    logLineAbout(caller.peer.uid,
                 "registered " + quoteName(request.name.view()) + " of uid " +
                     std::to_string(caller.peer.uid),
                 LogLevel::kInfo);
    // The channel's key goes to the process that brought the channel, over its own connection.
    const protocol::ChannelKey* key = channels_.keyOf(channel);
    if (key == nullptr) {
        return kDeadObject;  // ended as it was made (its socket hung up)
    }
    return protocol::write(
        protocol::RegisterReply{processOf(caller), *key, RegistrationChannels::clockMs()}, reply);
}

protocol::ProcessKey Broker::processOf(const Caller& caller) {
    // Read once per client connection, when it first registers: a lookup costs no file read.
    const auto [entry, added] = processKeys_.try_emplace(caller.connection, 0);
    if (added) {
        entry->second = processKeyOf(caller.peer.pid);
    }
    return entry->second;
}

void Broker::forEachHeldName(
    const std::function<void(std::u16string_view name, uid_t uid)>& visit) const {
    registry_.forEachHolder([&](const String16& name, uid_t uid) { visit(name.view(), uid); });
    // A reservation whose name is not back yet stays one across another restart, until it ends.
    for (const HeldName& reserved : reservations_.pending(NameReservations::Clock::now())) {
        if (registry_.find(String16(reserved.name)) == nullptr) {
            visit(reserved.name, reserved.uid);
        }
    }
}

}  // namespace velorin::servicemanager
