// What the daemon holds on each user's behalf, counted against that user: no user can take what
// the daemon needs to serve the others, and root keeps a share of the daemon's descriptors that no
// other user can take. Self-contained: the limits come in as rules (account_rules.h has the
// daemon's), so that the runtime can share the mechanism.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

namespace velorin::servicemanager {

// The kinds of things held for a user, each with its rule.
enum class Holding {
    kConnections,  // client connections
    kChannels,     // registration channels its registrations brought
    // Descriptors that came on its connections ahead of their frames, and those of its replies
    // waiting for it to read them.
    kConnectionDescriptors,
    kOffersCaused,      // connection offers its requests queued, not yet taken by their services
    kGrantsCaused,      // grants its lookups queued, not yet taken by their services
    kBufferedBytes,     // bytes of its requests and replies that its connections buffer
    kWatchChannels,     // watch channels open for its connections
    kWatches,           // names its connections watch
    kQueuedEventBytes,  // bytes of events waiting for its watch channels
    kRegistrations,     // names it holds
    kWaitingLookups,    // its lookups waiting for a declared service to start
};
inline constexpr size_t kHoldingKinds = static_cast<size_t>(Holding::kWaitingLookups) + 1;

class UserAccounts {
  public:
    struct Rule {
        const char* name = "";    // how the log and the statistics call it
        size_t perUser = 0;       // the most one user may hold
        bool descriptor = false;  // one of the daemon's descriptors each, in the others' share
        bool boundsRoot = false;  // root is held to it too; else root is bounded elsewhere alone
    };
    struct Rules {
        std::array<Rule, kHoldingKinds> kinds;
        // Descriptors that the users other than root may hold together.
        size_t othersDescriptorBudget = 0;
    };

    explicit UserAccounts(const Rules& rules) : rules_(rules) {}

    // True when `uid` may take `amount` more of `what`: within its own limit and, unless it is
    // root, within what the other users may take of the daemon's descriptors.
    bool mayTake(uid_t uid, Holding what, size_t amount = 1) const;
    void take(uid_t uid, Holding what, size_t amount = 1);
    void give(uid_t uid, Holding what, size_t amount = 1);
    // Takes what `uid` holds of `what` from `*charged` to `now`, giving back or taking the
    // difference. False, and nothing changes, when taking it passes a limit.
    bool recharge(uid_t uid, Holding what, size_t* charged, size_t now);

    size_t held(uid_t uid, Holding what) const;
    const Rule& rule(Holding what) const { return rules_.kinds[static_cast<size_t>(what)]; }
    // Descriptors held for users other than root, and the most they may hold together.
    size_t othersDescriptors() const { return othersDescriptors_; }
    size_t othersDescriptorBudget() const { return rules_.othersDescriptorBudget; }
    // The holding that mayTake refused last, for the log line of the refusal: taken once.
    std::optional<Holding> takeRefusal() const { return std::exchange(refused_, std::nullopt); }
    // Calls `visit` with each user that holds something, in no order.
    void forEachUser(const std::function<void(uid_t uid)>& visit) const;

  private:
    using Account = std::array<size_t, kHoldingKinds>;

    Rules rules_;
    std::unordered_map<uid_t, Account> accounts_;
    size_t othersDescriptors_ = 0;
    mutable std::optional<Holding> refused_;
};

// What one thing holds of a user's account: taken when it is made, given back when it goes (or
// is moved from), so that no path forgets to give it back.
class Charge {
  public:
    Charge() = default;
    // Takes `amount` of `what` for `uid`; false, and `*charge` left empty, past a limit.
    static bool take(UserAccounts& accounts, uid_t uid, Holding what, size_t amount,
                     Charge* charge);
    ~Charge() { release(); }
    Charge(Charge&& other) noexcept { *this = std::move(other); }
    Charge& operator=(Charge&& other) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    // Gives it back now.
    void release();
    // Holds `now` instead: false, and nothing changes, when more passes a limit.
    bool resize(size_t now);
    uid_t uid() const { return uid_; }
    size_t amount() const { return amount_; }

  private:
    UserAccounts* accounts_ = nullptr;
    uid_t uid_ = 0;
    Holding what_ = Holding::kConnections;
    size_t amount_ = 0;
};

}  // namespace velorin::servicemanager
