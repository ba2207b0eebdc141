/*
 * Tells clients about changes to the names they watch, over one push channel per client
 * connection. channels_ finds a channel by connection, watchers_ finds the watchers by name, and
 * each watch is entered in both, so add() and forget() must change the two together with the
 * user's count of watches. notify() goes from a name to its watchers' channels and pushes an event
 * to each; a channel that fails, closes or passes a bound goes through end(), which undoes its
 * watches and destroys it.
 */
#include "name_watches.h"

#include <cstring>
#include <string>
#include <string_view>

#include "log.h"

namespace velorin::servicemanager {

namespace {

constexpr const char* kUnreadReason = "its events went unread past the limit";

}  // namespace

struct NameWatches::Channel {
    Channel(transport::EventLoop& loop, UniqueFd fd)
        : socket(loop, std::move(fd), kMaxQueuedEventBytesPerWatcher) {}

    ConnectionId connection = 0;
    transport::PeerCredentials peer;
    PushChannel socket;
    Charge charge;  // the channel itself, a descriptor of the daemon
    // The channel's watches by tag, each pointing at its name's watchers.
    std::unordered_map<uint32_t, Watchers::iterator> watches;
};

NameWatches::NameWatches(transport::EventLoop& loop, UserAccounts& accounts)
    : loop_(loop), accounts_(accounts) {}

// Defined here, where Channel is complete: the unique_ptrs in channels_ could not destroy it from
// the header.
NameWatches::~NameWatches() = default;

status_t NameWatches::open(ConnectionId connection, const transport::PeerCredentials& peer,
                           UniqueFd* clientEnd) {
    if (channels_.contains(connection)) {
        return kInvalidOperation;
    }
    Charge charge;
    if (!Charge::take(accounts_, peer.uid, Holding::kWatchChannels, 1, &charge)) {
        return kLimitExceeded;
    }
    UniqueFd ours;
    UniqueFd theirs;
    if (const status_t status = transport::makeSocketPair(&ours, &theirs); status != kOk) {
        return status;
    }
    // The callback below holds the connection's id, not a pointer to the channel: end() ignores an
    // id it does not find.
    auto channel = std::make_unique<Channel>(loop_, std::move(ours));
    // Events that the watcher has not read wait in kernel memory charged to the daemon: kept small.
    if (const status_t status = channel->socket.start(
            kWatchChannelSendBufferBytes,
            [this, connection](const char* reason) { end(connection, endReason(reason)); });
        status != kOk) {
        return status == kBadValue ? kNoMemory : status;
    }
    channel->connection = connection;
    channel->peer = peer;
    channel->charge = std::move(charge);
    channels_.emplace(connection, std::move(channel));
    *clientEnd = std::move(theirs);
    return kOk;
}

status_t NameWatches::add(ConnectionId connection, const String16& name, uint32_t tag) {
    const auto found = channels_.find(connection);
    if (found == channels_.end()) {
        return kInvalidOperation;
    }
    Channel& channel = *found->second;
    if (channel.watches.contains(tag)) {
        return kBadValue;
    }
    // Both limits are checked before anything is entered, so a refusal leaves no name without
    // watchers in watchers_.
    if (channel.watches.size() >= kMaxWatchesPerConnection ||
        !accounts_.mayTake(channel.peer.uid, Holding::kWatches)) {
        return kLimitExceeded;
    }
    // An entry already there is reused. Map iterators stay valid while other names come and go, so
    // the channel can keep this one for forget().
    const auto watchers = watchers_.try_emplace(name).first;
    watchers->second.insert(Watcher{connection, tag});
    channel.watches.emplace(tag, watchers);
    accounts_.take(channel.peer.uid, Holding::kWatches);
    return kOk;
}

status_t NameWatches::cancel(ConnectionId connection, uint32_t tag) {
    const auto found = channels_.find(connection);
    if (found == channels_.end() || !found->second->watches.contains(tag)) {
        return kNameNotFound;
    }
    forget(*found->second, tag);
    return kOk;
}

// Undoes add(). The channel must have a watch under `tag`: the lookup is used unchecked, and
// cancel() and end() make sure of it.
void NameWatches::forget(Channel& channel, uint32_t tag) {
    const auto watch = channel.watches.find(tag);
    const Watchers::iterator watchers = watch->second;
    watchers->second.erase(Watcher{channel.connection, tag});
    if (watchers->second.empty()) {
        watchers_.erase(watchers);
    }
    channel.watches.erase(watch);
    accounts_.give(channel.peer.uid, Holding::kWatches);
}

void NameWatches::notify(const String16& name, protocol::NameChange change,
                         const MayKnow& mayKnow) {
    const auto found = watchers_.find(name);
    if (found == watchers_.end()) {
        return;
    }
    // A copy: a channel that ends on the way takes its watchers out of the set.
    const std::vector<Watcher> watchers(found->second.begin(), found->second.end());
    // The channel is looked up afresh for each watch, since a push may have ended it. A connection
    // that watches the name under tags 3 and 7 gets two events; if the first ends its channel, the
    // second is skipped.
    for (const Watcher& watcher : watchers) {
        const auto channel = channels_.find(watcher.connection);
        if (channel != channels_.end() && mayKnow(channel->second->peer)) {
            push(*channel->second, watcher.tag, change);
        }
    }
}

// After false, `channel` has been destroyed and must not be used.
bool NameWatches::push(Channel& channel, uint32_t tag, protocol::NameChange change) {
    const protocol::WatchEventFrame frame = protocol::write(protocol::WatchEvent{tag, change});
    transport::FrameHeader header;
    std::memcpy(&header, frame.data(), sizeof(header));
    const std::span<const uint8_t> payload(frame.data() + sizeof(header),
                                           frame.size() - sizeof(header));
    // What waits stays within the channel's bound and the user's; the watcher that would pass
    // either loses its channel, and the daemon keeps nothing for it.
    Charge charge;
    // The user's share is taken first and travels with the frame into the queue; if the queue
    // refuses the frame, the share goes back.
    if (!Charge::take(accounts_, channel.peer.uid, Holding::kQueuedEventBytes, frame.size(),
                      &charge) ||
        channel.socket.enqueue(header, payload, {}, std::move(charge)) != kOk) {
        end(channel.connection, kUnreadReason);
        return false;
    }
    // kWouldBlock is no failure: the event stays queued until the loop reports the socket
    // writable.
    const status_t status = channel.socket.flush();
    if (status != kOk && status != kWouldBlock) {
        // A watcher that has closed it is the normal end; a loop that cannot follow it is not.
        end(channel.connection, status == kDeadObject ? nullptr : statusName(status));
        return false;
    }
    return true;
}

// Compares the text, not the pointer: "closed" must stay the word that PushChannel passes when its
// peer hangs up.
const char* NameWatches::endReason(const char* reason) {
    // The client closing its channel is the normal end, not worth a line.
    return std::string_view(reason) == "closed" ? nullptr : reason;
}

void NameWatches::end(ConnectionId connection, const char* reason) {
    const auto found = channels_.find(connection);
    if (found == channels_.end()) {
        return;
    }
    // Held until the function returns: the watches and the peer are still needed after the map
    // entry is gone. The push channel dies with it, even when its own callback led here.
    const std::unique_ptr<Channel> channel = std::move(found->second);
    channels_.erase(found);
    while (!channel->watches.empty()) {
        forget(*channel, channel->watches.begin()->first);
    }
    const uid_t uid = channel->peer.uid;
    if (reason != nullptr) {
        logLineAbout(uid, "dropped the watch channel of " + describePeer(channel->peer) + ": " +
                              std::string(reason));
    }
}

size_t NameWatches::queuedBytes(ConnectionId connection) const {
    const auto found = channels_.find(connection);
    return found == channels_.end() ? 0 : found->second->socket.queuedBytes();
}

}  // namespace velorin::servicemanager
