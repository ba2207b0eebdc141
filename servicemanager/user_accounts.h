// What the daemon holds on each user's behalf, counted against that user: no user can take what
// the daemon needs to serve the others, and root keeps a share of the daemon's descriptors that no
// other user can take. The mechanism is the one the runtime uses too (base/user_accounts.h); the
// daemon's limits come in as rules (account_rules.h).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/user_accounts.h"

namespace velorin::servicemanager {

// The kinds of things held for a user, each with its rule.
enum class Holding {
    kConnections,  // client connections
    kChannels,     // registration channels its registrations brought
    // Descriptors that came on its connections ahead of their frames, and those of its replies
    // waiting for it to read them.
    kConnectionDescriptors,
    kOffersCaused,      // connection offers its requests queued, not yet taken by their services
    kBufferedBytes,     // bytes of its requests and replies that its connections buffer
    kWatchChannels,     // watch channels open for its connections
    kWatches,           // names its connections watch
    kQueuedEventBytes,  // bytes of events waiting for its watch channels
    kRegistrations,     // names it holds
    kWaitingLookups,    // its lookups waiting for a declared service to start
    kCount,
};
inline constexpr size_t kHoldingKinds = static_cast<size_t>(Holding::kCount);

using UserAccounts = base::UserAccounts<Holding>;
using Charge = base::Charge<Holding>;

}  // namespace velorin::servicemanager
