// What waits for a service that does not read, charged to the users whose requests queued it.
#include "registration_channels.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "account_rules.h"
#include "quotas.h"
#include "registry.h"
#include "transport/event_loop.h"
#include "transport/frame.h"
#include "transport/socket.h"
#include "user_accounts.h"

namespace velorin::servicemanager {
namespace {

constexpr transport::PeerCredentials kRoot{100, 0, 0};
constexpr transport::PeerCredentials kAlice{101, 1000, 1000};
constexpr transport::PeerCredentials kBob{102, 1001, 1001};
constexpr protocol::ProcessKey kProcess = 42;

// A channel of kProcess whose frames wait in the daemon until the test flushes them: nothing here
// runs the loop.
class RegistrationChannelsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(loop_.valid(), kOk);
        UniqueFd daemonEnd;
        ASSERT_EQ(transport::makeSocketPair(&serviceEnd_, &daemonEnd), kOk);
        ASSERT_EQ(channels_.open(Registrant{kRoot.uid, 1}, kProcess, std::move(daemonEnd), &id_),
                  kOk);
    }

    status_t grant(const transport::PeerCredentials& caller) {
        return channels_.grant(id_, 0, protocol::Ticket{}, caller);
    }

    transport::EventLoop loop_;
    UserAccounts accounts_{daemonAccountRules(SIZE_MAX)};
    Registry registry_{accounts_};
    RegistrationChannels channels_{loop_, registry_, accounts_};
    UniqueFd serviceEnd_;
    ChannelId id_ = 0;
};

TEST_F(RegistrationChannelsTest, EachUsersGrantsAreItsOwnAndComeBackWhenTheChannelEnds) {
    for (size_t i = 0; i < kMaxGrantsCausedPerUser; ++i) {
        ASSERT_EQ(grant(kAlice), kOk) << i;
    }
    EXPECT_EQ(grant(kAlice), kLimitExceeded);
    EXPECT_EQ(accounts_.held(kAlice.uid, Holding::kGrantsCaused), kMaxGrantsCausedPerUser);
    EXPECT_EQ(grant(kBob), kOk) << "another user's grants wait beside them";
    EXPECT_EQ(grant(kRoot), kOk);

    // The service ends before it reads them: the flush finds the channel ended.
    serviceEnd_.reset();
    channels_.flushOffers();
    EXPECT_EQ(accounts_.held(kAlice.uid, Holding::kGrantsCaused), 0u);
    EXPECT_EQ(accounts_.held(kBob.uid, Holding::kGrantsCaused), 0u);
    EXPECT_EQ(grant(kAlice), kDeadObject);
}

TEST_F(RegistrationChannelsTest, AChannelQueuesUpToItsBytesAndNoFurther) {
    // Root's requests have no cap of their own: the channel's bytes bound them.
    constexpr size_t kGrantFrameBytes = sizeof(transport::FrameHeader) + transport::kGrantBytes;
    for (size_t i = 0; i < kMaxQueuedBytesPerChannel / kGrantFrameBytes; ++i) {
        ASSERT_EQ(grant(kRoot), kOk) << i;
    }
    EXPECT_EQ(grant(kRoot), kLimitExceeded);
    EXPECT_EQ(grant(kAlice), kLimitExceeded);
    EXPECT_EQ(accounts_.held(kAlice.uid, Holding::kGrantsCaused), 0u) << "a refusal costs nothing";
}

TEST_F(RegistrationChannelsTest, OffersGoToAnOpenChannelOfTheProcessChargedToTheCallerUntilItEnds) {
    UniqueFd callerEnd;
    UniqueFd offered;
    ASSERT_EQ(transport::makeSocketPair(&callerEnd, &offered), kOk);
    EXPECT_EQ(channels_.offer(kProcess + 1, kAlice, std::move(offered)), kNameNotFound);
    ASSERT_EQ(transport::makeSocketPair(&callerEnd, &offered), kOk);
    ASSERT_EQ(channels_.offer(kProcess, kAlice, std::move(offered)), kOk);
    EXPECT_EQ(accounts_.held(kAlice.uid, Holding::kOffersCaused), 1u);

    serviceEnd_.reset();
    channels_.flushOffers();
    EXPECT_EQ(accounts_.held(kAlice.uid, Holding::kOffersCaused), 0u);
    ASSERT_EQ(transport::makeSocketPair(&callerEnd, &offered), kOk);
    EXPECT_EQ(channels_.offer(kProcess, kAlice, std::move(offered)), kNameNotFound);
}

}  // namespace
}  // namespace velorin::servicemanager
