#include "broker.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "log.h"
#include "quotas.h"
#include "transport/frame.h"
#include "transport/frame_io.h"
#include "transport/service_manager_protocol.h"
#include "velorin/binder.h"

namespace velorin::servicemanager {

struct Broker::Channel {
    ChannelId id = 0;
    UniqueFd socket;
    uid_t uid = 0;
    ConnectionId connection = 0;  // the client connection that brought it
    transport::FrameWriter writer;
    bool watchingOutput = false;
    std::vector<RegistrationId> registrations;
};

const Broker::Route Broker::kRoutes[] = {
    {kTokenQueryCode, "token query", 0, false, &Broker::queryToken},
    {transport::kFindService, "find", 0, true, &Broker::findService},
    {transport::kFindServices, "find", 0, true, &Broker::findServices},
    {transport::kListServices, "list", 0, true, &Broker::listServices},
    {transport::kRegisterService, "register", 1, true, &Broker::registerService},
};

namespace {

const String16& serviceManagerToken() {
    static const String16 token{std::u16string_view(transport::kServiceManagerToken)};
    return token;
}

void logRefusal(std::string_view what, std::string_view subject, const Caller& caller,
                status_t status) {
    std::string line = "refused ";
    line.append(what);
    if (!subject.empty()) {
        line.append(" ").append(subject);
    }
    line.append(" from ").append(describePeer(caller.peer)).append(": ").append(statusName(status));
    logLine(line);
}

// A channel must be an AF_UNIX stream socket, the only kind that carries offers. One that is not
// connected shows a hang-up at once and ends like a closed one.
status_t checkChannel(int fd) {
    int domain = 0;
    int type = 0;
    socklen_t length = sizeof(domain);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) {
        return kBadValue;
    }
    length = sizeof(type);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
        return kBadValue;
    }
    return transport::setNonBlocking(fd, true);
}

}  // namespace

Broker::Broker(transport::EventLoop& loop) : loop_(loop) {}

Broker::~Broker() {
    for (const auto& [id, channel] : channels_) {
        loop_.remove(channel->socket.get());
    }
}

status_t Broker::handle(const Caller& caller, uint32_t code, const Parcel& data, Parcel* reply) {
    const auto* route = std::find_if(std::begin(kRoutes), std::end(kRoutes),
                                     [code](const Route& r) { return r.code == code; });
    if (route == std::end(kRoutes)) {
        logRefusal("request", "with code " + std::to_string(code), caller, kUnknownTransaction);
        return kUnknownTransaction;
    }
    status_t status = kOk;
    if (route->needsToken && data.enforceInterfaceToken(serviceManagerToken()) != kOk) {
        status = kBadType;
    } else if (data.descriptorCount() > route->maxDescriptors) {
        status = kBadValue;
    } else {
        return (this->*route->handler)(caller, data, reply);
    }
    logRefusal(route->what, "", caller, status);
    return status;
}

void Broker::flushOffers() {
    // A channel that turns out to have ended drops its offers: their callers find the connection
    // ended, as they would had the service ended just after the lookup.
    std::vector<ChannelId> unflushed;
    unflushed.swap(unflushed_);
    for (const ChannelId id : unflushed) {
        if (const auto found = channels_.find(id); found != channels_.end()) {
            flushChannel(*found->second);
        }
    }
}

void Broker::onConnectionClosed(ConnectionId connection) {
    const auto found = connectionChannels_.find(connection);
    if (found == connectionChannels_.end()) {
        return;
    }
    const ChannelId channel = found->second;
    connectionChannels_.erase(found);
    closeIfUnused(channel);
}

status_t Broker::queryToken(const Caller&, const Parcel&, Parcel* reply) {
    return reply->writeString16(serviceManagerToken());
}

status_t Broker::findService(const Caller& caller, const Parcel& data, Parcel* reply) {
    String16 name;
    status_t status = data.readString16(&name);
    if (status != kOk) {
        logRefusal("find", "", caller, status);
        return status;
    }
    UniqueFd connection;
    status = lookUp(caller, name, &connection);
    if (status != kOk) {
        return status;
    }
    return connection ? reply->writeConnection(std::move(connection))
                      : reply->writeStrongBinder(nullptr);
}

status_t Broker::findServices(const Caller& caller, const Parcel& data, Parcel* reply) {
    int32_t count = 0;
    status_t status = data.readInt32(&count);
    if (status == kOk && (count < 1 || static_cast<size_t>(count) > transport::kMaxNamesPerFind)) {
        status = kBadValue;
    }
    // Every name is read before the first lookup, so that a malformed request offers nothing.
    std::vector<String16> names(status == kOk ? static_cast<size_t>(count) : 0);
    for (size_t i = 0; i < names.size() && status == kOk; ++i) {
        status = data.readString16(&names[i]);
    }
    if (status != kOk) {
        logRefusal("find", "", caller, status);
        return status;
    }
    // The offers wait until the reply is out (see flushOffers), those to one channel in one write.
    for (const String16& name : names) {
        // A name that cannot be served now answers null, as its own lookup would to the caller.
        UniqueFd connection;
        if (lookUp(caller, name, &connection, true) == kOk && connection) {
            status = reply->writeConnection(std::move(connection));
        } else {
            status = reply->writeStrongBinder(nullptr);
        }
        if (status != kOk) {
            break;
        }
    }
    return status;
}

status_t Broker::lookUp(const Caller& caller, const String16& name, UniqueFd* connection,
                        bool deferred) {
    const Registry::Entry* entry = registry_.find(name);
    if (entry == nullptr) {
        return kOk;
    }
    const Registration& registration = registrations_.at(entry->id);
    UniqueFd serviceEnd;
    UniqueFd callerEnd;
    status_t status = transport::makeSocketPair(&serviceEnd, &callerEnd);
    if (status == kOk) {
        status = offer(*channels_.at(registration.channel), caller.peer, registration.tag,
                       std::move(serviceEnd), deferred);
    }
    if (status == kDeadObject) {
        return kOk;  // the service ended just now: not found
    }
    if (status != kOk) {
        logRefusal("find", quoteName(name.view()), caller, status);
        return status;
    }
    *connection = std::move(callerEnd);
    return kOk;
}

status_t Broker::listServices(const Caller& caller, const Parcel& data, Parcel* reply) {
    std::optional<String16> after;
    if (data.dataAvailable() > 0) {
        const status_t status = data.readNullableString16(&after);
        if (status != kOk) {
            logRefusal("list", "", caller, status);
            return status;
        }
    }
    const Registry::Page page = registry_.list(after);
    // A page is bounded by kListPageBytes, so its count fits.
    reply->writeInt32(static_cast<int32_t>(page.names.size()));
    for (const String16& name : page.names) {
        reply->writeString16(name);
    }
    reply->writeInt32(page.more ? 1 : 0);
    return reply->errorState();
}

status_t Broker::registerService(const Caller& caller, const Parcel& data, Parcel*) {
    String16 name;
    int32_t tag = 0;
    UniqueFd brought;
    status_t status = data.readString16(&name);
    if (status == kOk) {
        status = data.readInt32(&tag);
    }
    // A channel item follows the tag exactly when the request carries a descriptor.
    if (status == kOk && (data.dataAvailable() > 0 || data.descriptorCount() > 0)) {
        status = data.readConnection(&brought);
        if (status == kOk && data.dataAvailable() > 0) {
            status = kBadValue;
        }
        if (status == kOk) {
            status = checkChannel(brought.get());
        }
    }
    ChannelId channel = 0;
    const bool bringsChannel = brought.valid();
    if (status == kOk) {
        status = bringsChannel ? openChannel(caller, std::move(brought), &channel)
                               : joinableChannel(caller.connection, &channel);
    }
    if (status == kOk) {
        status = addRegistration(caller, name, static_cast<uint32_t>(tag), channel);
        // A brought channel becomes the one that the connection's later registrations join only
        // once its registration stands: a refused one goes, and the connection's stays.
        if (bringsChannel && status == kOk) {
            makeJoinable(caller.connection, channel);
        } else if (bringsChannel) {
            endChannel(channel, "refused");
        }
    }
    if (status != kOk) {
        logRefusal("register", quoteName(name.view()), caller, status);
    }
    return status;
}

status_t Broker::joinableChannel(ConnectionId connection, ChannelId* channel) const {
    const auto current = connectionChannels_.find(connection);
    if (current == connectionChannels_.end()) {
        return kInvalidOperation;  // nothing to join
    }
    *channel = current->second;
    return kOk;
}

status_t Broker::openChannel(const Caller& caller, UniqueFd socket, ChannelId* channel) {
    const ChannelId id = nextChannel_++;
    const int fd = socket.get();
    const status_t status =
        loop_.add(fd, EPOLLIN, [this, id](uint32_t events) { onChannelEvent(id, events); });
    if (status != kOk) {
        return status;
    }
    auto entry = std::make_unique<Channel>();
    entry->id = id;
    entry->socket = std::move(socket);
    entry->uid = caller.peer.uid;
    entry->connection = caller.connection;
    channels_.emplace(id, std::move(entry));
    *channel = id;
    return kOk;
}

void Broker::makeJoinable(ConnectionId connection, ChannelId channel) {
    const auto [current, added] = connectionChannels_.try_emplace(connection, channel);
    if (!added) {
        // The connection's earlier channel keeps its registrations, but takes no new ones.
        const ChannelId previous = std::exchange(current->second, channel);
        closeIfUnused(previous);
    }
}

status_t Broker::addRegistration(const Caller& caller, const String16& name, uint32_t tag,
                                 ChannelId channel) {
    const RegistrationId id = nextRegistration_++;
    std::optional<RegistrationId> replaced;
    const status_t status =
        registry_.add(name, id, Registrant{caller.peer.uid, caller.connection}, &replaced);
    if (status != kOk) {
        return status;
    }
    registrations_.emplace(id, Registration{name, tag, channel});
    channels_.at(channel)->registrations.push_back(id);
    if (replaced) {
        endReplaced(*replaced);
    }
    return kOk;
}

status_t Broker::offer(Channel& channel, const transport::PeerCredentials& caller, uint32_t tag,
                       UniqueFd end, bool deferred) {
    const transport::ConnectionOfferPayload payload{caller.pid, caller.uid, caller.gid, tag};
    uint8_t bytes[sizeof(payload)];
    std::memcpy(bytes, &payload, sizeof(payload));
    transport::FrameHeader header;
    header.kind = static_cast<uint16_t>(transport::FrameKind::kConnectionOffer);
    std::vector<UniqueFd> descriptors;
    descriptors.push_back(std::move(end));
    const status_t queued = channel.writer.enqueue(header, bytes, std::move(descriptors),
                                                   kMaxQueuedOfferBytesPerChannel);
    if (queued != kOk) {
        return queued == kLimitExceeded ? kWouldBlock : queued;
    }
    const ChannelId id = channel.id;
    if (deferred) {
        if (std::find(unflushed_.begin(), unflushed_.end(), id) == unflushed_.end()) {
            unflushed_.push_back(id);
        }
        return kOk;
    }
    flushChannel(channel);  // may end the channel
    return channels_.contains(id) ? kOk : kDeadObject;
}

void Broker::flushChannel(Channel& channel) {
    const status_t status = channel.writer.flush(channel.socket.get());
    if (status != kOk && status != kWouldBlock) {
        endChannel(channel.id, "closed");
        return;
    }
    const bool wantOutput = status == kWouldBlock;
    if (wantOutput != channel.watchingOutput) {
        loop_.modify(channel.socket.get(), wantOutput ? EPOLLIN | EPOLLOUT : EPOLLIN);
        channel.watchingOutput = wantOutput;
    }
}

void Broker::onChannelEvent(ChannelId id, uint32_t events) {
    const auto found = channels_.find(id);
    if (found == channels_.end()) {
        return;
    }
    Channel& channel = *found->second;
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        // A service sends nothing on its channel: data there is a broken peer, not a request.
        char byte = 0;
        const bool data = (events & EPOLLIN) != 0 &&
                          ::recv(channel.socket.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
        endChannel(id, data ? "unexpected data on its channel" : "closed");
        return;
    }
    if ((events & EPOLLOUT) != 0) {
        flushChannel(channel);
    }
}

void Broker::endReplaced(RegistrationId id) {
    const auto found = registrations_.find(id);
    if (found == registrations_.end()) {
        return;
    }
    const Registration registration = std::move(found->second);
    registrations_.erase(found);
    const auto open = channels_.find(registration.channel);
    if (open == channels_.end()) {
        return;
    }
    Channel& channel = *open->second;
    std::erase(channel.registrations, id);
    logLine("ended registration " + quoteName(registration.name.view()) + " of uid " +
            std::to_string(channel.uid) + ": replaced");
    transport::FrameHeader header;
    header.kind = static_cast<uint16_t>(transport::FrameKind::kRegistrationEnded);
    header.code = registration.tag;
    // Should the notice not fit, the channel ends instead, which tells the service as much.
    if (channel.writer.enqueue(header, {}, {}, kMaxQueuedOfferBytesPerChannel) != kOk) {
        endChannel(channel.id, "closed");
        return;
    }
    flushChannel(channel);  // may end the channel
    closeIfUnused(registration.channel);
}

void Broker::closeIfUnused(ChannelId id) {
    const auto found = channels_.find(id);
    if (found == channels_.end() || !found->second->registrations.empty()) {
        return;
    }
    const auto current = connectionChannels_.find(found->second->connection);
    if (current == connectionChannels_.end() || current->second != id) {
        endChannel(id, "unused");
    }
}

void Broker::endChannel(ChannelId id, const char* reason) {
    const auto found = channels_.find(id);
    if (found == channels_.end()) {
        return;
    }
    const std::unique_ptr<Channel> channel = std::move(found->second);
    channels_.erase(found);
    loop_.remove(channel->socket.get());
    if (const auto current = connectionChannels_.find(channel->connection);
        current != connectionChannels_.end() && current->second == id) {
        connectionChannels_.erase(current);
    }
    for (const RegistrationId registration : channel->registrations) {
        const auto entry = registrations_.find(registration);
        if (entry == registrations_.end()) {
            continue;
        }
        registry_.remove(entry->second.name, registration);
        logLine("ended registration " + quoteName(entry->second.name.view()) + " of uid " +
                std::to_string(channel->uid) + ": " + reason);
        registrations_.erase(entry);
    }
}

}  // namespace velorin::servicemanager
