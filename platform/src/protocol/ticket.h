// Tickets: a lookup's right to one object, which the object's own process checks.
//
// The service manager gives each registration channel a key of its own, drawn when the channel
// opens and handed to the process in the reply to the registration that brought it. A lookup's
// ticket is a keyed hash (libsodium's crypto_generichash, BLAKE2b with a key) made with the key
// of the channel that serves the name, over the registration's tag, the uid of the caller who
// looked it up, the channel's count of tickets made and the time the ticket expires. The process
// checks a claim itself: the uid is the one that the service manager named when it offered the
// connection, so that a ticket is worth nothing to another user, and nothing travels to the
// process for a lookup. The key never leaves the service manager and the process that holds it:
// a process that leaks it exposes only its own registrations.
//
// The layout of a ticket (kTicketBytes): uint64 serial, uint64 expiry (the service manager's
// monotonic clock, in milliseconds), then the hash's kTicketMacBytes; the two words
// little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/service_manager_protocol.h"

namespace velorin::protocol {

inline constexpr size_t kTicketMacBytes = kTicketBytes - 16;
static_assert(kTicketMacBytes >= 16, "the keyed hash's shortest output");

// What a ticket says besides whom and what it is for.
struct TicketStamp {
    uint64_t serial = 0;     // the channel's count of tickets made, from 1
    uint64_t expiresMs = 0;  // on the service manager's monotonic clock
};

// Starts the cryptographic library and makes one ticket, so that the first lookup or claim
// costs no start of it (its code is in memory by then); false when it cannot start.
bool prepareTickets();
// A fresh key from the system's random source; false when the cryptographic library could not
// start (then there is no key to give).
[[nodiscard]] bool newChannelKey(ChannelKey* key);
// The ticket that `key` makes for the lookup of registration `tag` by `uid`.
Ticket makeTicket(const ChannelKey& key, const TicketStamp& stamp, uint32_t tag, uint32_t uid);
// Whether `ticket` is one that `key` made for `tag` and `uid` (compared in constant time); its
// stamp then lands in `stamp`.
[[nodiscard]] bool checkTicket(const ChannelKey& key, const Ticket& ticket, uint32_t tag,
                               uint32_t uid, TicketStamp* stamp);

}  // namespace velorin::protocol
