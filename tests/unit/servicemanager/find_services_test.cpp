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

TEST_F(DaemonTest, FindsManyNamesInOrderWithATicketForEachFoundOne) {
    TestClient service(path_);
    TestClient caller(path_);
    UniqueFd first;
    UniqueFd second;
    ASSERT_EQ(service.registerName("first", &first, 1), kOk);
    // Taken before the next registration, after which the same call answers with the key of
    // "second".
    const protocol::ChannelKey firstKey = service.lastChannelKey();
    ASSERT_EQ(service.registerName("second", &second, 2), kOk);
    const protocol::ChannelKey secondKey = service.lastChannelKey();

    std::vector<protocol::FindReply> found;
    // The names are asked for out of registration order, with a miss between them and one name
    // twice. Answers stand by position: found[1] is the miss, and the repeated name is answered
    // again at found[3], not merged with found[0].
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
    // Each found name has its own ticket, made with the key of its own registration's channel;
    // nothing goes to the service.
    EXPECT_TRUE(ticketIsFor(secondKey, found[0].ticket, 2, ::getuid()));
    // Handle and uid are checked along with the key; the uid is the test's own, as the caller
    // connects from this process.
    EXPECT_TRUE(ticketIsFor(firstKey, found[2].ticket, 1, ::getuid()));
    EXPECT_TRUE(ticketIsFor(secondKey, found[3].ticket, 2, ::getuid()));
    // The same ticket, handle and uid as in the first check, with only the key changed, so the
    // ticket is shown to depend on its channel's key.
    EXPECT_FALSE(ticketIsFor(firstKey, found[0].ticket, 2, ::getuid()));
    // Same name, handle and caller, yet two different tickets: one is not reused within a reply.
    EXPECT_NE(found[0].ticket, found[3].ticket);
    EXPECT_TRUE(idle(first.get()));
    EXPECT_TRUE(idle(second.get()));
}

TEST_F(DaemonTest, AMalformedBatchIsRefusedWholeAndTheLargestIsServed) {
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
    // The request is built by hand so that the count and the names after it can disagree. A count
    // of 3 with two names runs out of data, while 0, -1 and one above the limit are refused as bad
    // values. All cases use the caller's one connection, which has to outlast each refusal.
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

    // The largest batch is served, and the connection goes on serving.
    std::vector<protocol::FindReply> found;
    // Exactly at the limit, where the case above was one over it. The limit counts the names asked
    // for, so the same one repeated fills the batch.
    ASSERT_EQ(caller.findMany(std::vector<String16>(protocol::kMaxNamesPerFind, "echo"), &found),
              kOk);
    for (const protocol::FindReply& one : found) {
        EXPECT_TRUE(one.found);
        // The registration gave no handle, and its tickets are for handle 0.
        EXPECT_TRUE(ticketIsFor(service.lastChannelKey(), one.ticket, 0, ::getuid()));
    }
}

}  // namespace
}  // namespace velorin::servicemanager::testing
