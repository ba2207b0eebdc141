// The registration channels: the daemon's ends of the sockets on which it offers services their
// new connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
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

// A registration channel is a socket to a service's process, on which the daemon sends a
// kConnectionOffer per caller that asks to connect to the process, and which it watches for the
// process's end. Each channel has a key of its own, which the process learns in the reply to the
// registration that brought it: a lookup's ticket is made with it (protocol/ticket.h), and the
// process checks the ticket itself, so nothing goes to the process for a lookup. Every
// registration over one client connection may share the channel that the first of them brought, so
// a process with many names has one channel, and the offers of one request to it go out in one
// write. The daemon never reads from a channel nor waits on one: offers queue, up to a limit. The
// registry says which registrations a channel serves; a channel that ends takes them out of it.
class RegistrationChannels {
  public:
    // The channels, and the offers queued on them, are charged to their users in `accounts`.
    RegistrationChannels(transport::EventLoop& loop, Registry& registry, UserAccounts& accounts);
    ~RegistrationChannels();
    RegistrationChannels(const RegistrationChannels&) = delete;
    RegistrationChannels& operator=(const RegistrationChannels&) = delete;

    // Watches a channel that a registration of `owner` brings. kBadValue unless it is an AF_UNIX
    // stream socket, the only kind that carries offers; one that is not connected shows a hang-up
    // at once and ends like a closed one. kLimitExceeded past the user's channels.
    status_t open(const Registrant& owner, protocol::ProcessKey process, UniqueFd socket,
                  ChannelId* channel);
    // The channel that registrations over `connection` join: the last one brought over it whose
    // registration stands. kInvalidOperation when there is none.
    status_t joinable(ConnectionId connection, ChannelId* channel) const;
    // Registrations over `connection` join `channel` from now on. The connection's earlier
    // channel keeps its registrations, but takes no new ones.
    void makeJoinable(ConnectionId connection, ChannelId channel);
    // The client connection has ended: later registrations cannot join its channel.
    void onConnectionClosed(ConnectionId connection);

    // The ticket of `caller`'s lookup of registration `tag` of `channel`, good for ticketLife();
    // kDeadObject when the channel has ended (its registrations are gone then). It costs a hash,
    // and nothing that anyone holds.
    status_t ticket(ChannelId channel, uint32_t tag, uid_t caller, protocol::Ticket* ticket);
    // The key of `channel`'s tickets, for the reply to its registrations; null once it ended.
    const protocol::ChannelKey* keyOf(ChannelId channel) const;
    // The daemon's monotonic clock, on which tickets expire, in milliseconds.
    static uint64_t clockMs();
    std::chrono::milliseconds ticketLife() const { return ticketLife_; }
    void setTicketLife(std::chrono::milliseconds life) { ticketLife_ = life; }
    // Queues, for the process `process`, its end of a new connection from `caller`; kNameNotFound
    // when no channel of that process is open, kLimitExceeded when the caller's requests have as
    // many offers waiting as it may (what other users queue never stands in its way). It goes
    // with flushOffers(), after the caller's reply.
    status_t offer(protocol::ProcessKey process, const transport::PeerCredentials& caller,
                   UniqueFd end);
    // The key of the process that `channel` serves (0 for none): what a lookup of its
    // registrations tells.
    protocol::ProcessKey processOf(ChannelId channel) const;
    // Sends the offers queued since the last call.
    void flushOffers();
    // A newer registration has taken `name` from `replaced`: its service hears of it.
    void endReplaced(const String16& name, const Registration& replaced);
    // Drops a channel and every registration it serves.
    void end(ChannelId channel, const char* reason);

  private:
    struct OfferChannel;

    // Sends what the channel takes; a broken channel ends with its registrations.
    void flush(OfferChannel& channel);
    // Queues a frame that `caller`'s request caused on `channel`.
    status_t enqueue(OfferChannel& channel, const transport::FrameHeader& header,
                     std::span<const uint8_t> payload, std::vector<UniqueFd> descriptors,
                     uid_t caller, Holding holding);
    // Closes a channel that serves no registration and that no registration can join.
    void closeIfUnused(ChannelId id);

    transport::EventLoop& loop_;
    Registry& registry_;
    UserAccounts& accounts_;
    std::unordered_map<ChannelId, std::unique_ptr<OfferChannel>> channels_;
    // The channel that each client connection's registrations join.
    std::unordered_map<ConnectionId, ChannelId> joinable_;
    // The channel that connections to each process are offered on: its latest one open.
    std::unordered_map<protocol::ProcessKey, ChannelId> byProcess_;
    std::vector<ChannelId> unflushed_;
    ChannelId nextChannel_ = 1;
    std::chrono::milliseconds ticketLife_ = kTicketLife;
};

}  // namespace velorin::servicemanager
