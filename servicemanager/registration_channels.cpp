#include "registration_channels.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "log.h"
#include "protocol/service_manager_protocol.h"
#include "protocol/ticket.h"
#include "quotas.h"
#include "transport/frame.h"
#include "transport/frame_io.h"

namespace velorin::servicemanager {

struct RegistrationChannels::OfferChannel {
    OfferChannel(transport::EventLoop& loop, UniqueFd fd)
        : socket(loop, std::move(fd), kMaxQueuedBytesPerChannel) {}

    ChannelId id = 0;
    PushChannel socket;
    Registrant owner;  // the user and the client connection that brought it
    protocol::ProcessKey process = 0;
    Charge charge;  // the channel itself, a descriptor of the daemon
    // The key of its registrations' tickets, known to its process alone, and the tickets made.
    protocol::ChannelKey key{};
    uint64_t ticketsMade = 0;
};

namespace {

status_t checkSocket(int fd) {
    int domain = 0;
    socklen_t length = sizeof(domain);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX ||
        !transport::isStreamSocket(fd)) {
        return kBadValue;
    }
    return kOk;
}

void logEnded(const String16& name, uid_t uid, std::string_view reason) {
    // A closed channel is a service that ended: normal work, unlike the other reasons.
    logLineAbout(uid,
                 "ended registration " + quoteName(name.view()) + " of uid " + std::to_string(uid) +
                     ": " + std::string(reason),
                 reason == "closed" ? LogLevel::kInfo : LogLevel::kWarning);
}

}  // namespace

RegistrationChannels::RegistrationChannels(transport::EventLoop& loop, Registry& registry,
                                           UserAccounts& accounts)
    : loop_(loop), registry_(registry), accounts_(accounts) {
    // Now rather than at the first registration and lookup, which open() reports if it fails.
    (void)protocol::prepareTickets();
}

RegistrationChannels::~RegistrationChannels() = default;

status_t RegistrationChannels::open(const Registrant& owner, protocol::ProcessKey process,
                                    UniqueFd socket, ChannelId* channel) {
    Charge charge;
    if (!Charge::take(accounts_, owner.uid, Holding::kChannels, 1, &charge)) {
        return kLimitExceeded;
    }
    if (const status_t status = checkSocket(socket.get()); status != kOk) {
        return status;
    }
    auto entry = std::make_unique<OfferChannel>(loop_, std::move(socket));
    if (!protocol::newChannelKey(&entry->key)) {
        return kNoMemory;  // no random source: a shortage of the daemon's, never the caller's
    }
    const ChannelId id = nextChannel_++;
    // Offers a service has not read wait in kernel memory charged to the daemon: kept small.
    if (const status_t status = entry->socket.start(
            kChannelSendBufferBytes, [this, id](const char* reason) { end(id, reason); });
        status != kOk) {
        return status;
    }
    entry->id = id;
    entry->owner = owner;
    entry->process = process;
    entry->charge = std::move(charge);
    channels_.emplace(id, std::move(entry));
    byProcess_[process] = id;
    *channel = id;
    return kOk;
}

status_t RegistrationChannels::joinable(ConnectionId connection, ChannelId* channel) const {
    const auto current = joinable_.find(connection);
    if (current == joinable_.end()) {
        return kInvalidOperation;  // nothing to join
    }
    *channel = current->second;
    return kOk;
}

void RegistrationChannels::makeJoinable(ConnectionId connection, ChannelId channel) {
    // The new id must be stored before the previous channel is examined, or that one would still
    // count as joinable and be kept. Passing the current channel again is harmless:
    // closeIfUnused() sees it as joinable and leaves it.
    const auto [current, added] = joinable_.try_emplace(connection, channel);
    if (!added) {
        const ChannelId previous = std::exchange(current->second, channel);
        closeIfUnused(previous);
    }
}

void RegistrationChannels::onConnectionClosed(ConnectionId connection) {
    const auto found = joinable_.find(connection);
    if (found == joinable_.end()) {
        return;
    }
    const ChannelId channel = found->second;
    // Erased first for the same reason: closeIfUnused() keeps a channel that this table still
    // names. One that serves a name stays open after its connection has closed.
    joinable_.erase(found);
    closeIfUnused(channel);
}

uint64_t RegistrationChannels::clockMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

status_t RegistrationChannels::ticket(ChannelId id, uint32_t tag, uid_t caller,
                                      protocol::Ticket* ticket) {
    const auto found = channels_.find(id);
    if (found == channels_.end()) {
        return kDeadObject;
    }
    OfferChannel& channel = *found->second;
    const protocol::TicketStamp stamp{++channel.ticketsMade,
                                      clockMs() + static_cast<uint64_t>(ticketLife_.count())};
    *ticket = protocol::makeTicket(channel.key, stamp, tag, static_cast<uint32_t>(caller));
    return kOk;
}

const protocol::ChannelKey* RegistrationChannels::keyOf(ChannelId id) const {
    const auto found = channels_.find(id);
    return found == channels_.end() ? nullptr : &found->second->key;
}

status_t RegistrationChannels::offer(protocol::ProcessKey process,
                                     const transport::PeerCredentials& caller, UniqueFd end) {
    const auto channel = byProcess_.find(process);
    const auto found =
        channel == byProcess_.end() ? channels_.end() : channels_.find(channel->second);
    if (found == channels_.end()) {
        return kNameNotFound;
    }
    const protocol::ConnectionOfferBytes payload =
        protocol::write(protocol::ConnectionOffer{caller.pid, caller.uid, caller.gid, 0});
    transport::FrameHeader header;
    header.kind = static_cast<uint16_t>(transport::FrameKind::kConnectionOffer);
    std::vector<UniqueFd> descriptors;
    // The descriptor moves into enqueue() whatever the result, so the caller no longer owns it
    // after a refusal there.
    descriptors.push_back(std::move(end));
    return enqueue(*found->second, header, payload, std::move(descriptors), caller.uid,
                   Holding::kOffersCaused);
}

status_t RegistrationChannels::enqueue(OfferChannel& channel, const transport::FrameHeader& header,
                                       std::span<const uint8_t> payload,
                                       std::vector<UniqueFd> descriptors, uid_t caller,
                                       Holding holding) {
    // Each caller's frames are bounded by its own account, never by what others queued: the
    // channel's queue is the sum of its callers' shares.
    Charge charge;
    if (!Charge::take(accounts_, caller, holding, 1, &charge)) {
        return kLimitExceeded;
    }
    if (const status_t queued =
            channel.socket.enqueue(header, payload, std::move(descriptors), std::move(charge));
        queued != kOk) {
        return queued;
    }
    if (std::find(unflushed_.begin(), unflushed_.end(), channel.id) == unflushed_.end()) {
        unflushed_.push_back(channel.id);
    }
    return kOk;
}

protocol::ProcessKey RegistrationChannels::processOf(ChannelId id) const {
    const auto found = channels_.find(id);
    return found == channels_.end() ? 0 : found->second->process;
}

void RegistrationChannels::flushOffers() {
    // A channel that turns out to have ended drops its offers: their callers find the connection
    // ended, as they would had the service ended just after the lookup.
    std::vector<ChannelId> unflushed;
    // The list is emptied before any sending, so ids added afterwards wait for the next call.
    unflushed.swap(unflushed_);
    for (const ChannelId id : unflushed) {
        if (const auto found = channels_.find(id); found != channels_.end()) {
            flush(*found->second);
        }
    }
}

void RegistrationChannels::endReplaced(const String16& name, const Registration& replaced) {
    const auto found = channels_.find(replaced.channel);
    if (found == channels_.end()) {
        return;
    }
    OfferChannel& channel = *found->second;
    logEnded(name, channel.owner.uid, "replaced");
    transport::FrameHeader header;
    header.kind = static_cast<uint16_t>(transport::FrameKind::kRegistrationEnded);
    header.code = replaced.tag;
    // Should the notice not fit, the channel ends instead, which tells the service as much.
    if (channel.socket.enqueue(header, {}, {}, Charge()) != kOk) {
        end(channel.id, "closed");
        return;
    }
    flush(channel);  // may end the channel
    closeIfUnused(replaced.channel);
}

void RegistrationChannels::end(ChannelId id, const char* reason) {
    const auto found = channels_.find(id);
    if (found == channels_.end()) {
        return;
    }
    const std::unique_ptr<OfferChannel> channel = std::move(found->second);
    channels_.erase(found);  // what it holds goes back to its users with it
    if (const auto latest = byProcess_.find(channel->process);
        latest != byProcess_.end() && latest->second == id) {
        // Connections to the process go on to its latest channel still open, if it has one.
        ChannelId successor = 0;
        for (const auto& [other, entry] : channels_) {
            if (entry->process == channel->process) {
                successor = std::max(successor, other);
            }
        }
        if (successor != 0) {
            latest->second = successor;
        } else {
            byProcess_.erase(latest);
        }
    }
    if (const auto current = joinable_.find(channel->owner.connection);
        current != joinable_.end() && current->second == id) {
        joinable_.erase(current);
    }
    for (const String16& name : registry_.removeChannel(id)) {
        logEnded(name, channel->owner.uid, reason);
    }
}

void RegistrationChannels::flush(OfferChannel& channel) {
    if (const status_t status = channel.socket.flush(); status != kOk && status != kWouldBlock) {
        end(channel.id, status == kDeadObject ? "closed" : statusName(status));
    }
}

void RegistrationChannels::closeIfUnused(ChannelId id) {
    const auto found = channels_.find(id);
    if (found == channels_.end() || registry_.servesAny(id)) {
        return;
    }
    // A channel without names is kept while it is its connection's joinable one, so that a later
    // registration can still use it.
    const auto current = joinable_.find(found->second->owner.connection);
    if (current == joinable_.end() || current->second != id) {
        end(id, "unused");
    }
}

}  // namespace velorin::servicemanager
