// The daemon's rules for what a user may hold, from the quotas.
#pragma once

#include <cstddef>

#include "user_accounts.h"

namespace velorin::servicemanager {

// The rules of quotas.h for a daemon that may have `descriptorLimit` descriptors open (its
// RLIMIT_NOFILE): the others' budget is what its own descriptors and root's reserve leave.
UserAccounts::Rules daemonAccountRules(size_t descriptorLimit);

}  // namespace velorin::servicemanager
