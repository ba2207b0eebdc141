// What waits for a service that does not read, charged to the users whose requests queued it.
#include "registration_channels.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "account_rules.h"
#include "protocol/ticket.h"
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

    transport::EventLoop loop_;
    UserAccounts accounts_{daemonAccountRules(SIZE_MAX)};
    Registry registry_{accounts_};
    RegistrationChannels channels_{loop_, registry_, accounts_};
    UniqueFd serviceEnd_;
    ChannelId id_ = 0;
};

// A lookup's ticket is made with the channel's key, for its tag and caller, expires after the
// ticket life, and costs nobody anything; once the channel ends there is none.
TEST_F(RegistrationChannelsTest, TicketsAreTheChannelsOwnAndCostNothing) {
    const protocol::ChannelKey* key = channels_.keyOf(id_);
    ASSERT_NE(key, nullptr);
    const uint64_t before = RegistrationChannels::clockMs();
    protocol::Ticket first{};
    protocol::Ticket second{};
    ASSERT_EQ(channels_.ticket(id_, 4, kAlice.uid, &first), kOk);
    ASSERT_EQ(channels_.ticket(id_, 4, kAlice.uid, &second), kOk);
    EXPECT_NE(first, second);
    protocol::TicketStamp stamp;
    ASSERT_TRUE(protocol::checkTicket(*key, first, 4, kAlice.uid, &stamp));
    EXPECT_FALSE(protocol::checkTicket(*key, first, 4, kBob.uid, &stamp));
    EXPECT_FALSE(protocol::checkTicket(*key, first, 5, kAlice.uid, &stamp));
    ASSERT_TRUE(protocol::checkTicket(*key, second, 4, kAlice.uid, &stamp));
    const auto life = static_cast<uint64_t>(kTicketLife.count());
    EXPECT_GE(stamp.expiresMs, before + life);
    EXPECT_LE(stamp.expiresMs, RegistrationChannels::clockMs() + life);
    for (const Holding holding : {Holding::kOffersCaused, Holding::kBufferedBytes}) {
        EXPECT_EQ(accounts_.held(kAlice.uid, holding), 0u);
    }

    // Another channel has a key of its own.
    UniqueFd otherService;
    UniqueFd otherEnd;
    ASSERT_EQ(transport::makeSocketPair(&otherService, &otherEnd), kOk);
    ChannelId other = 0;
    ASSERT_EQ(channels_.open(Registrant{kRoot.uid, 2}, kProcess, std::move(otherEnd), &other), kOk);
    ASSERT_NE(channels_.keyOf(other), nullptr);
    EXPECT_NE(*channels_.keyOf(other), *key);

    channels_.end(id_, "closed");
    EXPECT_EQ(channels_.keyOf(id_), nullptr);
    EXPECT_EQ(channels_.ticket(id_, 4, kAlice.uid, &first), kDeadObject);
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
