// Quotas of the service manager. Whatever passes one is refused or disconnected; the daemon goes
// on serving everyone else. Frame sizes are the transport's (transport/frame.h).
#pragma once

#include <cstddef>

#include "transport/frame.h"

namespace velorin::servicemanager {

// Client connections one user may hold open at once, root counted too. A process of the runtime
// needs one, which its lookups and registrations share; 256 leaves room for a busy host's
// clients of one user while keeping any one user far from the daemon's descriptor limit.
inline constexpr size_t kMaxConnectionsPerUser = 256;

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

// Reply bytes waiting for a client that does not read them. The daemon stops reading a client's
// requests while one of its replies waits, so this bounds a single reply: room for the largest
// frame, so that any reply fits and a stuck client costs a bounded amount.
inline constexpr size_t kMaxQueuedBytesPerConnection = 16u << 20;
static_assert(kMaxQueuedBytesPerConnection >=
              sizeof(transport::FrameHeader) + transport::kMaxPayloadBytes);

// Connection offers waiting for a service beyond what its socket buffer holds. Each holds a
// descriptor; a service this far behind is not serving, and further lookups of it are refused.
inline constexpr size_t kMaxQueuedOffersPerChannel = 64;
inline constexpr size_t kOfferFrameBytes =
    sizeof(transport::FrameHeader) + transport::kConnectionOfferBytes;
inline constexpr size_t kMaxQueuedOfferBytesPerChannel =
    kMaxQueuedOffersPerChannel * kOfferFrameBytes;

// Connections the kernel may hold before the daemon accepts them.
inline constexpr int kListenBacklog = 512;

}  // namespace velorin::servicemanager
