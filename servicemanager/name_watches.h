// The name watches: the daemon's ends of the watch channels, on which it tells clients what
// becomes of the names they watch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/service_manager_protocol.h"
#include "push_channel.h"
#include "quotas.h"
#include "registry.h"
#include "transport/event_loop.h"
#include "transport/socket.h"
#include "user_accounts.h"
#include "velorin/status.h"
#include "velorin/string16.h"
#include "velorin/unique_fd.h"

namespace velorin::servicemanager {

// A watch channel belongs to one client connection, which opens it and places and cancels its
// watches; the daemon writes a name event there for each change of a watched name, without
// ever waiting, and reads nothing. Events that the watcher does not read wait in a queue charged to
// its user; one that would pass the channel's or the user's bound ends the channel instead, and
// its watches with it: the daemon never blocks on a watcher, nor grows for one. The channel also
// ends with its client connection, and when the client closes it or writes to it.
class NameWatches {
  public:
    // Whether the watcher of a channel may learn of a change: the policy's answer for its user.
    using MayKnow = std::function<bool(const transport::PeerCredentials& watcher)>;

    // What the channels hold is charged to their users in `accounts`.
    NameWatches(transport::EventLoop& loop, UserAccounts& accounts);
    ~NameWatches();
    NameWatches(const NameWatches&) = delete;
    NameWatches& operator=(const NameWatches&) = delete;

    // Opens the watch channel of client connection `connection`, whose peer is `peer`: the
    // client's end goes to `clientEnd`. kInvalidOperation when the connection has one open,
    // kLimitExceeded past the user's channels.
    status_t open(ConnectionId connection, const transport::PeerCredentials& peer,
                  UniqueFd* clientEnd);
    // Watches `name` on the connection's channel under `tag`. kInvalidOperation when the
    // connection has no channel, kBadValue for a tag that one of its watches has, kLimitExceeded
    // past the channel's or the user's watches.
    status_t add(ConnectionId connection, const String16& name, uint32_t tag);
    // Ends the connection's watch `tag`: kNameNotFound when there is none.
    status_t cancel(ConnectionId connection, uint32_t tag);
    // The client connection has ended: its channel ends with it.
    void onConnectionClosed(ConnectionId connection) { end(connection, nullptr); }

    // Tells each watcher of `name` for whom `mayKnow` holds of `change`.
    void notify(const String16& name, protocol::NameChange change, const MayKnow& mayKnow);

    // What a test looks at: the channels open, and the bytes waiting for one (0 for none).
    size_t channels() const { return channels_.size(); }
    size_t queuedBytes(ConnectionId connection) const;

  private:
    struct Channel;
    struct Watcher {
        ConnectionId connection = 0;
        uint32_t tag = 0;
        friend auto operator<=>(const Watcher&, const Watcher&) = default;
    };
    // The watchers of each watched name; the name is kept once, whatever its watchers.
    using Watchers = std::map<String16, std::set<Watcher>>;

    // Queues one event for the channel and sends what its socket takes; false when the channel
    // has ended (it had no room, or its socket is broken).
    bool push(Channel& channel, uint32_t tag, protocol::NameChange change);
    // The reason to log for a push channel's end.
    static const char* endReason(const char* reason);
    void forget(Channel& channel, uint32_t tag);
    // Ends the connection's channel and its watches; `reason` is logged, unless none (the client
    // ended it).
    void end(ConnectionId connection, const char* reason);

    transport::EventLoop& loop_;
    UserAccounts& accounts_;
    std::unordered_map<ConnectionId, std::unique_ptr<Channel>> channels_;
    Watchers watchers_;
};

}  // namespace velorin::servicemanager
