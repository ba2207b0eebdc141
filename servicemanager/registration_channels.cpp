/*
 * Carries frames from the daemon to the processes that serve names, over sockets those processes
 * supplied. Grants and connection offers are queued in a channel's writer, charged to the user
 * whose request caused them, and sent by a later flushOffers() or when the socket has room. Beside
 * the writer runs a list of who pays for each frame, and the two must stay in step for charges to
 * return to the right user. A channel is kept while it serves a name or its connection can still
 * join it. Whatever ends it passes through end(), which clears the other tables, so callers look
 * channels up by id.
 */
#include "registration_channels.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <utility>

#include "log.h"
#include "protocol/service_manager_protocol.h"
#include "quotas.h"
#include "transport/frame.h"
#include "transport/frame_io.h"

namespace velorin::servicemanager {

struct RegistrationChannels::OfferChannel {
    ChannelId id = 0;
    UniqueFd socket;
    Registrant owner;  // the user and the client connection that brought it
    protocol::ProcessKey process = 0;
    transport::FrameWriter writer;
    // For each frame in `writer`, in order: the user whose request queued it and what it is
    // charged as (none for a notice). A vector, which holds nothing while nothing waits: a deque
    // would cost every channel half a kilobyte.
    std::vector<std::optional<std::pair<uid_t, Holding>>> queuedFor;
    bool watchingOutput = false;
};

namespace {

// The socket comes from outside the daemon, so its kind is checked before use: offers carry
// descriptors, which need a Unix socket. Non-blocking mode lets a flush stop at a full socket
// instead of holding up the loop.
status_t checkSocket(int fd) {
    int domain = 0;
    socklen_t length = sizeof(domain);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX ||
        !transport::isStreamSocket(fd)) {
        return kBadValue;
    }
    // Offers a service has not read wait in kernel memory charged to the daemon: kept small.
    const int sendBuffer = kChannelSendBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer)) != 0) {
        return kBadValue;
    }
    return transport::setNonBlocking(fd, true);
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
    : loop_(loop), registry_(registry), accounts_(accounts) {}

RegistrationChannels::~RegistrationChannels() {
    for (const auto& [id, channel] : channels_) {
        loop_.remove(channel->socket.get());
    }
}

status_t RegistrationChannels::open(const Registrant& owner, protocol::ProcessKey process,
                                    UniqueFd socket, ChannelId* channel) {
    const int fd = socket.get();
    if (!accounts_.mayTake(owner.uid, Holding::kChannels)) {
        return kLimitExceeded;
    }
    if (const status_t status = checkSocket(fd); status != kOk) {
        return status;
    }
    // Ids grow, so a larger one is a later channel, which end() relies on to find a successor. The
    // handler captures the id and not a pointer, so an event for a channel that has ended finds
    // nothing.
    const ChannelId id = nextChannel_++;
    const status_t status =
        loop_.add(fd, EPOLLIN, [this, id](uint32_t events) { onEvent(id, events); });
    if (status != kOk) {
        return status;
    }
    auto entry = std::make_unique<OfferChannel>();
    entry->id = id;
    entry->socket = std::move(socket);
    entry->owner = owner;
    entry->process = process;
    channels_.emplace(id, std::move(entry));
    // A process that opens another channel has its offers sent to the new one; the older channel
    // stays open for the names registered on it.
    byProcess_[process] = id;
    accounts_.take(owner.uid, Holding::kChannels);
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

// Success means that the grant is queued, not that the service has it; the frame leaves with a
// later flush.
status_t RegistrationChannels::grant(ChannelId id, uint32_t tag, const protocol::Ticket& ticket,
                                     const transport::PeerCredentials& caller) {
    const auto found = channels_.find(id);
    if (found == channels_.end()) {
        return kDeadObject;
    }
    const protocol::GrantBytes payload =
        protocol::write(protocol::Grant{ticket, tag, caller.pid, caller.uid, caller.gid});
    transport::FrameHeader header;
    header.kind = static_cast<uint16_t>(transport::FrameKind::kGrant);
    return enqueue(*found->second, header, payload, {}, caller.uid, Holding::kGrantsCaused);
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
    if (!accounts_.mayTake(caller, holding)) {
        return kLimitExceeded;
    }
    // The charge follows a successful enqueue, so a frame the writer refuses costs the caller
    // nothing.
    if (const status_t queued = channel.writer.enqueue(header, payload, std::move(descriptors),
                                                       kMaxQueuedBytesPerChannel);
        queued != kOk) {
        return queued;
    }
    accounts_.take(caller, holding);
    channel.queuedFor.emplace_back(std::pair{caller, holding});
    // A channel is listed once however many frames it gains before the flush. Sending is left for
    // later, so enqueue() cannot end the channel under its caller.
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
    // The notice has no payload: the tag in the header's code tells the service which registration
    // ended.
    header.code = replaced.tag;
    // Should the notice not fit, the channel ends instead, which tells the service as much.
    if (channel.writer.enqueue(header, {}, {}, kMaxQueuedBytesPerChannel) != kOk) {
        end(channel.id, "closed");
        return;
    }
    // An empty entry keeps the list in step with the writer. Without it, settle() would match
    // later frames to the wrong entries and give back charges too early or too late.
    channel.queuedFor.emplace_back();
    flush(channel);  // may end the channel
    // Goes by id, since `channel` may be gone after the flush; an ended channel is simply not
    // found.
    closeIfUnused(replaced.channel);
}

void RegistrationChannels::end(ChannelId id, const char* reason) {
    const auto found = channels_.find(id);
    if (found == channels_.end()) {
        return;
    }
    // The channel leaves the map first, so the successor search below cannot pick it, while this
    // pointer keeps its socket and owner for the remaining steps.
    const std::unique_ptr<OfferChannel> channel = std::move(found->second);
    channels_.erase(found);
    loop_.remove(channel->socket.get());
    accounts_.give(channel->owner.uid, Holding::kChannels);
    // Frames still listed here will not be sent, so their callers get their charges back now.
    for (const auto& caller : channel->queuedFor) {
        if (caller) {
            accounts_.give(caller->first, caller->second);
        }
    }
    // Applies only when the ending channel is the one that takes the process's offers. With
    // channels 3, 5 and 8 open, ending 8 passes them to 5, while ending 3 changes nothing.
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
    // A connection that has moved on to a newer channel keeps that one; the entry goes only if it
    // still names this channel.
    if (const auto current = joinable_.find(channel->owner.connection);
        current != joinable_.end() && current->second == id) {
        joinable_.erase(current);
    }
    for (const String16& name : registry_.removeChannel(id)) {
        logEnded(name, channel->owner.uid, reason);
    }
}

void RegistrationChannels::onEvent(ChannelId id, uint32_t events) {
    const auto found = channels_.find(id);
    if (found == channels_.end()) {
        return;
    }
    OfferChannel& channel = *found->second;
    // Input or hangup ends the channel even when EPOLLOUT came too, so nothing more is sent to a
    // service that has closed its end.
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        // A service sends nothing on its channel: data there is a broken peer, not a request.
        const bool data = (events & EPOLLIN) != 0 && transport::hasDataToRead(channel.socket.get());
        end(id, data ? "unexpected data on its channel" : "closed");
        return;
    }
    if ((events & EPOLLOUT) != 0) {
        flush(channel);
    }
}

void RegistrationChannels::flush(OfferChannel& channel) {
    const status_t status = channel.writer.flush(channel.socket.get());
    // kWouldBlock means that frames remain for later; other failures end the channel. settle() is
    // skipped then, and end() gives back the charges still listed, including those of frames that
    // this flush had sent.
    if (status != kOk && status != kWouldBlock) {
        end(channel.id, "closed");
        return;
    }
    // May leave `channel` with fewer charges even when the socket filled up, so callers can queue
    // again as soon as some of their frames have gone.
    settle(channel);
    const bool wantOutput = status == kWouldBlock;
    if (wantOutput != channel.watchingOutput) {
        if (const status_t watched =
                loop_.modify(channel.socket.get(), wantOutput ? EPOLLIN | EPOLLOUT : EPOLLIN);
            watched != kOk) {
            end(channel.id, statusName(watched));  // a channel the loop cannot follow
            return;
        }
        channel.watchingOutput = wantOutput;
    }
}

// Frames leave the writer in the order they were queued, so whatever the list has beyond the
// writer's count is at its front and has been sent. With 5 entries and 2 frames waiting, the first
// 3 are given back and erased.
void RegistrationChannels::settle(OfferChannel& channel) {
    const size_t waiting = channel.writer.queuedFrames();
    // Also keeps the subtraction below from wrapping.
    if (channel.queuedFor.size() <= waiting) {
        return;
    }
    const auto sent =
        channel.queuedFor.begin() + static_cast<ptrdiff_t>(channel.queuedFor.size() - waiting);
    for (auto frame = channel.queuedFor.begin(); frame != sent; ++frame) {
        if (*frame) {
            accounts_.give((*frame)->first, (*frame)->second);
        }
    }
    channel.queuedFor.erase(channel.queuedFor.begin(), sent);
    if (channel.queuedFor.empty()) {
        channel.queuedFor.shrink_to_fit();  // an idle channel holds nothing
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
