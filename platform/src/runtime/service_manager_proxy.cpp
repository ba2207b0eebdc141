/*
 * Carries requests to the service manager over one connection that is replaced when it dies, and
 * keeps this process's registrations alive across such replacements. A request goes through
 * call(), which writes and reads parcels, and transact(), which reconnects at most once and
 * reports the generation, a count of replacements. Registrations share one channel, served by the
 * service loop; when it closes they are marked lost and a single background thread renews them.
 * channelMutex_ is held across a whole registration and is taken before the other two mutexes,
 * which are never held together. In a forked child the public methods pass on to a proxy of the
 * child's own.
 */
#include "runtime/service_manager_proxy.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "protocol/service_manager_protocol.h"
#include "runtime/log_rate_limit.h"
#include "runtime/peers.h"
#include "runtime/service_loop.h"
#include "transport/socket.h"
#include "velorin/parcel.h"
#include "velorin/text_output.h"

namespace velorin::runtime {
namespace {

// The service manager did not answer (as opposed to answering with a refusal).
bool unreachable(status_t status) {
    // These end a round of renewals, since the next registration would meet the same silence. A
    // reply that cannot be read counts too; other failures concern one registration alone.
    return status == kDeadObject || status == kNoServiceManager || status == kProtocolError;
}

void report(status_t* status, status_t value) {
    if (status != nullptr) {
        *status = value;
    }
}

void logEnded(const String16& name) {
    logLine() << "the service manager ended the registration of \"" << name << "\"" << endl;
}

}  // namespace

ServiceManagerProxy::ServiceManagerProxy(std::string path, UniqueFd connection)
    : path_(std::move(path)),
      forkGeneration_(base::forkGeneration()),
      connection_(sp<RemoteObject>::make(std::move(connection))),
      // The proxy outlives every request of its watches: they are made through it, and it
      // closes them as it goes.
      watches_(std::make_shared<NameWatches>(
          NameWatchRequests{[this](UniqueFd* channel, uint64_t* generation) {
                                return openWatchChannel(channel, generation);
                            },
                            [this](const String16& name, uint32_t tag, uint64_t* generation) {
                                return watchOnChannel(name, tag, generation);
                            },
                            [this](uint32_t tag) { (void)cancelWatchOnChannel(tag); }})) {}

ServiceManagerProxy::~ServiceManagerProxy() {
    // The request functions hold a plain pointer to this proxy, while the watches are shared and
    // may outlast it. Closing them comes first, while the members those functions use still exist.
    watches_->close();
}

// Returns null in the process that made the proxy. Public methods ask before they lock anything: a
// mutex copied by fork may be held by a thread that the child does not have. The heir starts with
// no registrations and no watches; the parent's stay the parent's.
ServiceManagerProxy* ServiceManagerProxy::heirInChild() {
    if (base::forkGeneration() == forkGeneration_) {
        return nullptr;
    }
    return heirs_
        .get([this] {
            UniqueFd connection;
            (void)transport::connectTo(path_, &connection);  // none: its first request retries
            return new Heir{sp<ServiceManagerProxy>::make(path_, std::move(connection))};
        })
        .proxy.get();
}

// Sends on the current connection and, only if that is dead, once more on a newer one; a second
// kDeadObject goes to the caller. On return *generation names the connection last used, which may
// be newer than the one the caller knew of.
status_t ServiceManagerProxy::transact(uint32_t code, const Parcel& data, Parcel* reply,
                                       uint64_t* generation) {
    sp<RemoteObject> connection;
    {
        std::lock_guard lock(connectionMutex_);
        // Copied out so that the request runs without the lock: other threads can send meanwhile,
        // and the copy keeps the connection alive if one of them replaces it.
        connection = connection_;
        *generation = generation_;
    }
    const status_t status = connection->invoke(code, data, reply, 0);
    if (status != kDeadObject) {
        return status;
    }
    {
        // Two threads may fail on generation 4 together. The first connects and makes it 5; the
        // second then finds another connection here and uses it, still as 5, rather than making a
        // sixth. A failed connect leaves the dead connection in place, so the next request tries
        // again.
        std::lock_guard lock(connectionMutex_);
        // Another thread may have made a new connection meanwhile.
        if (connection_ == connection) {
            UniqueFd fresh;
            if (transport::connectTo(path_, &fresh) != kOk) {
                return kNoServiceManager;
            }
            connection_ = sp<RemoteObject>::make(std::move(fresh));
            ++generation_;
        }
        connection = connection_;
        *generation = generation_;
    }
    return connection->invoke(code, data, reply, 0);
}

// The reply is meaningful only on kOk. A request that cannot be written is never sent and leaves
// *generation as it was, so callers set it beforehand.
template <typename Request>
status_t ServiceManagerProxy::call(Request request, typename Request::Reply* reply,
                                   uint64_t* generation) {
    Parcel data;
    Parcel replyData;
    status_t status = protocol::write(std::move(request), &data);
    if (status == kOk) {
        status = transact(Request::kCode, data, &replyData, generation);
    }
    if (status == kOk && protocol::read(replyData, reply) != kOk) {
        status = kProtocolError;  // a reply that is not one answers nothing
    }
    return status;
}

sp<IBinder> ServiceManagerProxy::findService(const String16& name, status_t* status) {
    if (ServiceManagerProxy* heir = heirInChild()) {
        return heir->findService(name, status);
    }
    protocol::FindReply reply;
    uint64_t generation = 0;
    status_t result = call(protocol::FindRequest{name}, &reply, &generation);
    sp<IBinder> object;
    if (result == kOk) {
        result = referenceTo(reply, &object);
    }
    report(status, result);
    return object;
}

// Absence is no error: a name not found, or one whose process has just ended, gives kOk with
// *object left null. Callers tell it from a failure by the status.
status_t ServiceManagerProxy::referenceTo(const protocol::FindReply& found, sp<IBinder>* object) {
    if (!found.found) {
        Peers::instance().sendReleases(std::nullopt);
        return kOk;
    }
    // The function given to Peers asks for a connection through this proxy, so it holds a
    // reference of its own to it.
    sp<ServiceManagerProxy> self(this);
    const status_t status = Peers::instance().reference(
        found.process, found.handle, found.ticket, found.server,
        [self](protocol::ProcessKey process, UniqueFd* connection) {
            protocol::ConnectReply reply;
            uint64_t generation = 0;
            const status_t connected =
                self->call(protocol::ConnectRequest{process}, &reply, &generation);
            *connection = std::move(reply.connection);
            return connected;
        },
        object);
    // A process that ended between the lookup and the connection: its name is gone with it.
    return status == kNameNotFound ? kOk : status;
}

// The result has one entry for each name, in the same order, null where nothing was found or the
// request failed. Names go in batches: were the limit 100, then 250 names would go as 100, 100 and
// 50, and a failed batch would leave only its own entries null.
Vector<sp<IBinder>> ServiceManagerProxy::findServices(const Vector<String16>& names) {
    if (ServiceManagerProxy* heir = heirInChild()) {
        return heir->findServices(names);
    }
    Vector<sp<IBinder>> found;
    found.reserve(names.size());
    for (size_t first = 0; first < names.size(); first += protocol::kMaxNamesPerFind) {
        const size_t count = std::min(names.size() - first, protocol::kMaxNamesPerFind);
        protocol::FindManyRequest request;
        for (size_t i = first; i < first + count; ++i) {
            request.names.push_back(names[i]);
        }
        protocol::FindManyReply reply;
        uint64_t generation = 0;
        status_t status = call(std::move(request), &reply, &generation);
        // Answers are matched to names by position alone, so a reply of another length cannot be
        // used, not even in part.
        if (status == kOk && reply.found.size() != count) {
            status = kProtocolError;
        }
        for (size_t i = 0; i < count; ++i) {
            sp<IBinder> object;
            if (status == kUnknownTransaction) {
                // a service manager that predates the request
                object = findService(names[first + i]);
            } else if (status == kOk) {
                (void)referenceTo(reply.found[i], &object);  // a failure finds nothing
            }
            found.add(std::move(object));
        }
    }
    return found;
}

Vector<String16> ServiceManagerProxy::enumerateServices(status_t* status) {
    if (ServiceManagerProxy* heir = heirInChild()) {
        return heir->enumerateServices(status);
    }
    Vector<String16> names;
    report(status, listPages(&names));
    return names;
}

// Asks page by page, each time for the names after the last one received. On failure the names
// gathered so far stay in the list, so enumerateServices() can return a partial list along with an
// error.
status_t ServiceManagerProxy::listPages(Vector<String16>* names) {
    std::optional<String16> after;
    for (;;) {
        protocol::ListReply page;
        uint64_t generation = 0;
        if (const status_t status = call(protocol::ListRequest{after}, &page, &generation);
            status != kOk) {
            return status;
        }
        for (String16& name : page.names) {
            // Each page continues the sorted list; anything else would never end.
            if (after && !(*after < name)) {
                // Names must strictly ascend, across pages as well: after "b", a further "b" or an
                // "a" ends the listing.
                return kProtocolError;
            }
            after = name;
            names->add(std::move(name));
        }
        // An empty page ends the list even if it promises more: it does not move the starting
        // point, so the same request would repeat forever.
        if (!page.more || page.names.empty()) {
            return kOk;
        }
    }
}

status_t ServiceManagerProxy::registerService(const String16& name, const sp<IBinder>& object) {
    if (ServiceManagerProxy* heir = heirInChild()) {
        return heir->registerService(name, object);
    }
    if (!object) {
        return kBadValue;
    }
    // Only an object that lives in this process can be registered; a reference to another
    // process's object is refused.
    auto* local = dynamic_cast<LocalObject*>(object.get());
    if (local == nullptr) {
        return kInvalidOperation;
    }
    auto registration = std::make_shared<Registration>();
    registration->name = name;
    registration->object = sp<LocalObject>(local);
    {
        // Known before the request goes: an offer for it may come before the reply.
        std::lock_guard lock(registrationsMutex_);
        // The tag is how offers and ends name this registration. In an offer, 0 stands for the
        // process as a whole.
        registration->tag = nextTag_++;
        registrations_.emplace(registration->tag, registration);
    }
    const status_t status = registerChannel(registration);
    if (status != kOk) {
        forget(registration);
    }
    return status;
}

status_t ServiceManagerProxy::registerChannel(const RegistrationPtr& registration) {
    // Held across the request, so that of two first registrations the second joins the channel the
    // first opened. The channel's handlers never take this mutex, so the loop does not wait for a
    // request under way.
    std::lock_guard channelLock(channelMutex_);
    uint64_t current = 0;
    {
        std::lock_guard lock(connectionMutex_);
        current = generation_;
    }
    // A channel belongs to the connection it was opened on. If the generation has moved from 2 to
    // 3, the old channel cannot be joined, even if its end has not been noticed yet.
    bool join = channel_ && channel_->open && channel_->connectionGeneration == current;
    for (;;) {
        UniqueFd ours;
        protocol::RegisterRequest request{registration->name, registration->tag, UniqueFd()};
        if (!join) {
            if (const status_t status = transport::makeSocketPair(&ours, &request.channel);
                status != kOk) {
                return status;
            }
        }
        protocol::RegisterReply reply;
        uint64_t generation = 0;
        const status_t status = call(std::move(request), &reply, &generation);
        // The connection may also be replaced inside call(), after the check above. The refusal
        // then leads to a second pass with a new socket pair; with join false, the same status is
        // returned as a real failure.
        if (join && status == kInvalidOperation) {
            join = false;  // a new connection (to a new service manager) has no channel yet
            continue;
        }
        if (status != kOk) {
            return status;
        }
        if (!join) {
            auto channel = std::make_shared<SharedChannel>();
            // The generation that answered, not the one read at the start: call() may have
            // reconnected between the two.
            channel->connectionGeneration = generation;
            channel_ = channel;
            sp<ServiceManagerProxy> self(this);
            ServiceLoop::RegistrationChannel handlers;
            handlers.objectOf = [self](uint32_t tag) { return self->objectOf(tag); };
            handlers.onEnded = [self, channel](uint32_t tag) { self->onEnded(channel, tag); };
            handlers.onClosed = [self, channel](bool byPeer) {
                self->onChannelClosed(channel, byPeer);
            };
            // The key checks the tickets of the channel's registrations; the clock, their expiry.
            handlers.ticketKey = reply.channelKey;
            // What to add to this process's steady clock to get the service manager's: if it says
            // 10500 ms when the local clock reads 10000 ms, the offset is 500 ms.
            handlers.clockOffset = std::chrono::milliseconds(static_cast<int64_t>(reply.clockMs)) -
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch());
            ServiceLoop::instance().serveRegistration(std::move(ours), std::move(handlers));
        }
        const ChannelPtr channel = channel_;
        bool closedMeanwhile = false;
        {
            // onChannelClosed() clears open before it takes this lock. If it locked first, open is
            // seen false here; if it locks later, it finds this registration on the channel.
            // Either way the loss is noticed.
            std::lock_guard lock(registrationsMutex_);
            registration->channel = channel;
            registration->connectionGeneration = generation;
            registration->lost = false;
            closedMeanwhile = !channel->open;
        }
        if (closedMeanwhile) {
            // The channel ended while this registration joined it, perhaps after the loop looked
            // for its registrations: have it look again.
            sp<ServiceManagerProxy> self(this);
            // Harmless if the first look did find the registration: it has then left the channel
            // and is not matched again.
            ServiceLoop::instance().schedule(std::chrono::milliseconds::zero(), [self, channel] {
                self->onChannelClosed(channel, true);
            });
        }
        return kOk;
    }
}

status_t ServiceManagerProxy::watchName(const String16& name, const sp<NameObserver>& observer) {
    if (ServiceManagerProxy* heir = heirInChild()) {
        return heir->watchName(name, observer);
    }
    return watches_->watch(name, observer);
}

status_t ServiceManagerProxy::cancelNameWatch(const String16& name,
                                              const sp<NameObserver>& observer) {
    if (ServiceManagerProxy* heir = heirInChild()) {
        return heir->cancelNameWatch(name, observer);
    }
    return watches_->cancel(name, observer);
}

status_t ServiceManagerProxy::openWatchChannel(UniqueFd* channel, uint64_t* generation) {
    protocol::WatchChannelReply reply;
    const status_t status = call(protocol::WatchChannelRequest{}, &reply, generation);
    *channel = std::move(reply.channel);
    return status;
}

status_t ServiceManagerProxy::watchOnChannel(const String16& name, uint32_t tag,
                                             uint64_t* generation) {
    protocol::WatchReply reply;
    return call(protocol::WatchRequest{name, tag}, &reply, generation);
}

status_t ServiceManagerProxy::cancelWatchOnChannel(uint32_t tag) {
    protocol::CancelWatchReply reply;
    uint64_t generation = 0;
    return call(protocol::CancelWatchRequest{tag}, &reply, &generation);
}

// Null once the registration has ended. A lost one still has its object, since it stays in the
// table until it is renewed or forgotten.
sp<LocalObject> ServiceManagerProxy::objectOf(uint32_t tag) {
    std::lock_guard lock(registrationsMutex_);
    const auto found = registrations_.find(tag);
    return found == registrations_.end() ? nullptr : found->second->object;
}

void ServiceManagerProxy::onEnded(const ChannelPtr& channel, uint32_t tag) {
    // Declared outside the lock, so that if this is the last reference, the registration and its
    // object are destroyed with the mutex free.
    RegistrationPtr ended;
    {
        std::lock_guard lock(registrationsMutex_);
        const auto found = registrations_.find(tag);
        // An end that arrives late on an old channel must not remove a registration that has since
        // been renewed, under the same tag, on a new one.
        if (found == registrations_.end() || found->second->channel != channel) {
            return;
        }
        ended = found->second;
        registrations_.erase(found);
    }
    logEnded(ended->name);
}

void ServiceManagerProxy::onChannelClosed(const ChannelPtr& channel, bool byPeer) {
    channel->open = false;
    bool start = false;
    {
        std::lock_guard lock(registrationsMutex_);
        for (const auto& [tag, registration] : registrations_) {
            if (registration->channel == channel) {
                registration->channel = nullptr;
                registration->lost = true;
                registration->lostByPeer = byPeer;
                registration->refusalReported = false;
                // True only if some registration was on this channel and no renewal is under way.
                // The flag is set under the same lock, so two channels closing together start one
                // thread.
                start = !reregistering_;
            }
        }
        reregistering_ = reregistering_ || start;
    }
    if (start) {
        startReregistering();
    }
}

// Called with reregistering_ already set, and it stays set while a failed start waits for another
// try. The thread's reference keeps the proxy alive until the renewals are done.
void ServiceManagerProxy::startReregistering() {
    sp<ServiceManagerProxy> self(this);
    try {
        std::thread([self] { self->reregisterUntilDone(); }).detach();
    } catch (const std::system_error&) {
        // No thread now (a shortage of this process): the loop tries again later.
        ServiceLoop::instance().schedule(kReregisterInterval,
                                         [self] { self->startReregistering(); });
    }
}

void ServiceManagerProxy::reregisterUntilDone() {
    std::chrono::milliseconds interval = kReregisterInterval;
    for (;;) {
        std::this_thread::sleep_for(interval);
        const bool done = reregisterLost();
        // Waits go 1, 2, 4 times kReregisterInterval and so on up to the limit, and fall back to
        // the first after a round that succeeded.
        interval = done ? kReregisterInterval : std::min(interval * 2, kMaxReregisterInterval);
        std::lock_guard lock(registrationsMutex_);
        // A channel may have closed since the round began: its registrations are this thread's.
        const bool anyLost = std::any_of(registrations_.begin(), registrations_.end(),
                                         [](const auto& entry) { return entry.second->lost; });
        if (!anyLost) {
            // Cleared under the lock that the check was made under: a channel closing before it is
            // seen by the check, one closing after it starts a new thread. Otherwise a loss
            // between the two would wait for nobody.
            reregistering_ = false;
            return;
        }
    }
}

bool ServiceManagerProxy::reregisterLost() {
    // A copy, because registerChannel() takes registrationsMutex_ itself and waits for replies.
    std::vector<std::pair<RegistrationPtr, bool>> lost;  // and whether the service manager ended it
    {
        std::lock_guard lock(registrationsMutex_);
        for (const auto& [tag, registration] : registrations_) {
            if (registration->lost) {
                lost.emplace_back(registration, registration->lostByPeer);
            }
        }
    }
    bool done = true;
    for (const auto& [registration, lostByPeer] : lost) {
        // A registration taken at generation 3 and closed by the peer, with 3 still current and
        // alive, was ended on purpose. At generation 4, or with the connection dead, that service
        // manager is gone and the registration is made again, as it is when this process closed
        // the channel.
        bool sameServiceManager = false;
        {
            std::lock_guard lock(connectionMutex_);
            sameServiceManager =
                generation_ == registration->connectionGeneration && connection_->isAlive();
        }
        if (sameServiceManager && lostByPeer) {
            // The service manager that took the registration lives on: it meant to end it.
            logEnded(registration->name);
            forget(registration);
            continue;
        }
        const status_t status = registerChannel(registration);
        if (status == kOk) {
            logLine() << "registered \"" << registration->name << "\" again" << endl;
            continue;
        }
        done = false;
        if (unreachable(status)) {
            // Reported once for each outage; the flag is cleared only after a round that leaves
            // nothing to retry. It needs no lock, as one renewal thread runs at a time.
            if (!outageReported_) {
                outageReported_ = true;
                logLine() << "no service manager at " << path_.c_str()
                          << "; its registrations will be renewed when one answers" << endl;
            }
            break;  // the rest stay lost too; all are tried again together
        }
        bool reported = false;
        {
            std::lock_guard lock(registrationsMutex_);
            // Takes the old value and sets the flag in one step, so repeated refusals are logged
            // once until the channel is next lost.
            reported = std::exchange(registration->refusalReported, true);
        }
        if (!reported) {
            logLine() << "could not register \"" << registration->name
                      << "\" again: " << statusName(status) << "; trying on" << endl;
        }
    }
    if (done) {
        outageReported_ = false;
    }
    return done;
}

// Does nothing if the registration has already gone, for instance by an end that came while its
// request was failing.
void ServiceManagerProxy::forget(const RegistrationPtr& registration) {
    std::lock_guard lock(registrationsMutex_);
    const auto found = registrations_.find(registration->tag);
    if (found != registrations_.end() && found->second == registration) {
        registrations_.erase(found);
    }
}

}  // namespace velorin::runtime
