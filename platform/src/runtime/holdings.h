// What the users who call this process hold of it, counted per uid (base/user_ledger.h).
#pragma once

#include "base/user_ledger.h"

namespace velorin::runtime {

enum class Holding {
    kConnections,   // connections offered or opened for them
    kHandles,       // distinct objects they hold by handle
    kHandledCalls,  // their calls in handler threads (or waiting for one)
    kCount,
};

using Ledger = base::UserLedger<Holding>;
using Charge = Ledger::Charge;

}  // namespace velorin::runtime
