/*
 * Counts what each user holds of each kind and bounds it twice: by the kind's limit per user and,
 * for descriptors, by one budget that all users but root share. mayTake only checks, while take
 * and give move a user's count and the shared total together. A Charge ties an amount to one
 * account, so that it can be moved, resized and given back as a unit.
 */
#include "user_accounts.h"

#include <algorithm>

namespace velorin::servicemanager {

namespace {

constexpr uid_t kRootUid = 0;

size_t index(Holding what) {
    return static_cast<size_t>(what);
}

}  // namespace

size_t UserAccounts::held(uid_t uid, Holding what) const {
    const auto found = accounts_.find(uid);
    return found == accounts_.end() ? 0 : found->second[index(what)];
}

// On refusal, refused_ names the kind whose limit was hit, or is empty when the shared budget was.
// Success leaves it as it was, so it means something only right after a refusal.
bool UserAccounts::mayTake(uid_t uid, Holding what, size_t amount) const {
    const Rule& limit = rule(what);
    if (uid == kRootUid && !limit.boundsRoot) {
        return true;
    }
    const size_t held = this->held(uid, what);
    // Subtracting from the limit avoids a sum that could overflow, and the first test keeps the
    // subtraction from wrapping. With a limit of 10 and 8 held, 2 passes (8 > 8 is false) and 3 is
    // refused (8 > 7).
    if (amount > limit.perUser || held > limit.perUser - amount) {
        refused_ = what;
        return false;
    }
    if (uid == kRootUid || !limit.descriptor) {
        return true;
    }
    const size_t budget = rules_.othersDescriptorBudget;
    if (othersDescriptors_ <= budget && amount <= budget - othersDescriptors_) {
        return true;
    }
    refused_.reset();  // the others' share of the daemon's descriptors, not this user's limit
    return false;
}

// Checks nothing: the caller must have had a yes from mayTake.
void UserAccounts::take(uid_t uid, Holding what, size_t amount) {
    accounts_[uid][index(what)] += amount;
    if (uid != kRootUid && rule(what).descriptor) {
        othersDescriptors_ += amount;
    }
}

void UserAccounts::give(uid_t uid, Holding what, size_t amount) {
    const auto found = accounts_.find(uid);
    if (found == accounts_.end()) {
        return;
    }
    size_t& held = found->second[index(what)];
    // The trimmed amount comes off both counts, so neither wraps: giving 5 where 3 are held takes
    // 3 from each.
    amount = std::min(amount, held);
    held -= amount;
    if (uid != kRootUid && rule(what).descriptor) {
        othersDescriptors_ -= amount;
    }
    if (found->second == Account{}) {
        accounts_.erase(found);  // a user who holds nothing costs nothing
    }
}

// Only growth can be refused, and a refusal leaves `*charged` as it was. From 4 to 7 asks for 3
// more; from 7 to 4 gives 3 back.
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

void UserAccounts::forEachUser(const std::function<void(uid_t uid)>& visit) const {
    // The visitor must not take or give, which could change the map under this loop.
    for (const auto& [uid, account] : accounts_) {
        visit(uid);
    }
}

bool Charge::take(UserAccounts& accounts, uid_t uid, Holding what, size_t amount, Charge* charge) {
    // Given back before the check, so the old amount does not count against the new one; after a
    // refusal the charge is empty.
    charge->release();
    if (!accounts.mayTake(uid, what, amount)) {
        return false;
    }
    accounts.take(uid, what, amount);
    charge->accounts_ = &accounts;
    charge->uid_ = uid;
    charge->what_ = what;
    charge->amount_ = amount;
    return true;
}

Charge& Charge::operator=(Charge&& other) noexcept {
    if (this != &other) {
        release();
        // The source is emptied, so that the amount is given back once.
        accounts_ = std::exchange(other.accounts_, nullptr);
        uid_ = other.uid_;
        what_ = other.what_;
        amount_ = std::exchange(other.amount_, 0);
    }
    return *this;
}

void Charge::release() {
    if (accounts_ != nullptr) {
        accounts_->give(uid_, what_, amount_);
    }
    accounts_ = nullptr;
    amount_ = 0;
}

bool Charge::resize(size_t now) {
    // An empty charge cannot grow, but one resized to 0 keeps its account and can.
    return accounts_ != nullptr && accounts_->recharge(uid_, what_, &amount_, now);
}

}  // namespace velorin::servicemanager
