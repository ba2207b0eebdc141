#include "account_rules.h"

#include "quotas.h"

namespace velorin::servicemanager {

UserAccounts::Rules daemonAccountRules(size_t descriptorLimit) {
    using Rule = UserAccounts::Rule;
    UserAccounts::Rules rules;
    const auto set = [&rules](Holding what, Rule rule) {
        rules.kinds[static_cast<size_t>(what)] = rule;
    };
    // Root's requests are bounded by the daemon's own limits alone, beside its connections and
    // names, which bound root as any user.
    set(Holding::kConnections, {"connections", kMaxConnectionsPerUser, true, true});
    set(Holding::kChannels, {"registration channels", kMaxChannelsPerUser, true, false});
    set(Holding::kConnectionDescriptors,
        {"connection descriptors", kMaxConnectionDescriptorsPerUser, true, false});
    // Each queued offer's descriptor is counted for the user whose request caused it.
    set(Holding::kOffersCaused, {"offers caused", kMaxOffersCausedPerUser, true, false});
    set(Holding::kBufferedBytes, {"buffered bytes", kMaxBufferedBytesPerUser, false, false});
    set(Holding::kWatchChannels, {"watch channels", kMaxWatchChannelsPerUser, true, false});
    set(Holding::kWatches, {"watches", kMaxWatchesPerUser, false, false});
    set(Holding::kQueuedEventBytes,
        {"queued event bytes", kMaxQueuedEventBytesPerUser, false, false});
    set(Holding::kRegistrations, {"registrations", kMaxRegistrationsPerUser, false, true});
    set(Holding::kWaitingLookups,
        {"lookups waiting for a start", kMaxWaitingLookupsPerUser, false, false});
    rules.othersDescriptorBudget =
        descriptorLimit > kDaemonOwnDescriptors + kRootReserveDescriptors
            ? descriptorLimit - kDaemonOwnDescriptors - kRootReserveDescriptors
            : 0;
    return rules;
}

}  // namespace velorin::servicemanager
