// What a process holds on each user's behalf, counted against that user, and the charges that pay
// for it: one mechanism for the service manager and for every process that serves objects.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

namespace velorin::base {

template <typename Kind>
class Charge;

// Counts per uid and kind (`Kind` an enum whose last enumerator is kCount), each kind under a rule:
// the most one user may hold, whether root is held to it, and whether each unit is one of the
// process's descriptors, which the users other than root share within a budget (so that root
// keeps a share no other user can take). Not thread-safe: the accounts and their charges belong
// to one thread (the daemon's loop, a service's loop).
template <typename Kind>
class UserAccounts {
  public:
    static constexpr size_t kKinds = static_cast<size_t>(Kind::kCount);
    struct Rule {
        const char* name = "";    // how the log and the statistics call it
        size_t perUser = 0;       // the most one user may hold
        bool descriptor = false;  // one of the process's descriptors each, in the others' share
        bool boundsRoot = false;  // root is held to it too; else root is bounded elsewhere alone
    };
    struct Rules {
        std::array<Rule, kKinds> kinds;
        // Descriptors that the users other than root may hold together.
        size_t othersDescriptorBudget = 0;
    };

    explicit UserAccounts(const Rules& rules) : rules_(rules) {}

    // True when `uid` may take `amount` more of `what`: within its own limit and, unless it is
    // root, within what the other users may take of the process's descriptors.
    bool mayTake(uid_t uid, Kind what, size_t amount = 1) const {
        const Rule& limit = rule(what);
        if (uid == kRoot && !limit.boundsRoot) {
            return true;
        }
        const size_t now = held(uid, what);
        if (amount > limit.perUser || now > limit.perUser - amount) {
            refused_ = what;
            return false;
        }
        if (uid == kRoot || !limit.descriptor) {
            return true;
        }
        const size_t budget = rules_.othersDescriptorBudget;
        if (othersDescriptors_ <= budget && amount <= budget - othersDescriptors_) {
            return true;
        }
        refused_.reset();  // the others' share of the descriptors, not this user's limit
        return false;
    }
    void take(uid_t uid, Kind what, size_t amount = 1) {
        accounts_[uid][index(what)] += amount;
        if (uid != kRoot && rule(what).descriptor) {
            othersDescriptors_ += amount;
        }
    }
    void give(uid_t uid, Kind what, size_t amount = 1) {
        const auto found = accounts_.find(uid);
        if (found == accounts_.end()) {
            return;
        }
        size_t& now = found->second[index(what)];
        amount = std::min(amount, now);
        now -= amount;
        if (uid != kRoot && rule(what).descriptor) {
            othersDescriptors_ -= amount;
        }
        if (found->second == Account{}) {
            accounts_.erase(found);  // a user who holds nothing costs nothing
        }
    }
    // Takes what `uid` holds of `what` from `*charged` to `now`, giving back or taking the
    // difference. False, and nothing changes, when taking it passes a limit.
    bool recharge(uid_t uid, Kind what, size_t* charged, size_t now) {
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

    size_t held(uid_t uid, Kind what) const {
        const auto found = accounts_.find(uid);
        return found == accounts_.end() ? 0 : found->second[index(what)];
    }
    const Rule& rule(Kind what) const { return rules_.kinds[index(what)]; }
    // For a limit set at run time (a service's connections per user).
    void setLimit(Kind what, size_t perUser) { rules_.kinds[index(what)].perUser = perUser; }
    // Descriptors held for users other than root, and the most they may hold together.
    size_t othersDescriptors() const { return othersDescriptors_; }
    size_t othersDescriptorBudget() const { return rules_.othersDescriptorBudget; }
    // The kind that mayTake refused last, for the log line of the refusal: taken once.
    std::optional<Kind> takeRefusal() const { return std::exchange(refused_, std::nullopt); }
    // Calls `visit` with each user that holds something, in no order.
    void forEachUser(const std::function<void(uid_t uid)>& visit) const {
        for (const auto& entry : accounts_) {
            visit(entry.first);
        }
    }

  private:
    static constexpr uid_t kRoot = 0;
    using Account = std::array<size_t, kKinds>;
    static constexpr size_t index(Kind what) { return static_cast<size_t>(what); }

    Rules rules_;
    std::unordered_map<uid_t, Account> accounts_;
    size_t othersDescriptors_ = 0;
    mutable std::optional<Kind> refused_;
};

// What one thing holds of a user's account: taken when it is made, given back when it goes (or
// is moved from), so that no path forgets to give it back. It lives in what it pays for (a
// connection, a table's entry, a queued frame, a call in a handler).
template <typename Kind>
class Charge {
  public:
    Charge() = default;
    // Takes `amount` of `what` for `uid`; false, and `*charge` left empty, past a limit.
    static bool take(UserAccounts<Kind>& accounts, uid_t uid, Kind what, size_t amount,
                     Charge* charge) {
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
    ~Charge() { release(); }
    Charge(Charge&& other) noexcept { *this = std::move(other); }
    Charge& operator=(Charge&& other) noexcept {
        if (this != &other) {
            release();
            accounts_ = std::exchange(other.accounts_, nullptr);
            uid_ = other.uid_;
            what_ = other.what_;
            amount_ = std::exchange(other.amount_, 0);
        }
        return *this;
    }
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    // Gives it back now.
    void release() {
        if (accounts_ != nullptr) {
            accounts_->give(uid_, what_, amount_);
        }
        accounts_ = nullptr;
        amount_ = 0;
    }
    // Holds `now` instead: false, and nothing changes, when more passes a limit.
    bool resize(size_t now) {
        return accounts_ != nullptr && accounts_->recharge(uid_, what_, &amount_, now);
    }
    bool held() const { return accounts_ != nullptr && amount_ > 0; }
    uid_t uid() const { return uid_; }
    size_t amount() const { return amount_; }

  private:
    UserAccounts<Kind>* accounts_ = nullptr;
    uid_t uid_ = 0;
    Kind what_{};
    size_t amount_ = 0;
};

}  // namespace velorin::base
