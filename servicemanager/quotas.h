// Quotas of the service manager. Whatever passes one is refused or disconnected; the daemon goes
// on serving everyone else. Frame sizes are the transport's (transport/frame.h).
#pragma once

#include <chrono>
#include <cstddef>

#include "transport/frame.h"

namespace velorin::servicemanager {

// Client connections one user may hold open at once, root counted too. A process of the runtime
// needs one, which its lookups and registrations share; 256 leaves room for a busy host's
// clients of one user while keeping any one user far from the daemon's descriptor limit.
inline constexpr size_t kMaxConnectionsPerUser = 256;

// Registration channels one user's registrations may bring, each a descriptor of the daemon. The
// runtime brings one for all of a process's names, over the process's one connection: one per
// connection a user may hold.
inline constexpr size_t kMaxChannelsPerUser = kMaxConnectionsPerUser;

// Live registrations made over one client connection. A large service host registers a few
// thousand names; 16384 is above what the tests and samples use (10,000 from one process) with
// room to spare.
inline constexpr size_t kMaxNamesPerConnection = 16384;

// Live registrations of one user, over all of that user's connections, so that a user who
// reconnects cannot keep adding names until the registry is full for everyone.
inline constexpr size_t kMaxRegistrationsPerUser = 32768;

// Live registrations in all. Each holds at most one descriptor in the daemon (its channel, unless
// it shares one), so this bounds the descriptors registrations can take, well below the usual
// hard RLIMIT_NOFILE.
inline constexpr size_t kMaxRegistrations = 65536;

// Largest request frame, header included. A request holds a token, a name and an object item:
// under 2 KiB. The transport's own limit is far larger, for services' traffic; this one keeps a
// client's unfinished request from holding megabytes of the daemon's memory.
inline constexpr size_t kMaxRequestBytes = 64u << 10;

// Descriptors one client connection may have waiting for the frame they came with: what one frame
// may carry (a frame's descriptors come with its first byte). More is a broken client, which is
// disconnected, so that a user parks at most this many per connection (kMaxConnectionsPerUser of
// them) where the transport would allow two frames' worth.
inline constexpr size_t kMaxParkedDescriptorsPerConnection = transport::kMaxDescriptorsPerFrame;

// Descriptors the daemon holds for one user's connections: those that came ahead of their frames
// and those of replies the user has yet to read. A request carries one at most (a registration's
// channel), a reply at most a frame's worth (a batched lookup); four frames' worth is more than a
// user's busiest moment needs, where its connections could otherwise park 64 each.
inline constexpr size_t kMaxConnectionDescriptorsPerUser = 4 * transport::kMaxDescriptorsPerFrame;

// Reply bytes waiting for a client that does not read them. The daemon stops reading a client's
// requests while one of its replies waits, so this bounds a single reply: room for the largest
// frame, so that any reply fits and a stuck client costs a bounded amount.
inline constexpr size_t kMaxQueuedBytesPerConnection = 16u << 20;
static_assert(kMaxQueuedBytesPerConnection >=
              sizeof(transport::FrameHeader) + transport::kMaxPayloadBytes);

// Frames waiting in the daemon for a service that has not read them yet: the connections offered
// to it, each charged to the user whose request queued it,
// never to the service's user, so that one user's requests cannot fill what another's need.
// A channel's queue is the sum of its callers' shares; this bounds it in bytes all the same.
inline constexpr size_t kMaxQueuedBytesPerChannel = 16u << 20;
// Connection offers that one user's requests have waiting, each holding the service's end of a new
// connection: sixteen services that do not read, with 64 each. A client asks for one connection
// per process it calls, so this is far beyond what one needs.
inline constexpr size_t kMaxOffersCausedPerUser = 1024;

// How long a lookup's ticket stays good for its claim (`--ticket-life`): a caller claims it with
// its first call on the reference, as a rule at once. The serving process remembers the tickets
// claimed until they expire, so that none is claimed twice (runtime/ticket_window.h).
inline constexpr std::chrono::milliseconds kTicketLife{300'000};

// The send buffer of a registration channel. Offers that a service has not read wait in its
// socket, in kernel memory charged to the daemon; this keeps that to a few dozen offers a channel
// (the kernel doubles it), and the rest wait in the daemon's queue, where they are counted.
inline constexpr int kChannelSendBufferBytes = 16 << 10;

// Name watches. A client connection may open one watch channel, a descriptor of the daemon charged
// to its user; the daemon pushes the events of the connection's watches there and reads nothing.
inline constexpr size_t kMaxWatchChannelsPerUser = kMaxConnectionsPerUser;
// Watches of one client connection. A client watches the few names it depends on; a monitor of a
// host's services, some hundreds; beyond that it takes more connections.
inline constexpr size_t kMaxWatchesPerConnection = 1024;
// Watches of one user, over all of its connections: four connections' worth. Each costs the
// daemon a small record, and its name once for all its watchers.
inline constexpr size_t kMaxWatchesPerUser = 4 * kMaxWatchesPerConnection;
// Event bytes waiting in the daemon for one watch channel that is not read, beyond its socket
// buffer: over a thousand events (a frame's header and one word each). A watcher this far behind
// loses its channel, and with it its watches (its runtime tells each observer so), rather than
// make the daemon keep more or wait.
inline constexpr size_t kMaxQueuedEventBytesPerWatcher = 64u << 10;
// The same for all of one user's watch channels: four of them full. Past it the channel whose event
// does not fit is the one that goes.
inline constexpr size_t kMaxQueuedEventBytesPerUser = 4 * kMaxQueuedEventBytesPerWatcher;
// The send buffer of a watch channel: events that the watcher has not read wait in its socket, in
// kernel memory charged to the daemon, up to this (the kernel doubles it); the rest in the daemon's
// queue, where they are counted.
inline constexpr int kWatchChannelSendBufferBytes = 16 << 10;

// Bytes of requests and replies buffered for one user's connections: 64 requests of the largest
// size, or a dozen pages of a listing that its clients do not read.
inline constexpr size_t kMaxBufferedBytesPerUser = 64 * kMaxRequestBytes;

// Lookups of one user waiting for a declared service to start, over all its connections: each
// holds its request's reply until the name is registered or the start fails (a connection waits
// for one reply at a time). A host's clients of one user, all starting at once, need a few
// dozen; 256 is one per connection the user may hold.
inline constexpr size_t kMaxWaitingLookupsPerUser = kMaxConnectionsPerUser;

// The daemon's own descriptors (its listener, event loop, signals, log and spare), with room.
inline constexpr size_t kDaemonOwnDescriptors = 32;

// Descriptors of the daemon that only root's requests may take: while the other users together
// hold all the rest, root's connections and lookups go on, each needing two or three.
inline constexpr size_t kRootReserveDescriptors = 256;

// Connections the kernel may hold before the daemon accepts them.
inline constexpr int kListenBacklog = 512;

}  // namespace velorin::servicemanager
