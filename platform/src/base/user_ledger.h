// What each user holds of a process's resources, kind by kind, paid for by charges that give
// themselves back.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <unordered_map>
#include <utility>

namespace velorin::base {

// Counts per uid and kind (`Kind` an enum whose last enumerator is kCount). A Charge is what one
// holder pays: it lives in what it pays for (a connection, an entry of a table, a call in a
// handler) and gives itself back when that goes, so that no count is given back twice or never.
// Not thread-safe: a ledger and its charges belong to one thread (the service loop's, the
// daemon's).
template <typename Kind>
class UserLedger {
  public:
    class Charge {
      public:
        Charge() = default;
        Charge(Charge&& other) noexcept
            : ledger_(std::exchange(other.ledger_, nullptr)),
              uid_(other.uid_),
              kind_(other.kind_),
              amount_(std::exchange(other.amount_, 0)) {}
        Charge& operator=(Charge&& other) noexcept {
            if (this != &other) {
                release();
                ledger_ = std::exchange(other.ledger_, nullptr);
                uid_ = other.uid_;
                kind_ = other.kind_;
                amount_ = std::exchange(other.amount_, 0);
            }
            return *this;
        }
        Charge(const Charge&) = delete;
        Charge& operator=(const Charge&) = delete;
        ~Charge() { release(); }

        // Whether it holds anything (a refused or exempt charge holds nothing).
        bool held() const { return ledger_ != nullptr && amount_ > 0; }
        void release() {
            if (ledger_ != nullptr) {
                ledger_->give(uid_, kind_, amount_);
                ledger_ = nullptr;
                amount_ = 0;
            }
        }

      private:
        friend class UserLedger;
        Charge(UserLedger* ledger, uid_t uid, Kind kind, size_t amount)
            : ledger_(ledger), uid_(uid), kind_(kind), amount_(amount) {}

        UserLedger* ledger_ = nullptr;
        uid_t uid_ = 0;
        Kind kind_{};
        size_t amount_ = 0;
    };

    size_t held(uid_t uid, Kind kind) const {
        const auto found = accounts_.find(uid);
        return found == accounts_.end() ? 0 : found->second[index(kind)];
    }

    // Charges `amount` of `kind` to `uid` when it stays within `limit`: false, and nothing is
    // charged, past it.
    bool take(uid_t uid, Kind kind, size_t limit, Charge* charge, size_t amount = 1) {
        const size_t now = held(uid, kind);
        if (amount > limit || now > limit - amount) {
            return false;
        }
        accounts_[uid][index(kind)] = now + amount;
        *charge = Charge(this, uid, kind, amount);
        return true;
    }

    // Whether anything at all is held for `uid`.
    bool holdsAnything(uid_t uid) const { return accounts_.count(uid) != 0; }

  private:
    static constexpr size_t kKinds = static_cast<size_t>(Kind::kCount);
    static constexpr size_t index(Kind kind) { return static_cast<size_t>(kind); }

    void give(uid_t uid, Kind kind, size_t amount) {
        const auto found = accounts_.find(uid);
        if (found == accounts_.end()) {
            return;
        }
        size_t& count = found->second[index(kind)];
        count -= std::min(count, amount);
        for (const size_t left : found->second) {
            if (left != 0) {
                return;
            }
        }
        accounts_.erase(found);  // a user who holds nothing takes no room
    }

    std::unordered_map<uid_t, std::array<size_t, kKinds>> accounts_;
};

}  // namespace velorin::base
