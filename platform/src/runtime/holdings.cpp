/*
 * Builds the per-user limits of the process's accounts, one rule for each kind of holding.
 */
#include "runtime/holdings.h"

namespace velorin::runtime {

Ledger::Rules processAccountRules(size_t connectionsPerUser, size_t handlesPerUser) {
    Ledger::Rules rules;
    // The enumerator's value is the index: kHandles, the second, fills kinds[1].
    const auto set = [&](Holding what, const char* name, size_t perUser) {
        rules.kinds[static_cast<size_t>(what)] = {name, perUser, false, true};
    };
    set(Holding::kConnections, "connections", connectionsPerUser);
    set(Holding::kHandles, "objects held", handlesPerUser);
    set(Holding::kHandledCalls, "calls in handlers", SIZE_MAX);
    return rules;
}

}  // namespace velorin::runtime
