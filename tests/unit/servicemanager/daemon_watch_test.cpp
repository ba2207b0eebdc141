// Name watches through the daemon's requests: a watch channel a connection, its watches, and the
// events of the registry's changes on it.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "daemon_test_support.h"
#include "protocol/service_manager_protocol.h"
#include "transport/frame_io.h"
#include "velorin/status.h"

namespace velorin::servicemanager::testing {
namespace {

using protocol::NameChange;
using protocol::WatchEvent;

// A client with its watch channel open.
struct Watcher {
    explicit Watcher(const std::string& path) : client(path) {
        EXPECT_EQ(client.openWatchChannel(&channel), kOk);
    }
    // Success when the next event is `expected`.
    ::testing::AssertionResult hears(const WatchEvent& expected) {
        WatchEvent event;
        if (auto arrived = wire::watchEventArrives(reader, channel.get(), &event); !arrived) {
            return arrived;
        }
        if (event != expected) {
            return ::testing::AssertionFailure()
                   << "tag " << event.tag << " change " << static_cast<uint32_t>(event.change)
                   << " came instead of tag " << expected.tag << " change "
                   << static_cast<uint32_t>(expected.change);
        }
        return ::testing::AssertionSuccess();
    }

    TestClient client;
    UniqueFd channel;
    transport::FrameReader reader;
};

TEST_F(DaemonTest, AWatchHearsRegistrationsReplacementsAndEndsAfterItInOrder) {
    TestClient early(path_);
    UniqueFd earlyChannel;
    ASSERT_EQ(early.registerName("echo", &earlyChannel), kOk);

    Watcher watcher(path_);
    ASSERT_EQ(watcher.client.watch("echo", 5), kOk);
    ASSERT_EQ(watcher.client.watch("marker", 6), kOk);

    // The registration from before the watch is not told; what comes after is, once each.
    TestClient later(path_);
    UniqueFd laterChannel;
    ASSERT_EQ(later.registerName("echo", &laterChannel), kOk);
    EXPECT_TRUE(watcher.hears({5, NameChange::kReplaced}));
    laterChannel.reset();
    EXPECT_TRUE(watcher.hears({5, NameChange::kEnded}));
    ASSERT_EQ(later.registerName("echo", &laterChannel), kOk);
    EXPECT_TRUE(watcher.hears({5, NameChange::kRegistered}));

    // After a cancel, the next event on the channel is another watch's.
    ASSERT_EQ(watcher.client.cancelWatch(5), kOk);
    EXPECT_EQ(watcher.client.cancelWatch(5), kNameNotFound);
    laterChannel.reset();
    UniqueFd markerChannel;
    ASSERT_EQ(later.registerName("marker", &markerChannel), kOk);
    EXPECT_TRUE(watcher.hears({6, NameChange::kRegistered}));
}

TEST_F(DaemonTest, WatchRequestsAreRefusedWithoutTheirChannelOrForBadNamesOrTags) {
    TestClient client(path_);
    EXPECT_EQ(client.watch("echo", 1), kInvalidOperation) << "no channel to tell";
    UniqueFd channel;
    ASSERT_EQ(client.openWatchChannel(&channel), kOk);
    UniqueFd second;
    EXPECT_EQ(client.openWatchChannel(&second), kInvalidOperation);
    EXPECT_FALSE(second.valid());
    EXPECT_EQ(client.watch("line\nbreak", 1), kBadValue);
    EXPECT_EQ(client.watch(String16(std::u16string(256, u'n')), 1), kBadValue);
    ASSERT_EQ(client.watch("echo", 1), kOk);
    EXPECT_EQ(client.watch("other", 1), kBadValue) << "a tag in use";
    EXPECT_EQ(client.cancelWatch(2), kNameNotFound);

    // Only the connection that opened a channel watches on it.
    TestClient other(path_);
    EXPECT_EQ(other.watch("echo", 2), kInvalidOperation);
    EXPECT_EQ(other.cancelWatch(1), kNameNotFound);
}

TEST_F(DaemonTest, AWatchChannelEndsWithItsConnectionAndWhenItsWatcherWritesOrCloses) {
    {
        Watcher watcher(path_);
        ASSERT_EQ(watcher.client.watch("echo", 1), kOk);
        watcher.client.close();
        EXPECT_TRUE(streamEnds(watcher.channel.get()));
    }
    {
        // A watcher sends nothing there; one that does loses its channel.
        Watcher watcher(path_);
        ASSERT_EQ(watcher.client.watch("echo", 1), kOk);
        const char byte = 'x';
        ASSERT_EQ(::send(watcher.channel.get(), &byte, 1, MSG_NOSIGNAL), 1);
        EXPECT_TRUE(streamEnds(watcher.channel.get()));
        UniqueFd again;
        EXPECT_EQ(watcher.client.openWatchChannel(&again), kOk) << "the connection goes on";
    }
    {
        // A watcher that closes its end may open another.
        Watcher watcher(path_);
        watcher.channel.reset();
        // The end is there when the request comes, and the daemon sees it in that turn of its
        // loop, before or after the request: the next request comes after it.
        UniqueFd again;
        status_t status = watcher.client.openWatchChannel(&again);
        if (status == kInvalidOperation) {
            status = watcher.client.openWatchChannel(&again);
        }
        EXPECT_EQ(status, kOk);
    }
}

}  // namespace
}  // namespace velorin::servicemanager::testing
