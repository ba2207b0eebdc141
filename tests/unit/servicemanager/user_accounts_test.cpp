#include "user_accounts.h"

#include <gtest/gtest.h>

#include "quotas.h"

namespace velorin::servicemanager {
namespace {

constexpr uid_t kRoot = 0;
constexpr uid_t kAlice = 1000;
constexpr uid_t kBob = 1001;

// A daemon whose descriptor limit leaves the other users 300 of their own.
constexpr size_t kOthersShare = 300;
constexpr size_t kLimit = kDaemonOwnDescriptors + kRootReserveDescriptors + kOthersShare;

TEST(UserAccountsTest, EachUserWithinItsLimitsAndOthersWithinTheirShare) {
    UserAccounts accounts(kLimit);
    ASSERT_EQ(accounts.othersDescriptorBudget(), kOthersShare);

    // Each user up to its own limit, and not one more.
    accounts.take(kAlice, Holding::kBufferedBytes, kMaxBufferedBytesPerUser - 1);
    EXPECT_TRUE(accounts.mayTake(kAlice, Holding::kBufferedBytes));
    EXPECT_FALSE(accounts.mayTake(kAlice, Holding::kBufferedBytes, 2));
    EXPECT_TRUE(accounts.mayTake(kBob, Holding::kBufferedBytes, kMaxBufferedBytesPerUser));
    EXPECT_FALSE(accounts.mayTake(kBob, Holding::kBufferedBytes, SIZE_MAX)) << "no overflow";

    // The users other than root share what root's reserve leaves; bytes are no descriptors.
    accounts.take(kAlice, Holding::kChannels, kMaxChannelsPerUser);
    accounts.take(kBob, Holding::kConnections, kOthersShare - kMaxChannelsPerUser);
    EXPECT_EQ(accounts.othersDescriptors(), kOthersShare);
    EXPECT_FALSE(accounts.mayTake(kBob, Holding::kConnections)) << "the others' share is taken";
    EXPECT_FALSE(accounts.mayTake(kAlice, Holding::kOffersCaused));
    EXPECT_TRUE(accounts.mayTake(kRoot, Holding::kConnections)) << "root's reserve is root's";
    EXPECT_TRUE(accounts.mayTake(kRoot, Holding::kOffersCaused));

    // What is given back may be taken again; recharging follows what a connection holds.
    accounts.give(kAlice, Holding::kChannels, kMaxChannelsPerUser);
    size_t charged = 0;
    EXPECT_TRUE(accounts.recharge(kBob, Holding::kConnectionDescriptors, &charged, 10));
    EXPECT_EQ(charged, 10u);
    EXPECT_FALSE(accounts.recharge(kBob, Holding::kConnectionDescriptors, &charged,
                                   kMaxConnectionDescriptorsPerUser + 1));
    EXPECT_EQ(charged, 10u) << "a refused charge changes nothing";
    EXPECT_TRUE(accounts.recharge(kBob, Holding::kConnectionDescriptors, &charged, 0));
    accounts.give(kBob, Holding::kConnections, kOthersShare - kMaxChannelsPerUser);
    accounts.give(kAlice, Holding::kBufferedBytes, kMaxBufferedBytesPerUser - 1);
    EXPECT_EQ(accounts.othersDescriptors(), 0u);
    EXPECT_EQ(accounts.held(kAlice, Holding::kBufferedBytes), 0u);
}

// Which holdings are descriptors of the daemon, and so count against the share of the users other
// than root. An offer waiting for a service holds one descriptor, counted once: against the user
// whose lookup caused it. Queued for the service's user, it is counted apart, as an offer.
struct Kind {
    const char* what;
    Holding holding;
    bool descriptor;
};
constexpr Kind kKinds[] = {
    {"connections", Holding::kConnections, true},
    {"channels", Holding::kChannels, true},
    {"connection descriptors", Holding::kConnectionDescriptors, true},
    {"offers caused", Holding::kOffersCaused, true},
    {"offers queued for its channels", Holding::kQueuedOffers, false},
    {"buffered bytes", Holding::kBufferedBytes, false},
};

TEST(UserAccountsTest, EachHoldingIsCountedApartAndOnlyDescriptorsAgainstTheSharedBudget) {
    for (const Kind& kind : kKinds) {
        UserAccounts accounts(kLimit);
        accounts.take(kAlice, kind.holding, 3);
        EXPECT_EQ(accounts.othersDescriptors(), kind.descriptor ? 3u : 0u) << kind.what;
        for (const Kind& other : kKinds) {
            EXPECT_EQ(accounts.held(kAlice, other.holding), other.holding == kind.holding ? 3u : 0u)
                << kind.what << " counted as " << other.what;
        }
        accounts.give(kAlice, kind.holding, 3);
        EXPECT_EQ(accounts.othersDescriptors(), 0u) << kind.what;
    }

    // A service's user with every offer it may have waiting takes nothing of the others' share.
    UserAccounts accounts(kLimit);
    accounts.take(kAlice, Holding::kQueuedOffers, kMaxQueuedOffersPerUser);
    EXPECT_FALSE(accounts.mayTake(kAlice, Holding::kQueuedOffers)) << "its own limit";
    accounts.take(kBob, Holding::kOffersCaused, kOthersShare);
    EXPECT_EQ(accounts.othersDescriptors(), kOthersShare);
}

TEST(UserAccountsTest, TheSharedBudgetOneBelowFullAndFull) {
    UserAccounts accounts(kLimit);
    // Bob takes the others' share but one, in holdings of his own limits.
    accounts.take(kBob, Holding::kChannels, kMaxChannelsPerUser);
    accounts.take(kBob, Holding::kConnections, kOthersShare - kMaxChannelsPerUser - 1);
    ASSERT_EQ(accounts.othersDescriptors(), kOthersShare - 1);
    for (const Kind& kind : kKinds) {
        EXPECT_TRUE(accounts.mayTake(kAlice, kind.holding)) << "one below full: " << kind.what;
        EXPECT_EQ(accounts.mayTake(kAlice, kind.holding, 2), !kind.descriptor)
            << "one below full, two more: " << kind.what;
    }
    accounts.take(kAlice, Holding::kConnections);
    ASSERT_EQ(accounts.othersDescriptors(), kOthersShare);
    for (const Kind& kind : kKinds) {
        EXPECT_EQ(accounts.mayTake(kAlice, kind.holding), !kind.descriptor)
            << "full: " << kind.what;
        EXPECT_EQ(accounts.mayTake(kBob, kind.holding), !kind.descriptor) << "full: " << kind.what;
        EXPECT_TRUE(accounts.mayTake(kRoot, kind.holding)) << "root, full: " << kind.what;
    }
    // What one gives back, another may take.
    accounts.give(kBob, Holding::kChannels);
    EXPECT_TRUE(accounts.mayTake(kAlice, Holding::kOffersCaused));
    EXPECT_FALSE(accounts.mayTake(kAlice, Holding::kOffersCaused, 2));
}

}  // namespace
}  // namespace velorin::servicemanager
