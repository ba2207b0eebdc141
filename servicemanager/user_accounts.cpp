/*
 * Counts what each user holds, by kind, and beside that the descriptors of all users but root in
 * one sum. Taking does not check limits, so a caller asks first and takes after; recharging does
 * both for an amount that varies. Giving back lowers the account and the shared sum by the same
 * amount, which keeps them in step.
 */
#include "user_accounts.h"

#include <algorithm>

#include "quotas.h"

namespace velorin::servicemanager {

namespace {

constexpr uid_t kRootUid = 0;

// The enumerator's value is the slot in an account, whose length follows from the last enumerator;
// a new kind must go before that one or the length must change.
size_t index(Holding what) {
    return static_cast<size_t>(what);
}

// The limit of one user for `what`.
size_t userLimit(Holding what) {
    switch (what) {
        case Holding::kConnections:
            return kMaxConnectionsPerUser;
        case Holding::kChannels:
            return kMaxChannelsPerUser;
        case Holding::kConnectionDescriptors:
            return kMaxConnectionDescriptorsPerUser;
        case Holding::kOffersCaused:
            return kMaxOffersCausedPerUser;
        case Holding::kGrantsCaused:
            return kMaxGrantsCausedPerUser;
        case Holding::kBufferedBytes:
            return kMaxBufferedBytesPerUser;
        case Holding::kWatchChannels:
            return kMaxWatchChannelsPerUser;
        case Holding::kWatches:
            return kMaxWatchesPerUser;
        case Holding::kQueuedEventBytes:
            return kMaxQueuedEventBytesPerUser;
    }
    // Reached only by a value outside the enumeration; a limit of 0 then refuses any amount above
    // zero.
    return 0;
}

// True for the kinds that are descriptors of the daemon. Each queued offer's descriptor is
// counted for the user whose request caused it.
bool isDescriptor(Holding what) {
    switch (what) {
        case Holding::kConnections:
        case Holding::kChannels:
        case Holding::kConnectionDescriptors:
        case Holding::kOffersCaused:
        case Holding::kWatchChannels:
            return true;
        case Holding::kGrantsCaused:
        case Holding::kBufferedBytes:
        case Holding::kWatches:
        case Holding::kQueuedEventBytes:
            return false;
    }
    return false;
}

}  // namespace

// The comparison comes first because the sizes are unsigned: a small limit would otherwise wrap to
// a huge budget instead of 0.
UserAccounts::UserAccounts(size_t descriptorLimit)
    : othersBudget_(descriptorLimit > kDaemonOwnDescriptors + kRootReserveDescriptors
                        ? descriptorLimit - kDaemonOwnDescriptors - kRootReserveDescriptors
                        : 0) {}

size_t UserAccounts::held(uid_t uid, Holding what) const {
    const auto found = accounts_.find(uid);
    return found == accounts_.end() ? 0 : found->second[index(what)];
}

bool UserAccounts::mayTake(uid_t uid, Holding what, size_t amount) const {
    // Root's requests are bounded by the daemon's own limits alone, beside its connections.
    if (uid == kRootUid && what != Holding::kConnections) {
        return true;
    }
    const size_t held = this->held(uid, what);
    // Subtracting from the limit avoids a sum that could overflow. With a limit of 10 and 8 held,
    // 2 more pass (8 > 8 is false) and 3 do not (8 > 7).
    if (amount > userLimit(what) || held > userLimit(what) - amount) {
        return false;
    }
    if (uid == kRootUid || !isDescriptor(what)) {
        return true;
    }
    // The sum is compared with the budget first, since taking is unchecked and could have passed
    // it; the subtraction would then wrap.
    return othersDescriptors_ <= othersBudget_ && amount <= othersBudget_ - othersDescriptors_;
}

void UserAccounts::take(uid_t uid, Holding what, size_t amount) {
    // A user seen for the first time gets an account of zeros here.
    accounts_[uid][index(what)] += amount;
    if (uid != kRootUid && isDescriptor(what)) {
        othersDescriptors_ += amount;
    }
}

void UserAccounts::give(uid_t uid, Holding what, size_t amount) {
    const auto found = accounts_.find(uid);
    if (found == accounts_.end()) {
        return;
    }
    size_t& held = found->second[index(what)];
    // Cut to what is held, so neither count wraps: giving back 5 of 2 lowers both the account and
    // the shared sum by 2.
    amount = std::min(amount, held);
    held -= amount;
    if (uid != kRootUid && isDescriptor(what)) {
        othersDescriptors_ -= amount;
    }
    if (found->second == Account{}) {
        accounts_.erase(found);  // a user who holds nothing costs nothing
    }
}

// Only the difference is checked and moved: from 100 to 160 takes 60, from 160 to 40 gives back
// 120. On refusal `*charged` stays, so it still matches the account.
bool UserAccounts::recharge(uid_t uid, Holding what, size_t* charged, size_t now) {
    if (now > *charged) {
        if (!mayTake(uid, what, now - *charged)) {
            return false;
        }
        take(uid, what, now - *charged);
    } else {
        give(uid, what, *charged - now);
    }
    *charged = now;
    return true;
}

}  // namespace velorin::servicemanager
