// What the daemon holds on each user's behalf, counted against that user: no user can take what
// the daemon needs to serve the others, and root keeps a share of the daemon's descriptors that no
// other user can take.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <unordered_map>

namespace velorin::servicemanager {

// The kinds of things held for a user. Each has its limit per user in quotas.h.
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
};

class UserAccounts {
  public:
    // `descriptorLimit`: the most descriptors the daemon may have open (its RLIMIT_NOFILE).
    explicit UserAccounts(size_t descriptorLimit);

    // True when `uid` may take `amount` more of `what`: within its own limit and, unless it is
    // root, within what the other users may take of the daemon's descriptors.
    bool mayTake(uid_t uid, Holding what, size_t amount = 1) const;
    void take(uid_t uid, Holding what, size_t amount = 1);
    void give(uid_t uid, Holding what, size_t amount = 1);
    // Takes what `uid` holds of `what` from `*charged` to `now`, giving back or taking the
    // difference. False, and nothing changes, when taking it passes a limit.
    bool recharge(uid_t uid, Holding what, size_t* charged, size_t now);

    size_t held(uid_t uid, Holding what) const;
    // Descriptors held for users other than root, and the most they may hold together.
    size_t othersDescriptors() const { return othersDescriptors_; }
    size_t othersDescriptorBudget() const { return othersBudget_; }

  private:
    static constexpr size_t kKinds = static_cast<size_t>(Holding::kQueuedEventBytes) + 1;
    using Account = std::array<size_t, kKinds>;

    std::unordered_map<uid_t, Account> accounts_;
    size_t othersBudget_ = 0;
    size_t othersDescriptors_ = 0;
};

}  // namespace velorin::servicemanager
