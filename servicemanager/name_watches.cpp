/*
 * Pushes name events to clients over one socket pair per connection. Two indexes mirror each
 * other: the watchers of a name, and a channel's tags, whose iterators lead back to that name's
 * entry. An event goes straight to the socket when nothing waits; otherwise it joins the channel's
 * queue, which the event loop drains once the socket has room. push() and flush() may end a
 * channel and destroy it, so after a false result the caller must not touch its reference. What a
 * channel holds is charged to its user and given back when it ends.
 */
#include "name_watches.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "log.h"

namespace velorin::servicemanager {

namespace {

// Bytes of `bytes` that the socket takes now, or -1 (errno set) when it is broken.
ssize_t sendSome(int socket, const uint8_t* bytes, size_t size) {
    // A full socket gives 0 and an interrupted call is retried, so -1 is left for real failures.
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would
    // kill the daemon.
    for (;;) {
        const ssize_t sent = ::send(socket, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) {
            return sent;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

constexpr const char* kUnreadReason = "its events went unread past the limit";

}  // namespace

struct NameWatches::Channel {
    ConnectionId connection = 0;
    transport::PeerCredentials peer;
    UniqueFd socket;
    // Event bytes the socket has not taken: those from `sent` on. Empty, it holds no memory.
    std::vector<uint8_t> queue;
    size_t sent = 0;
    // May differ from waiting() inside push() and flush(); flush() brings the two together again.
    size_t chargedBytes = 0;  // what waits, as its user is charged
    // The channel's watches by tag, each pointing at its name's watchers.
    std::unordered_map<uint32_t, Watchers::iterator> watches;
    // Whether the loop was last asked for EPOLLOUT too, so that flush() calls modify() on a change
    // and not on every send.
    bool watchingOutput = false;

    size_t waiting() const { return queue.size() - sent; }
};

NameWatches::NameWatches(transport::EventLoop& loop, UserAccounts& accounts)
    : loop_(loop), accounts_(accounts) {}

NameWatches::~NameWatches() {
    // The loop's handlers capture this object, so they must go before it does.
    for (const auto& [connection, channel] : channels_) {
        loop_.remove(channel->socket.get());
    }
}

status_t NameWatches::open(ConnectionId connection, const transport::PeerCredentials& peer,
                           UniqueFd* clientEnd) {
    if (channels_.contains(connection)) {
        return kInvalidOperation;
    }
    if (!accounts_.mayTake(peer.uid, Holding::kWatchChannels)) {
        return kLimitExceeded;
    }
    // Each step that can fail comes before the channel enters the map and the account is charged,
    // so an early return has neither to undo.
    auto channel = std::make_unique<Channel>();
    UniqueFd theirs;
    status_t status = transport::makeSocketPair(&channel->socket, &theirs);
    const int fd = channel->socket.get();
    // Events that the watcher has not read wait in kernel memory charged to the daemon: kept small.
    const int sendBuffer = kWatchChannelSendBufferBytes;
    if (status == kOk &&
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer)) != 0) {
        status = kNoMemory;
    }
    if (status == kOk) {
        status = transport::setNonBlocking(fd, true);
    }
    if (status == kOk) {
        status = loop_.add(fd, EPOLLIN,
                           [this, connection](uint32_t events) { onEvent(connection, events); });
    }
    if (status != kOk) {
        return status;
    }
    channel->connection = connection;
    channel->peer = peer;
    channels_.emplace(connection, std::move(channel));
    accounts_.take(peer.uid, Holding::kWatchChannels);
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
    if (channel.watches.size() >= kMaxWatchesPerConnection ||
        !accounts_.mayTake(channel.peer.uid, Holding::kWatches)) {
        return kLimitExceeded;
    }
    // This comes after the limit checks, so a refusal leaves no name without watchers. Inserting
    // or erasing other entries of a std::map keeps this iterator valid, which lets the channel
    // store it.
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

// The tag must be one of the channel's watches, as the find is not checked. The name's entry goes
// with its last watcher, and by then no other channel holds an iterator to it.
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
    // The channel is looked up anew for each watcher, because an earlier push() may have ended it.
    // If a connection watches the name under tags 3 and 7 and the push for 3 ends its channel, 7
    // finds none and is skipped.
    for (const Watcher& watcher : watchers) {
        const auto channel = channels_.find(watcher.connection);
        if (channel != channels_.end() && mayKnow(channel->second->peer)) {
            push(*channel->second, watcher.tag, change);
        }
    }
}

// Older bytes are tried first, and the new frame goes directly to the socket only when none
// remain; otherwise it would overtake them or land in the middle of a half-sent frame.
bool NameWatches::push(Channel& channel, uint32_t tag, protocol::NameChange change) {
    if (!flush(channel)) {
        return false;
    }
    const protocol::WatchEventFrame frame = protocol::write(protocol::WatchEvent{tag, change});
    size_t taken = 0;
    if (channel.waiting() == 0) {
        const ssize_t sent = sendSome(channel.socket.get(), frame.data(), frame.size());
        if (sent < 0) {
            end(channel.connection, nullptr);  // the watcher has closed it
            return false;
        }
        taken = static_cast<size_t>(sent);
    }
    const size_t rest = frame.size() - taken;
    if (rest == 0) {
        return true;
    }
    // What waits stays within the channel's bound and the user's; the watcher that would pass
    // either loses its channel, and the daemon keeps nothing for it.
    const size_t waiting = channel.waiting();
    // Testing `rest` first keeps the subtraction from wrapping below zero. With the bound at
    // 65536, 65530 bytes waiting and a rest of 12, 65530 exceeds 65524 and the channel ends.
    if (rest > kMaxQueuedEventBytesPerWatcher || waiting > kMaxQueuedEventBytesPerWatcher - rest ||
        !accounts_.mayTake(channel.peer.uid, Holding::kQueuedEventBytes, rest)) {
        end(channel.connection, kUnreadReason);
        return false;
    }
    channel.queue.insert(channel.queue.end(), frame.begin() + static_cast<ptrdiff_t>(taken),
                         frame.end());
    accounts_.take(channel.peer.uid, Holding::kQueuedEventBytes, rest);
    channel.chargedBytes += rest;
    // This second flush is what makes the loop watch for output; without it the bytes just queued
    // would sit there until the next event for this channel.
    return flush(channel);
}

bool NameWatches::flush(Channel& channel) {
    while (channel.waiting() > 0) {
        const ssize_t sent =
            sendSome(channel.socket.get(), channel.queue.data() + channel.sent, channel.waiting());
        if (sent < 0) {
            end(channel.connection, nullptr);
            return false;
        }
        if (sent == 0) {
            break;
        }
        channel.sent += static_cast<size_t>(sent);
    }
    if (channel.waiting() == 0) {
        channel.queue = std::vector<uint8_t>();  // an idle channel holds nothing
        channel.sent = 0;
    } else if (channel.sent > channel.queue.size() / 2) {
        channel.queue.erase(channel.queue.begin(),
                            channel.queue.begin() + static_cast<ptrdiff_t>(channel.sent));
        channel.sent = 0;
    }
    // Giving back never fails.
    (void)accounts_.recharge(channel.peer.uid, Holding::kQueuedEventBytes, &channel.chargedBytes,
                             channel.waiting());
    const bool wantOutput = channel.waiting() > 0;
    // Output is watched only while bytes wait: an idle socket is nearly always writable and would
    // keep waking the loop for nothing.
    if (wantOutput != channel.watchingOutput) {
        if (const status_t watched =
                loop_.modify(channel.socket.get(), wantOutput ? EPOLLIN | EPOLLOUT : EPOLLIN);
            watched != kOk) {
            end(channel.connection, statusName(watched));  // a channel the loop cannot follow
            return false;
        }
        channel.watchingOutput = wantOutput;
    }
    return true;
}

void NameWatches::onEvent(ConnectionId connection, uint32_t events) {
    const auto found = channels_.find(connection);
    if (found == channels_.end()) {
        return;
    }
    Channel& channel = *found->second;
    // Input, hangup and error come before output: if EPOLLOUT arrives with one of them, the
    // channel ends and its queue is dropped unsent.
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) {
        flush(channel);  // room to write
        return;
    }
    // A watcher sends nothing on its channel: data there is a broken peer.
    const bool data = (events & EPOLLIN) != 0 && transport::hasDataToRead(channel.socket.get());
    end(connection, data ? "unexpected data on its watch channel" : nullptr);
}

void NameWatches::end(ConnectionId connection, const char* reason) {
    const auto found = channels_.find(connection);
    if (found == channels_.end()) {
        return;
    }
    // Taking the channel out of the map keeps it alive until this function returns, for the steps
    // below that still need its socket, watches and peer. References held by callers dangle from
    // then on.
    const std::unique_ptr<Channel> channel = std::move(found->second);
    channels_.erase(found);
    loop_.remove(channel->socket.get());
    // forget() erases from this same map, so the loop takes the first entry again each time
    // instead of iterating.
    while (!channel->watches.empty()) {
        forget(*channel, channel->watches.begin()->first);
    }
    const uid_t uid = channel->peer.uid;
    accounts_.give(uid, Holding::kWatchChannels);
    accounts_.give(uid, Holding::kQueuedEventBytes, channel->chargedBytes);
    if (reason != nullptr) {
        logLineAbout(uid, "dropped the watch channel of " + describePeer(channel->peer) + ": " +
                              std::string(reason));
    }
}

size_t NameWatches::queuedBytes(ConnectionId connection) const {
    const auto found = channels_.find(connection);
    return found == channels_.end() ? 0 : found->second->waiting();
}

}  // namespace velorin::servicemanager
