// What the users who call this process hold of it, counted per uid with the mechanism the
// service manager uses too (base/user_accounts.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/user_accounts.h"

namespace velorin::runtime {

enum class Holding {
    kConnections,   // connections offered or opened for them
    kHandles,       // distinct objects they hold by handle
    kHandledCalls,  // their calls in handler threads (or waiting for one)
    kCount,
};

using Ledger = base::UserAccounts<Holding>;
using Charge = base::Charge<Holding>;

// The rules of a process's accounts: the connections per user are set at start (and may be
// changed, setMaxConnectionsPerUser), the handles per user are kMaxHandlesPerUser, and the calls
// in handlers are bounded where they are read (kMaxHandledCallsPerUser), never refused. Root and
// the process's own user are not charged at all (they could take its resources by other means).
Ledger::Rules processAccountRules(size_t connectionsPerUser, size_t handlesPerUser);

}  // namespace velorin::runtime
