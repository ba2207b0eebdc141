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

// The ticket of the next grant on `channel`, which must be for registration `tag`. One reader per
// channel: it may read ahead.
protocol::Ticket nextTicket(transport::FrameReader& reader, int channel, uint32_t tag = 0) {
    protocol::Grant grant;
    if (const auto arrived = grantArrives(reader, channel, &grant); !arrived) {
        ADD_FAILURE() << arrived.message();
        return {};
    }
    EXPECT_EQ(grant.tag, tag);
    return grant.ticket;
}

// Nothing waits to be read on `fd` now.
bool idle(int fd) {
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0;
}

TEST_F(DaemonTest, FindsManyNamesInOrderWithAGrantForEachFoundOne) {
    TestClient service(path_);
    TestClient caller(path_);
    UniqueFd first;
    UniqueFd second;
    ASSERT_EQ(service.registerName("first", &first, 1), kOk);
    ASSERT_EQ(service.registerName("second", &second, 2), kOk);

    std::vector<protocol::FindReply> found;
    ASSERT_EQ(caller.findMany({"second", "missing", "first", "second"}, &found), kOk);
    ASSERT_EQ(found.size(), 4u);
    EXPECT_FALSE(found[1].found);
    ASSERT_TRUE(found[0].found && found[2].found && found[3].found);
    EXPECT_EQ(found[0].handle, 2u);
    EXPECT_EQ(found[2].handle, 1u);
    EXPECT_EQ(found[3].handle, 2u);
    // One process serves them all, whichever channel each registration brought.
    EXPECT_EQ(found[2].process, found[0].process);
    EXPECT_EQ(found[3].process, found[0].process);
    // Each found name has its own ticket, granted on its own registration's channel.
    transport::FrameReader firstReader;
    transport::FrameReader secondReader;
    EXPECT_EQ(nextTicket(secondReader, second.get(), 2), found[0].ticket);
    EXPECT_EQ(nextTicket(firstReader, first.get(), 1), found[2].ticket);
    EXPECT_EQ(nextTicket(secondReader, second.get(), 2), found[3].ticket);
}

TEST_F(DaemonTest, AMalformedBatchGrantsNothing) {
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
    EXPECT_TRUE(idle(channel.get())) << "a refused batch granted a ticket";

    // The largest batch is served, and the connection goes on serving.
    std::vector<protocol::FindReply> found;
    ASSERT_EQ(caller.findMany(std::vector<String16>(protocol::kMaxNamesPerFind, "echo"), &found),
              kOk);
    transport::FrameReader reader;
    for (const protocol::FindReply& one : found) {
        EXPECT_TRUE(one.found);
        EXPECT_EQ(nextTicket(reader, channel.get()), one.ticket);
    }
}

}  // namespace
}  // namespace velorin::servicemanager::testing
