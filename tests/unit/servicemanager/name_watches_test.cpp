// The daemon's name watches: which events go to whom, and what a watcher costs its user, at each
// bound, one past it, and once it ends.
#include "name_watches.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "account_rules.h"
#include "peer_wait.h"
#include "quotas.h"
#include "transport/event_loop.h"
#include "transport/frame_io.h"
#include "transport/socket.h"
#include "user_accounts.h"

namespace velorin::servicemanager {
namespace {

using protocol::NameChange;
using protocol::WatchEvent;

// Two peers with different uids, so a charge to one user's account can be told from a charge to
// the other's; held() looks a peer up by uid alone.
constexpr transport::PeerCredentials kAlice{101, 1000, 1000};
constexpr transport::PeerCredentials kBob{102, 1001, 1001};

const String16 kEcho("echo");

// The predicate for tests that are not about who may know: notify asks it about a watcher, and it
// lets each one hear.
bool anyone(const transport::PeerCredentials&) {
    return true;
}

// Nothing here runs the loop: events go out while a channel's socket takes them, and wait in the
// daemon once it is full, since no watcher here reads until the test does.
class NameWatchesTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on with a
    // loop that is not valid.
    void SetUp() override { ASSERT_EQ(loop_.valid(), kOk); }

    // The watcher's end of the watch channel of `connection`, opened for `peer`.
    UniqueFd open(ConnectionId connection, const transport::PeerCredentials& peer) {
        // The caller has to keep the returned end for as long as the channel should live: once it
        // closes, the next event sent to it costs the watcher its channel.
        UniqueFd watcherEnd;
        // EXPECT and not ASSERT, because a fatal gtest assertion can only be used in a function
        // that returns void.
        EXPECT_EQ(watches_.open(connection, peer, &watcherEnd), kOk);
        return watcherEnd;
    }

    // The events that have reached `channel`, in order.
    static std::vector<WatchEvent> eventsOn(int channel) {
        // The reader lasts for one call, so the bytes of a frame that has only partly arrived are
        // not kept for the next call.
        transport::FrameReader reader;
        std::vector<WatchEvent> events;
        status_t filled = kOk;
        while (filled == kOk) {
            // MSG_DONTWAIT makes an empty socket end the loop with a status other than kOk; a
            // blocking read would hang the test, as nobody else sends here.
            filled = reader.fill(channel, MSG_DONTWAIT);
            transport::Frame frame;
            // One fill may bring several frames, so all whole ones are taken out before the socket
            // is read again.
            while (reader.next(&frame) == kOk) {
                WatchEvent event;
                EXPECT_EQ(protocol::read(frame, &event), kOk);
                events.push_back(event);
            }
        }
        return events;
    }

    void notify(NameChange change) { watches_.notify(kEcho, change, anyone); }

    // The sum charged to the user over all of its connections, not the share of one channel.
    size_t held(const transport::PeerCredentials& peer, Holding what) const {
        return accounts_.held(peer.uid, what);
    }

    // The order of these members matters: watches_ is built from the two above it, and being
    // declared last it is destroyed first, while they still exist.
    transport::EventLoop loop_;
    UserAccounts accounts_{daemonAccountRules(SIZE_MAX)};
    NameWatches watches_{loop_, accounts_};
};

TEST_F(NameWatchesTest, EachWatchOfANameHearsItsChangesInOrderByItsTagWhereItMayKnow) {
    const UniqueFd alice = open(1, kAlice);
    const UniqueFd bob = open(2, kBob);
    ASSERT_EQ(watches_.add(1, kEcho, 10), kOk);
    // Tag 11 must not show up among Alice's events below, as nothing happens to "other".
    ASSERT_EQ(watches_.add(1, String16("other"), 11), kOk);
    ASSERT_EQ(watches_.add(1, kEcho, 12), kOk) << "a name may be watched twice, under two tags";
    ASSERT_EQ(watches_.add(2, kEcho, 10), kOk) << "tags are each connection's own";

    notify(NameChange::kRegistered);
    // The predicate is given the credentials of the watcher, so this change reaches both of
    // Alice's watches and passes Bob by: he hears kRegistered and then kEnded, with no gap marked.
    watches_.notify(kEcho, NameChange::kReplaced,
                    [](const transport::PeerCredentials& watcher) { return watcher == kAlice; });
    notify(NameChange::kEnded);
    // "echo" is a prefix of "echo2"; that no event comes of this shows that names are matched
    // whole.
    watches_.notify(String16("echo2"), NameChange::kRegistered, anyone);
    // Each change goes to the matching watches in the order they were added, tag 10 before tag 12,
    // and one change is finished before the next begins.
    EXPECT_EQ(eventsOn(alice.get()), (std::vector<WatchEvent>{{10, NameChange::kRegistered},
                                                              {12, NameChange::kRegistered},
                                                              {10, NameChange::kReplaced},
                                                              {12, NameChange::kReplaced},
                                                              {10, NameChange::kEnded},
                                                              {12, NameChange::kEnded}}));
    EXPECT_EQ(eventsOn(bob.get()),
              (std::vector<WatchEvent>{{10, NameChange::kRegistered}, {10, NameChange::kEnded}}));

    // A cancel takes away one tag and not the name: tag 12 still watches the same name and hears
    // the next change, while a second cancel of tag 10 finds nothing.
    EXPECT_EQ(watches_.cancel(1, 10), kOk);
    EXPECT_EQ(watches_.cancel(1, 10), kNameNotFound);
    notify(NameChange::kRegistered);
    EXPECT_EQ(eventsOn(alice.get()), (std::vector<WatchEvent>{{12, NameChange::kRegistered}}));
}

TEST_F(NameWatchesTest, RequestsWithoutTheirChannelOrWithATagInUseAreRefused) {
    EXPECT_EQ(watches_.add(1, kEcho, 1), kInvalidOperation) << "no channel yet";
    EXPECT_EQ(watches_.cancel(1, 1), kNameNotFound);
    const UniqueFd alice = open(1, kAlice);
    UniqueFd second;
    // Alice is far from her limit of channels here only if that limit is above one; the status
    // tells the cases apart, since the limit answers kLimitExceeded.
    EXPECT_EQ(watches_.open(1, kAlice, &second), kInvalidOperation) << "one channel a connection";
    ASSERT_EQ(watches_.add(1, kEcho, 1), kOk);
    // The tag alone decides, as the name differs from the one already watched. The count below
    // stays at 1, so a refused add is not charged.
    EXPECT_EQ(watches_.add(1, String16("other"), 1), kBadValue);
    EXPECT_EQ(held(kAlice, Holding::kWatches), 1u);
}

TEST_F(NameWatchesTest, ChannelsPerUserUpToTheLimitAndNotOneMoreUntilOneEnds) {
    std::vector<UniqueFd> ends;
    for (ConnectionId connection = 1; connection <= kMaxWatchChannelsPerUser; ++connection) {
        ends.push_back(open(connection, kAlice));
    }
    EXPECT_EQ(held(kAlice, Holding::kWatchChannels), kMaxWatchChannelsPerUser);
    UniqueFd refused;
    // The connection id is a new one, so the refusal can only come from the user's limit and not
    // from the rule of one channel a connection.
    EXPECT_EQ(watches_.open(kMaxWatchChannelsPerUser + 1, kAlice, &refused), kLimitExceeded);
    EXPECT_FALSE(refused.valid());
    // Bob gets a channel while Alice is at her limit, as channels are counted by user.
    const UniqueFd bobs = open(kMaxWatchChannelsPerUser + 2, kBob);

    watches_.onConnectionClosed(1);
    EXPECT_TRUE(wire::streamEnds(ends.front().get())) << "the channel ends with its connection";
    const UniqueFd again = open(kMaxWatchChannelsPerUser + 1, kAlice);
    // Alice lost one channel and opened one, which puts her back at the limit; the one on top is
    // Bob's.
    EXPECT_EQ(watches_.channels(), kMaxWatchChannelsPerUser + 1);
}

TEST_F(NameWatchesTest, WatchesPerChannelAndPerUserUpToTheirLimitsAndNotOneMoreUntilReleased) {
    // Full channels must add up to the user's limit exactly for the count after the loop to hold,
    // so the one limit has to be a multiple of the other.
    constexpr size_t kChannelsToFill = kMaxWatchesPerUser / kMaxWatchesPerConnection;
    std::vector<UniqueFd> ends;
    // Counts up for refused adds too, so no connection sees a tag twice and no refusal can come
    // from a tag in use. Tag 1 is the first watch of connection 1, which the cancel below relies
    // on.
    uint32_t tag = 0;
    for (ConnectionId connection = 1; connection <= kChannelsToFill; ++connection) {
        ends.push_back(open(connection, kAlice));
        for (size_t i = 0; i < kMaxWatchesPerConnection; ++i) {
            ASSERT_EQ(watches_.add(connection, kEcho, ++tag), kOk) << connection << " " << i;
        }
        EXPECT_EQ(watches_.add(connection, kEcho, ++tag), kLimitExceeded) << "one past a channel";
    }
    EXPECT_EQ(held(kAlice, Holding::kWatches), kMaxWatchesPerUser);
    // This channel has no watches yet, so the refusal that follows comes from the user's limit and
    // not the channel's.
    ends.push_back(open(kChannelsToFill + 1, kAlice));
    EXPECT_EQ(watches_.add(kChannelsToFill + 1, kEcho, ++tag), kLimitExceeded) << "one past a user";
    const UniqueFd bobs = open(kChannelsToFill + 2, kBob);
    EXPECT_EQ(watches_.add(kChannelsToFill + 2, kEcho, 1), kOk) << "another user's are its own";

    ASSERT_EQ(watches_.cancel(1, 1), kOk);
    EXPECT_EQ(watches_.add(kChannelsToFill + 1, kEcho, ++tag), kOk) << "a cancel gives one back";
    // Connection 1 has a free place after its cancel, but the user has none: the watch just added
    // on the other channel took it.
    EXPECT_EQ(watches_.add(1, kEcho, ++tag), kLimitExceeded);
    // Closing connection 2 frees a whole channel's worth of the user's places, and connection 1
    // can then fill the one place it had left.
    watches_.onConnectionClosed(2);
    EXPECT_EQ(held(kAlice, Holding::kWatches), kMaxWatchesPerUser - kMaxWatchesPerConnection);
    EXPECT_EQ(watches_.add(1, kEcho, ++tag), kOk) << "an end gives back all of its channel's";
}

// Sends events until the first one that has to wait in the daemon: the watchers' sockets are full.
// The kernel takes what it has room for, so what waits from then on grows by whole events.
template <typename Notify>
void fillSockets(NameWatches& watches, ConnectionId connection, Notify notify) {
    for (size_t sent = 0; watches.queuedBytes(connection) == 0; ++sent) {
        // The cap turns a socket that never fills into a failure instead of an endless loop. It
        // leaves this helper only; the calling test goes on.
        ASSERT_LT(sent, 100000u) << "the socket never filled";
        notify();
    }
}

TEST_F(NameWatchesTest, AWatcherThatDoesNotReadLosesItsChannelOnceItsEventsWouldPassTheirBound) {
    const UniqueFd alice = open(1, kAlice);
    const UniqueFd bob = open(2, kBob);
    ASSERT_EQ(watches_.add(1, kEcho, 1), kOk);
    // Bob watches another name, so the flood of events for kEcho does not touch his socket or his
    // queue.
    ASSERT_EQ(watches_.add(2, String16("other"), 1), kOk);
    fillSockets(watches_, 1, [&] { notify(NameChange::kReplaced); });
    for (;;) {
        const size_t before = watches_.queuedBytes(1);
        // Alice has one channel, so what is charged to her must equal what waits for that channel
        // before each event.
        EXPECT_EQ(held(kAlice, Holding::kQueuedEventBytes), before);
        notify(NameChange::kReplaced);
        // Two channels were opened, so a count of 1 means that Alice's was dropped by the notify
        // just made.
        if (watches_.channels() == 1) {
            // Dropped at the event that did not fit: it was within one event of the bound.
            EXPECT_GT(before + protocol::kWatchEventFrameBytes, kMaxQueuedEventBytesPerWatcher);
            break;
        }
        // With a bound of B and frames of F bytes, an event sent when B - F bytes wait still fits,
        // as it lands on B exactly; the next one ends the channel.
        ASSERT_EQ(watches_.queuedBytes(1), before + protocol::kWatchEventFrameBytes);
        ASSERT_LE(watches_.queuedBytes(1), kMaxQueuedEventBytesPerWatcher) << "at the bound";
    }
    EXPECT_EQ(held(kAlice, Holding::kQueuedEventBytes), 0u);
    EXPECT_EQ(held(kAlice, Holding::kWatches), 0u);
    EXPECT_EQ(held(kAlice, Holding::kWatchChannels), 0u);
    // Events that the socket took before it filled are still unread, so they may come before the
    // end of the stream.
    EXPECT_TRUE(wire::streamEnds(alice.get(), wire::BeforeEnd::kAnything));
    EXPECT_EQ(watches_.add(1, kEcho, 1), kInvalidOperation) << "its watches went with it";

    // Another user's watcher heard nothing of it, and hears on.
    watches_.notify(String16("other"), NameChange::kRegistered, anyone);
    EXPECT_EQ(eventsOn(bob.get()), (std::vector<WatchEvent>{{1, NameChange::kRegistered}}));
}

TEST_F(NameWatchesTest, AUsersWatchersTogetherKeepWithinItsBoundAndOthersAreNotTouched) {
    // More channels than the user's bound holds full ones, each watching a name of its own, which
    // changes in turn: the user's bound comes before any channel's own.
    constexpr size_t kChannels = kMaxQueuedEventBytesPerUser / kMaxQueuedEventBytesPerWatcher + 1;
    const auto nameOf = [](ConnectionId connection) {
        return String16(("n" + std::to_string(connection)).c_str());
    };
    std::vector<UniqueFd> ends;
    for (ConnectionId connection = 1; connection <= kChannels; ++connection) {
        ends.push_back(open(connection, kAlice));
        ASSERT_EQ(watches_.add(connection, nameOf(connection), 1), kOk);
    }
    const UniqueFd bob = open(kChannels + 1, kBob);
    // Bob watches a name that Alice's first channel watches too, so he hears events made while her
    // queues grow and would notice if her bound touched him.
    ASSERT_EQ(watches_.add(kChannels + 1, nameOf(1), 1), kOk);
    const auto change = [&](ConnectionId connection) {
        watches_.notify(nameOf(connection), NameChange::kReplaced, anyone);
    };
    // All sockets are filled first, so that each later event adds a whole frame to a queue in the
    // daemon.
    for (ConnectionId connection = 1; connection <= kChannels; ++connection) {
        fillSockets(watches_, connection, [&] { change(connection); });
    }
    size_t bobsEvents = eventsOn(bob.get()).size();
    std::optional<ConnectionId> dropped;
    for (size_t round = 0; !dropped; ++round) {
        // Round 0 changes the name of connection 1, and round kChannels comes back to it, so the
        // queues grow evenly and none runs ahead to its own bound.
        const ConnectionId connection = 1 + round % kChannels;
        const size_t before = held(kAlice, Holding::kQueuedEventBytes);
        size_t waiting = 0;
        for (ConnectionId other = 1; other <= kChannels; ++other) {
            waiting += watches_.queuedBytes(other);
        }
        ASSERT_EQ(before, waiting) << "the user is charged what waits for its channels";
        ASSERT_LE(before, kMaxQueuedEventBytesPerUser) << "at the bound";
        const size_t ownBefore = watches_.queuedBytes(connection);
        change(connection);
        // Reading Bob after each change keeps his socket from filling, so he is never the watcher
        // that falls behind.
        bobsEvents += eventsOn(bob.get()).size();
        // Bob's channel makes kChannels + 1 at the start, so this count means that one has gone;
        // the check after the loop shows it was the one whose event did not fit.
        if (watches_.channels() == kChannels) {
            dropped = connection;
            EXPECT_GT(before + protocol::kWatchEventFrameBytes, kMaxQueuedEventBytesPerUser);
            EXPECT_LE(ownBefore + protocol::kWatchEventFrameBytes, kMaxQueuedEventBytesPerWatcher)
                << "the user's bound, not the channel's own";
        }
    }
    EXPECT_EQ(watches_.queuedBytes(*dropped), 0u);
    // The dropped channel's whole queue is given back, which leaves the user room for at least one
    // more event.
    EXPECT_LE(held(kAlice, Holding::kQueuedEventBytes),
              kMaxQueuedEventBytesPerUser - protocol::kWatchEventFrameBytes);
    EXPECT_GT(bobsEvents, 0u);
    watches_.notify(nameOf(1), NameChange::kEnded, anyone);
    // Events sent earlier may come first, but those were all kReplaced, so kEnded in last place
    // can only be the one just sent.
    const std::vector<WatchEvent> last = eventsOn(bob.get());
    ASSERT_FALSE(last.empty()) << "the other user still hears";
    EXPECT_EQ(last.back().change, NameChange::kEnded);
}

TEST_F(NameWatchesTest, AWatcherThatClosedItsEndLosesItsChannelAndAllItHeld) {
    UniqueFd alice = open(1, kAlice);
    ASSERT_EQ(watches_.add(1, kEcho, 1), kOk);
    alice.reset();
    // The loop does not run, so the closed end goes unnoticed until this event is sent; the send
    // finds nobody there, and that ends the channel and releases what it held.
    notify(NameChange::kRegistered);
    EXPECT_EQ(watches_.channels(), 0u);
    EXPECT_EQ(held(kAlice, Holding::kWatches), 0u);
    EXPECT_EQ(held(kAlice, Holding::kWatchChannels), 0u);
}

}  // namespace
}  // namespace velorin::servicemanager
