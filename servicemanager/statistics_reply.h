// The replies of the statistics (statistics.vif), written in that interface's form: records as
// sized items, lists as a count and their items. Root and the daemon's own user see everything;
// another user its own account and what a lookup would show it.
#pragma once

#include <sys/types.h>

#include "name_policy.h"
#include "registry.h"
#include "service_starts.h"
#include "transport/socket.h"
#include "user_accounts.h"
#include "velorin/parcel.h"
#include "velorin/status.h"

namespace velorin::servicemanager {

// The method codes of statistics.vif.
enum class StatisticsMethod : uint32_t { kAccounts = 1, kNames = 2, kDeclared = 3, kDaemon = 4 };

// What the statistics read, and for whom.
struct StatisticsView {
    const UserAccounts& accounts;
    const Registry& registry;
    const ServiceStarts& starts;
    const NamePolicy& policy;
    transport::PeerCredentials viewer;
    bool seesAll = false;
};

// Answers a call of `code` with `data` (after its interface token): kUnknownTransaction for a
// code the interface does not have.
status_t answerStatistics(const StatisticsView& view, uint32_t code, const Parcel& data,
                          Parcel* reply);

}  // namespace velorin::servicemanager
