// Looking up many names in one request (kFindServices), as a listing does.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "daemon_test_support.h"
#include "protocol/service_manager_protocol.h"
#include "transport/frame.h"

namespace velorin::servicemanager::testing {
namespace {

// The connection that the next offer on `channel` brings, or none. One reader per channel: it
// may read ahead.
UniqueFd nextOffer(transport::FrameReader& reader, int channel) {
    transport::Frame offer;
    if (const auto arrived = frameArrives(reader, channel, "an offer", &offer); !arrived) {
        ADD_FAILURE() << arrived.message();
        return UniqueFd();
    }
    if (offer.descriptors.size() != 1) {
        return UniqueFd();
    }
    return std::move(offer.descriptors[0]);
}

// Nothing waits to be read on `fd` now.
bool idle(int fd) {
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0;
}

TEST_F(DaemonTest, FindsManyNamesInOrderWithAnOfferForEachFoundOne) {
    TestClient service(path_);
    TestClient caller(path_);
    UniqueFd first;
    UniqueFd second;
    ASSERT_EQ(service.registerName("first", &first), kOk);
    ASSERT_EQ(service.registerName("second", &second), kOk);

    std::vector<UniqueFd> found;
    ASSERT_EQ(caller.findMany({"second", "missing", "first", "second"}, &found), kOk);
    ASSERT_EQ(found.size(), 4u);
    EXPECT_FALSE(found[1].valid());
    // Each found name has its own connection, offered on its own registration's channel.
    transport::FrameReader firstReader;
    transport::FrameReader secondReader;
    const UniqueFd secondOffered = nextOffer(secondReader, second.get());
    const UniqueFd firstOffered = nextOffer(firstReader, first.get());
    const UniqueFd secondAgain = nextOffer(secondReader, second.get());
    ASSERT_TRUE(found[0].valid() && found[2].valid() && found[3].valid());
    EXPECT_TRUE(connected(found[0].get(), secondOffered.get()));
    EXPECT_TRUE(connected(found[2].get(), firstOffered.get()));
    EXPECT_TRUE(connected(found[3].get(), secondAgain.get()));
}

TEST_F(DaemonTest, AMalformedBatchOffersNothing) {
    TestClient service(path_);
    TestClient caller(path_);
    UniqueFd channel;
    ASSERT_EQ(service.registerName("echo", &channel), kOk);

    struct Case {
        const char* what;
        int32_t count;
        size_t namesWritten;
        status_t expected;
    };
    const int32_t most = static_cast<int32_t>(protocol::kMaxNamesPerFind);
    const Case cases[] = {
        {"no names", 0, 0, kBadValue},
        {"a negative count", -1, 1, kBadValue},
        {"more names than a request may hold", most + 1, static_cast<size_t>(most) + 1, kBadValue},
        {"fewer names than announced", 3, 2, kNotEnoughData},
    };
    for (const Case& c : cases) {
        Parcel data = serviceManagerRequest();
        data.writeInt32(c.count);
        for (size_t i = 0; i < c.namesWritten; ++i) {
            data.writeString16("echo");
        }
        Parcel reply;
        EXPECT_EQ(caller.transact(protocol::kFindServices, data, &reply), c.expected) << c.what;
        EXPECT_EQ(reply.descriptorCount(), 0u) << c.what;
    }
    EXPECT_TRUE(idle(channel.get())) << "a refused batch offered a connection";

    // The largest batch is served, and the connection goes on serving.
    std::vector<UniqueFd> found;
    ASSERT_EQ(caller.findMany(std::vector<String16>(protocol::kMaxNamesPerFind, "echo"), &found),
              kOk);
    transport::FrameReader reader;
    for (const UniqueFd& connection : found) {
        EXPECT_TRUE(connection.valid());
        EXPECT_TRUE(connected(connection.get(), nextOffer(reader, channel.get()).get()));
    }
}

}  // namespace
}  // namespace velorin::servicemanager::testing
