#include "user_accounts.h"

#include <gtest/gtest.h>

#include "account_rules.h"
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
    UserAccounts accounts(daemonAccountRules(kLimit));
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

TEST(UserAccountsTest, EachHoldingAtItsLimitAndOnePast) {
    struct Case {
        const char* what;
        Holding holding;
        size_t limit;
        bool descriptor;  // counted in the others' share of the daemon's descriptors
    };
    const Case cases[] = {
        {"connections", Holding::kConnections, kMaxConnectionsPerUser, true},
        {"channels", Holding::kChannels, kMaxChannelsPerUser, true},
        {"connection descriptors", Holding::kConnectionDescriptors,
         kMaxConnectionDescriptorsPerUser, true},
        {"offers caused", Holding::kOffersCaused, kMaxOffersCausedPerUser, true},
        {"watches", Holding::kWatches, kMaxWatchesPerUser, false},
        {"buffered bytes", Holding::kBufferedBytes, kMaxBufferedBytesPerUser, false},
        {"registrations", Holding::kRegistrations, kMaxRegistrationsPerUser, false},
        {"waiting lookups", Holding::kWaitingLookups, kMaxWaitingLookupsPerUser, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UserAccounts accounts(daemonAccountRules(SIZE_MAX));
        accounts.take(kAlice, c.holding, c.limit - 1);
        EXPECT_TRUE(accounts.mayTake(kAlice, c.holding));
        accounts.take(kAlice, c.holding);
        EXPECT_FALSE(accounts.mayTake(kAlice, c.holding));
        EXPECT_TRUE(accounts.mayTake(kBob, c.holding, c.limit)) << "each user has its own";
        EXPECT_EQ(accounts.othersDescriptors(), c.descriptor ? c.limit : 0);

        // What is given back may be taken again, and a user who holds nothing is forgotten.
        accounts.give(kAlice, c.holding);
        EXPECT_TRUE(accounts.mayTake(kAlice, c.holding));
        accounts.give(kAlice, c.holding, c.limit - 1);
        EXPECT_EQ(accounts.held(kAlice, c.holding), 0u);
        EXPECT_EQ(accounts.othersDescriptors(), 0u);
    }
}

// Which holdings are descriptors of the daemon, and so count against the share of the users other
// than root. An offer waiting for a service holds one descriptor, counted once: against the user
// whose request caused it. A watch holds none.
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
    {"watches", Holding::kWatches, false},
    {"buffered bytes", Holding::kBufferedBytes, false},
};

TEST(UserAccountsTest, EachHoldingIsCountedApartAndOnlyDescriptorsAgainstTheSharedBudget) {
    for (const Kind& kind : kKinds) {
        UserAccounts accounts(daemonAccountRules(kLimit));
        accounts.take(kAlice, kind.holding, 3);
        EXPECT_EQ(accounts.othersDescriptors(), kind.descriptor ? 3u : 0u) << kind.what;
        for (const Kind& other : kKinds) {
            EXPECT_EQ(accounts.held(kAlice, other.holding), other.holding == kind.holding ? 3u : 0u)
                << kind.what << " counted as " << other.what;
        }
        accounts.give(kAlice, kind.holding, 3);
        EXPECT_EQ(accounts.othersDescriptors(), 0u) << kind.what;
    }

    // A user with every watch it may have takes nothing of the others' share.
    UserAccounts accounts(daemonAccountRules(kLimit));
    accounts.take(kAlice, Holding::kWatches, kMaxWatchesPerUser);
    EXPECT_FALSE(accounts.mayTake(kAlice, Holding::kWatches)) << "its own limit";
    accounts.take(kBob, Holding::kOffersCaused, kOthersShare);
    EXPECT_EQ(accounts.othersDescriptors(), kOthersShare);
}

TEST(UserAccountsTest, TheSharedBudgetOneBelowFullAndFull) {
    UserAccounts accounts(daemonAccountRules(kLimit));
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

TEST(UserAccountsTest, RootIsHeldToTheRulesThatBoundItAndOnlyThose) {
    UserAccounts accounts(daemonAccountRules(SIZE_MAX));
    accounts.take(kRoot, Holding::kRegistrations, kMaxRegistrationsPerUser);
    accounts.take(kRoot, Holding::kBufferedBytes, kMaxBufferedBytesPerUser);
    EXPECT_FALSE(accounts.mayTake(kRoot, Holding::kRegistrations)) << "root's names are bounded";
    EXPECT_TRUE(accounts.mayTake(kRoot, Holding::kBufferedBytes)) << "root's bytes are not";
}

TEST(UserAccountsTest, ARefusalSaysWhichLimitItPassedOnce) {
    UserAccounts accounts(daemonAccountRules(kLimit));
    accounts.take(kAlice, Holding::kWatches, kMaxWatchesPerUser);
    EXPECT_FALSE(accounts.mayTake(kAlice, Holding::kWatches));
    EXPECT_EQ(accounts.takeRefusal(), Holding::kWatches);
    EXPECT_EQ(accounts.takeRefusal(), std::nullopt) << "taken once";
    // The others' share of the daemon's descriptors is no limit of the user's own.
    accounts.take(kBob, Holding::kConnections, kOthersShare);
    EXPECT_FALSE(accounts.mayTake(kAlice, Holding::kChannels));
    EXPECT_EQ(accounts.takeRefusal(), std::nullopt);
}

TEST(UserAccountsTest, AChargeGivesItselfBackWhenItGoesAndMovesWithWhatItPaysFor) {
    UserAccounts accounts(daemonAccountRules(SIZE_MAX));
    {
        Charge refused;
        EXPECT_FALSE(
            Charge::take(accounts, kAlice, Holding::kWatches, kMaxWatchesPerUser + 1, &refused));
        EXPECT_EQ(refused.amount(), 0u);
        EXPECT_EQ(accounts.held(kAlice, Holding::kWatches), 0u) << "a refused charge takes nothing";

        Charge charge;
        ASSERT_TRUE(Charge::take(accounts, kAlice, Holding::kWatches, kMaxWatchesPerUser, &charge));
        EXPECT_FALSE(accounts.mayTake(kAlice, Holding::kWatches)) << "at the limit";
        Charge moved = std::move(charge);
        charge.release();  // a charge moved from holds nothing
        EXPECT_EQ(accounts.held(kAlice, Holding::kWatches), kMaxWatchesPerUser);
        EXPECT_FALSE(moved.resize(kMaxWatchesPerUser + 1)) << "one past the limit";
        EXPECT_EQ(moved.amount(), kMaxWatchesPerUser);
        EXPECT_TRUE(moved.resize(1));
        EXPECT_EQ(accounts.held(kAlice, Holding::kWatches), 1u);
        Charge other;
        ASSERT_TRUE(Charge::take(accounts, kBob, Holding::kWatches, 2, &other));
        moved = std::move(other);  // gives Alice's back, takes Bob's over
        EXPECT_EQ(accounts.held(kAlice, Holding::kWatches), 0u);
        EXPECT_EQ(moved.uid(), kBob);
    }
    EXPECT_EQ(accounts.held(kBob, Holding::kWatches), 0u) << "released as it went";
}

}  // namespace
}  // namespace velorin::servicemanager
