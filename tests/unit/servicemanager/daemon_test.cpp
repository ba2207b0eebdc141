/*
 * These tests drive the service manager daemon at `path_` through one or more TestClient
 * connections, using typed calls, hand-built parcels and raw bytes. A registration gives the
 * daemon one end of a socket pair and the test keeps the other. On the kept end the test sees
 * connection offers, notices that a registration ended, and the hang-up once the daemon has closed
 * its own end. What the daemon still holds is then checked through further lookups and lists.
 * After a channel is closed by the test, the first lookup may still find the name, so the tests
 * look up twice and judge the second answer.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon_test_support.h"
#include "parcel/parcel_transport.h"
#include "process_key.h"
#include "protocol/service_manager_protocol.h"
#include "quotas.h"
#include "transport/frame.h"
#include "transport/socket.h"
#include "velorin/binder.h"

namespace velorin::servicemanager::testing {
namespace {

using transport::Frame;
using transport::FrameHeader;
using transport::FrameKind;

const String16 kToken{std::u16string_view(protocol::kServiceManagerToken)};

// All cases run over one connection, in order, so a refusal that ended the connection would make
// the next case fail.
TEST_F(DaemonTest, RequestsAreCheckedBeforeTheyAreServed) {
    struct Case {
        const char* what;
        uint32_t code;
        std::function<void(Parcel*)> build;
        status_t expected;
    };
    // The other end closes when the lambda returns, which does not matter to requests that must be
    // refused. EXPECT is used because gtest's ASSERT macros can only stand in functions that
    // return void.
    const auto socketEnd = [] {
        UniqueFd first;
        UniqueFd second;
        EXPECT_EQ(transport::makeSocketPair(&first, &second), kOk);
        return first;
    };
    // A complete registration is the token, the name, the tag and then the channel. The
    // registration cases each leave out, spoil or add one thing, so the expected status belongs to
    // that one difference.
    const Case cases[] = {
        {"find without the token", protocol::kFindService,
         [](Parcel* p) { p->writeString16("echo"); }, kBadType},
        {"find with another token", protocol::kFindService,
         [](Parcel* p) {
             p->writeInterfaceToken("velorin.IOther");
             p->writeString16("echo");
         },
         kBadType},
        {"unknown code", 77, [](Parcel* p) { *p = serviceManagerRequest(); }, kUnknownTransaction},
        {"find with a descriptor", protocol::kFindService,
         [&](Parcel* p) {
             *p = serviceManagerRequest();
             p->writeString16("echo");
             // The token and the name are in order, so the descriptor alone is what gets this
             // lookup refused.
             ParcelTransport::writeConnection(*p, socketEnd());
         },
         kBadValue},
        {"register without a tag", protocol::kRegisterService,
         [&](Parcel* p) {
             *p = serviceManagerRequest();
             p->writeString16("echo");
             ParcelTransport::writeConnection(*p, socketEnd());
         },
         kNotEnoughData},
        {"register with no channel to join", protocol::kRegisterService,
         [](Parcel* p) {
             *p = serviceManagerRequest();
             p->writeString16("echo");
             // A registration without a channel asks to join the one its connection brought
             // earlier. The registration before this one was refused, so this connection has none.
             // The same bytes would succeed on a connection that had registered a channel.
             p->writeInt32(1);
         },
         kInvalidOperation},
        {"register with a descriptor but no channel item", protocol::kRegisterService,
         [&](Parcel* p) {
             *p = serviceManagerRequest();
             p->writeString16("echo");
             p->writeInt32(1);
             // The channel is written to a second parcel and only that parcel's descriptors are
             // moved over. The request then carries a descriptor while its data ends after the
             // tag.
             Parcel carrier;
             ParcelTransport::writeConnection(carrier, socketEnd());
             ParcelTransport::descriptors(*p) = std::move(ParcelTransport::descriptors(carrier));
         },
         kNotEnoughData},
        {"register with data after the channel", protocol::kRegisterService,
         [&](Parcel* p) {
             *p = serviceManagerRequest();
             p->writeString16("echo");
             p->writeInt32(1);
             ParcelTransport::writeConnection(*p, socketEnd());
             // The registration is complete before this value, so accepting it would mean ignoring
             // trailing data.
             p->writeInt32(0);
         },
         kBadValue},
        {"register an invalid name", protocol::kRegisterService,
         [&](Parcel* p) {
             *p = serviceManagerRequest();
             p->writeString16("line\nbreak");
             p->writeInt32(1);
             ParcelTransport::writeConnection(*p, socketEnd());
         },
         kBadValue},
        {"register a pipe as the channel", protocol::kRegisterService,
         [](Parcel* p) {
             int ends[2];
             // A failed ASSERT here leaves only the lambda, not the test: the case would then be
             // sent with an empty parcel.
             ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
             // The write end closes when the lambda returns, while the read end goes to the parcel
             // below.
             UniqueFd writeEnd(ends[1]);
             *p = serviceManagerRequest();
             p->writeString16("echo");
             p->writeInt32(1);
             ParcelTransport::writeConnection(*p, UniqueFd(ends[0]));
         },
         kBadValue},
        {"list with a truncated name", protocol::kListServices,
         [](Parcel* p) {
             *p = serviceManagerRequest();
             // This begins the name to list after, and nothing follows it, so the name cannot be
             // read whole.
             p->writeInt32(8);
         },
         kNotEnoughData},
    };
    TestClient client(path_);
    for (const Case& c : cases) {
        Parcel data;
        c.build(&data);
        Parcel reply;
        EXPECT_EQ(client.transact(c.code, data, &reply), c.expected) << c.what;
        // A refusal is a status alone, with no partly written reply.
        EXPECT_EQ(reply.dataSize(), 0u) << c.what;
    }
    // The refusals left no registration behind, and the connection still serves.
    std::vector<String16> names;
    bool more = true;
    EXPECT_EQ(client.list(std::nullopt, &names, &more), kOk);
    EXPECT_TRUE(names.empty());
}

TEST_F(DaemonTest, AnswersTheTokenQueryWithoutAToken) {
    TestClient client(path_);
    Parcel reply;
    ASSERT_EQ(client.transact(kTokenQueryCode, Parcel(), &reply), kOk);
    // The query is sent with an empty parcel, so a client can learn the token before it knows it.
    EXPECT_EQ(reply.readString16(), kToken);
    EXPECT_EQ(reply.dataAvailable(), 0u);
}

// Registers `name` with a channel of its own over `client`: the status, the key of the process in
// `process`.
status_t registerName(TestClient& client, const String16& name, uint32_t tag, UniqueFd* serviceEnd,
                      protocol::ProcessKey* process, protocol::ChannelKey* key = nullptr) {
    // The channel starts out empty and makeSocketPair() fills it. The other end goes to the
    // caller, whose closing of it ends the registration.
    protocol::RegisterRequest request{name, tag, UniqueFd()};
    if (const status_t status = transport::makeSocketPair(serviceEnd, &request.channel);
        status != kOk) {
        return status;
    }
    protocol::RegisterReply reply;
    // The outputs are written before the status is returned, even when the call failed, so callers
    // must check the status before they use them. If no socket pair could be made, they are left
    // untouched.
    const status_t status = client.call(std::move(request), &reply);
    *process = reply.process;
    if (key != nullptr) {
        *key = reply.channelKey;
    }
    return status;
}

// "echo", registered with tag 5 by a connection of this process on a channel of its own.
class EchoProcessTest : public DaemonTest {
  protected:
    void SetUp() override {
        // An ASSERT that fails in the base SetUp() returns only from that function; without this
        // wrapper the set-up would go on without a working daemon.
        ASSERT_NO_FATAL_FAILURE(DaemonTest::SetUp());
        service_.emplace(path_);
        caller_.emplace(path_);
        ASSERT_EQ(registerName(*service_, "echo", 5, &channel_, &process_, &key_), kOk);
    }

    // Optional, because the clients need `path_` and so are made only after the base class's
    // SetUp() has run.
    std::optional<TestClient> service_;
    std::optional<TestClient> caller_;
    // The service's end of the channel. Tests read offers from it, or reset it to end the
    // registration.
    UniqueFd channel_;
    protocol::ProcessKey process_ = 0;
    protocol::ChannelKey key_{};
};

// The request is built by hand instead of with lookUp(), so that the raw reply can be checked for
// descriptors before it is parsed.
TEST_F(EchoProcessTest, ALookupGivesATicketOfTheChannelsKeyForTheCallerAndSendsTheServiceNothing) {
    Parcel data = serviceManagerRequest();
    data.writeString16("echo");
    Parcel reply;
    ASSERT_EQ(caller_->transact(protocol::kFindService, data, &reply), kOk);
    // A lookup hands over no connection. The caller gets a ticket, and asks for a connection
    // separately with connect().
    EXPECT_EQ(reply.descriptorCount(), 0u);
    protocol::FindReply found;
    ASSERT_EQ(protocol::read(reply, &found), kOk);
    ASSERT_TRUE(found.found);
    EXPECT_EQ(found.process, process_);
    EXPECT_EQ(found.handle, 5u) << "an object's handle is its registration's tag";
    // The service and the caller are both connections of this test process, so its own ids are the
    // expected ones.
    EXPECT_EQ(found.server.pid, ::getpid());
    EXPECT_EQ(found.server.uid, ::getuid());
    EXPECT_EQ(found.server.gid, ::getgid());

    // The ticket is the channel's, for that registration and the caller's uid; the service
    // checks it itself, and hears nothing of the lookup.
    EXPECT_TRUE(ticketIsFor(key_, found.ticket, 5, ::getuid()));
    // Each of these two checks changes one value, first the uid and then the tag (5 to 6), which
    // shows that the ticket is bound to both.
    EXPECT_FALSE(ticketIsFor(key_, found.ticket, 5, ::getuid() + 1));
    EXPECT_FALSE(ticketIsFor(key_, found.ticket, 6, ::getuid()));
    EXPECT_TRUE(idle(channel_.get()));
}

TEST_F(EchoProcessTest, AConnectionToAProcessIsOfferedWithTheCallersCredentials) {
    UniqueFd connection;
    // The caller gets one end of a new connection in the reply, and the other end arrives on the
    // service's channel with the offer.
    ASSERT_EQ(caller_->connect(process_, &connection), kOk);
    ASSERT_TRUE(connection.valid());

    transport::FrameReader reader;
    protocol::ConnectionOffer offer;
    UniqueFd offered;
    ASSERT_TRUE(offerArrives(reader, channel_.get(), &offer, &offered));
    EXPECT_EQ(offer.pid, ::getpid());
    EXPECT_EQ(offer.uid, ::getuid());
    EXPECT_EQ(offer.gid, ::getgid());
    EXPECT_EQ(offer.tag, 0u) << "a connection serves the process, not one registration";
    // Checked in both directions, to show that the caller's end and the offered end belong to each
    // other.
    EXPECT_TRUE(connected(connection.get(), offered.get()));
    EXPECT_TRUE(connected(offered.get(), connection.get()));
}

TEST_F(EchoProcessTest, ConnectionsToAProcessWithNoOpenChannelAreNotFound) {
    UniqueFd connection;
    // The last two values are derived from the registered key and differ from it whatever it is,
    // so neither can name the process by accident.
    for (const protocol::ProcessKey unknown : {protocol::ProcessKey{0}, process_ + 1, ~process_}) {
        EXPECT_EQ(caller_->connect(unknown, &connection), kNameNotFound) << unknown;
        EXPECT_FALSE(connection.valid());
    }

    // Whether the daemon sees the channel's end first or fails to grant on it, the first lookup
    // after its end leaves the process without a channel.
    channel_.reset();
    protocol::FindReply found;
    ASSERT_EQ(caller_->lookUp("echo", &found), kOk);
    ASSERT_EQ(caller_->lookUp("echo", &found), kOk);
    EXPECT_FALSE(found.found);
    // The key is the one that was registered, so it is refused now only because the process's last
    // channel has ended.
    EXPECT_EQ(caller_->connect(process_, &connection), kNameNotFound);
    EXPECT_FALSE(connection.valid());
}

TEST_F(DaemonTest, ConnectionsReachAProcessWhileAnyOfItsChannelsIsOpen) {
    TestClient service(path_);
    TestClient caller(path_);
    UniqueFd older;
    UniqueFd newer;
    protocol::ProcessKey process = 0;
    ASSERT_EQ(registerName(service, "older", 1, &older, &process), kOk);
    // This overwrites `process` with the same key, since both registrations come from this
    // process.
    ASSERT_EQ(registerName(service, "newer", 2, &newer, &process), kOk);

    newer.reset();
    protocol::FindReply found;
    ASSERT_EQ(caller.lookUp("newer", &found), kOk);  // sees the end, or ends the channel itself
    ASSERT_EQ(caller.lookUp("newer", &found), kOk);
    ASSERT_FALSE(found.found);

    // The older channel still serves the process: connections to it are offered there.
    UniqueFd connection;
    // The process is asked for by key and not by name, so the daemon has to choose among its
    // channels and must pass over the one that ended.
    ASSERT_EQ(caller.connect(process, &connection), kOk);
    transport::FrameReader reader;
    protocol::ConnectionOffer offer;
    UniqueFd offered;
    ASSERT_TRUE(offerArrives(reader, older.get(), &offer, &offered));
    EXPECT_TRUE(connected(connection.get(), offered.get()));
}

TEST_F(DaemonTest, AProcessHasOneKeyForAllItsRegistrationsAndLookups) {
    TestClient service(path_);
    TestClient sameProcess(path_);
    TestClient caller(path_);
    std::vector<UniqueFd> channels(3);
    protocol::ProcessKey keys[3] = {};
    ASSERT_EQ(registerName(service, "first", 1, &channels[0], &keys[0]), kOk);
    ASSERT_EQ(registerName(service, "second", 2, &channels[1], &keys[1]), kOk);
    ASSERT_EQ(registerName(sameProcess, "third", 3, &channels[2], &keys[2]), kOk);
    protocol::RegisterReply joined;
    // An empty descriptor makes this registration join a channel that `service` brought earlier,
    // so the key is also checked on the path that brings no channel.
    ASSERT_EQ(service.call(protocol::RegisterRequest{"fourth", 4, UniqueFd()}, &joined), kOk);

    const protocol::ProcessKey key = keys[0];
    EXPECT_EQ(keys[1], key);
    EXPECT_EQ(keys[2], key) << "another connection of the same process";
    EXPECT_EQ(joined.process, key);
    // The key follows from the pid alone, which is why a second connection gets the same one.
    EXPECT_EQ(key, processKeyOf(::getpid()));
    std::vector<protocol::FindReply> found;
    ASSERT_EQ(caller.findMany({"first", "second", "third", "fourth"}, &found), kOk);
    for (const protocol::FindReply& one : found) {
        EXPECT_TRUE(one.found);
        EXPECT_EQ(one.process, key);
    }
}

TEST_F(DaemonTest, EveryLookupHasATicketOfItsOwn) {
    TestClient service(path_);
    UniqueFd channel;
    ASSERT_EQ(service.registerName("echo", &channel), kOk);

    TestClient caller(path_);
    TestClient other(path_);
    // Slots 0 and 1 are two lookups on one connection, and slot 2 is one from another connection.
    // The batch adds four for the same name, which makes seven tickets.
    std::vector<protocol::FindReply> found(3);
    ASSERT_EQ(caller.lookUp("echo", &found[0]), kOk);
    ASSERT_EQ(caller.lookUp("echo", &found[1]), kOk);
    ASSERT_EQ(other.lookUp("echo", &found[2]), kOk);
    std::vector<protocol::FindReply> batch;
    ASSERT_EQ(caller.findMany(std::vector<String16>(4, "echo"), &batch), kOk);
    found.insert(found.end(), batch.begin(), batch.end());

    for (size_t i = 0; i < found.size(); ++i) {
        ASSERT_TRUE(found[i].found) << i;
        EXPECT_NE(found[i].ticket, protocol::Ticket{}) << i;
        // Each ticket is compared with those before it, 21 pairs for seven tickets, so repeats
        // within the batch and across connections would both show.
        for (size_t j = 0; j < i; ++j) {
            EXPECT_NE(found[i].ticket, found[j].ticket) << i << " and " << j;
        }
        EXPECT_TRUE(ticketIsFor(service.lastChannelKey(), found[i].ticket,
                                static_cast<uint32_t>(found[i].handle), ::getuid()))
            << i;
    }
}

TEST_F(DaemonTest, UnknownNamesFindNothing) {
    TestClient client(path_);
    // An empty name and one of 300 characters are treated like an unknown one: the status is kOk
    // and `found` is false. A lookup does not refuse them.
    for (const String16& name :
         {String16("nobody.here"), String16(""), String16(std::u16string(300, u'x'))}) {
        protocol::FindReply found;
        EXPECT_EQ(client.lookUp(name, &found), kOk);
        EXPECT_FALSE(found.found);
    }
}

TEST_F(DaemonTest, ListsRegisteredNamesInOrder) {
    TestClient client(path_);
    std::vector<UniqueFd> channels(3);
    // Registered as b, c, a, so a list in order of registration would differ from the sorted one
    // that is expected.
    ASSERT_EQ(client.registerName("b.service", &channels[0]), kOk);
    ASSERT_EQ(client.registerName("c.service", &channels[1]), kOk);
    ASSERT_EQ(client.registerName("a.service", &channels[2]), kOk);

    std::vector<String16> names;
    // Starts as true, so the check below passes only if list() has cleared it.
    bool more = true;
    ASSERT_EQ(client.list(std::nullopt, &names, &more), kOk);
    EXPECT_EQ(names, (std::vector<String16>{"a.service", "b.service", "c.service"}));
    EXPECT_FALSE(more);
    // The list starts after the given name and leaves that name out, so a caller can pass the last
    // name it received to get the next part.
    ASSERT_EQ(client.list(String16("a.service"), &names, &more), kOk);
    EXPECT_EQ(names, (std::vector<String16>{"b.service", "c.service"}));
}

TEST_F(DaemonTest, ARegistrationEndsWithItsChannelNotWithItsClient) {
    // Declared outside the block so that the channel outlives the client that registered it.
    UniqueFd channel;
    {
        TestClient service(path_);
        ASSERT_EQ(service.registerName("lasting", &channel), kOk);
    }
    TestClient caller(path_);
    protocol::FindReply found;
    ASSERT_EQ(caller.lookUp("lasting", &found), kOk);
    EXPECT_TRUE(found.found);

    // Whether the daemon sees the channel's end first or fails to grant on it, the name is gone
    // after the first lookup since.
    channel.reset();
    ASSERT_EQ(caller.lookUp("lasting", &found), kOk);
    ASSERT_EQ(caller.lookUp("lasting", &found), kOk);
    EXPECT_FALSE(found.found);
    std::vector<String16> names;
    bool more = true;
    ASSERT_EQ(caller.list(std::nullopt, &names, &more), kOk);
    EXPECT_TRUE(names.empty());
}

// The tag that `found` names, whose ticket must be one of the channel of `key` for it.
uint32_t grantedTag(const protocol::ChannelKey& key, const protocol::FindReply& found) {
    // A mismatch is recorded as a failure but the tag is still returned, so the caller's own
    // comparison reports it as well.
    EXPECT_TRUE(ticketIsFor(key, found.ticket, static_cast<uint32_t>(found.handle), ::getuid()));
    return static_cast<uint32_t>(found.handle);
}

// The notice at the head of `channel` that a registration ended: its tag.
uint32_t endedTag(transport::FrameReader& reader, int channel) {
    Frame ended;
    if (const auto arrived = frameArrives(reader, channel, "a notice of an end", &ended);
        !arrived) {
        // The function returns a value, so it cannot use ASSERT. It records the failure and
        // returns 0, a value that none of its callers expects.
        ADD_FAILURE() << arrived.message();
        return 0;
    }
    EXPECT_EQ(ended.header.kind, static_cast<uint16_t>(FrameKind::kRegistrationEnded));
    return ended.header.code;
}

TEST_F(DaemonTest, RegistrationsOfAConnectionShareItsChannelAndAreOfferedByTag) {
    TestClient service(path_);
    UniqueFd channel;
    ASSERT_EQ(service.registerName("first", &channel, 7), kOk);
    // Brings no channel of its own: "second" is served on the channel that came with "first", and
    // the tags 9 and 7 tell the two apart.
    ASSERT_EQ(service.joinName("second", 9), kOk);

    // A refused registration leaves the connection's channel as it was, and its own is closed.
    UniqueFd refusedChannel;
    ASSERT_EQ(service.registerName("line\nbreak", &refusedChannel, 8), kBadValue);
    EXPECT_TRUE(streamEnds(refusedChannel.get()));
    ASSERT_EQ(service.joinName("third", 10), kOk);

    // Only the connection that brought a channel can add to it.
    TestClient caller(path_);
    // `caller` has brought no channel, and one that another connection of the same process brought
    // does not count.
    EXPECT_EQ(caller.joinName("third", 11), kInvalidOperation);

    // "second" is asked for twice. The expected tags 9, 7, 9 show that the answers follow the
    // order of the names and that a repeated name gets an answer each time.
    const std::vector<String16> names{String16("second"), String16("first"), String16("second")};
    std::vector<protocol::FindReply> found;
    ASSERT_EQ(caller.findMany(names, &found), kOk);
    ASSERT_EQ(found.size(), 3u);
    transport::FrameReader reader;
    EXPECT_EQ(grantedTag(service.lastChannelKey(), found[0]), 9u);
    EXPECT_EQ(grantedTag(service.lastChannelKey(), found[1]), 7u);
    EXPECT_EQ(grantedTag(service.lastChannelKey(), found[2]), 9u);
    protocol::FindReply third;
    ASSERT_EQ(caller.lookUp("third", &third), kOk);
    EXPECT_EQ(grantedTag(service.lastChannelKey(), third), 10u);

    // Another connection of the same user takes "second": the channel hears that tag 9 ended and
    // goes on serving "first".
    TestClient successor(path_);
    UniqueFd successorChannel;
    ASSERT_EQ(successor.registerName("second", &successorChannel, 1), kOk);
    // The notice must be the first frame on the channel, which also shows that the lookups above
    // sent the service nothing.
    EXPECT_EQ(endedTag(reader, channel.get()), 9u);
    protocol::FindReply first;
    ASSERT_EQ(caller.lookUp("first", &first), kOk);
    EXPECT_EQ(grantedTag(service.lastChannelKey(), first), 7u);

    // The end of the channel ends every registration on it.
    channel.reset();
    // "second" outlives the old channel because it now belongs to the successor's, with tag 1.
    protocol::FindReply second;
    ASSERT_EQ(caller.lookUp("second", &second), kOk);
    EXPECT_TRUE(second.found);
    EXPECT_EQ(second.handle, 1u);
    ASSERT_EQ(caller.lookUp("first", &first), kOk);  // sees the end, or ends the channel itself
    ASSERT_EQ(caller.lookUp("first", &first), kOk);
    EXPECT_FALSE(first.found);
}

TEST_F(DaemonTest, RegisteringAgainReplacesAndClosesAnOldChannelThatServesNoOther) {
    TestClient client(path_);
    UniqueFd oldChannel;
    UniqueFd newChannel;
    ASSERT_EQ(client.registerName("echo", &oldChannel, 3), kOk);
    // The old channel served "echo" alone, so replacing that name leaves it with no registration,
    // and the daemon closes it after the notice.
    ASSERT_EQ(client.registerName("echo", &newChannel), kOk);
    transport::FrameReader oldReader;
    // The notice has to be read before the end of the stream can be seen.
    EXPECT_EQ(endedTag(oldReader, oldChannel.get()), 3u);
    EXPECT_TRUE(streamEnds(oldChannel.get()));

    protocol::FindReply found;
    ASSERT_EQ(client.lookUp("echo", &found), kOk);
    transport::FrameReader reader;
    // The replacement was registered without a tag, so the helper's default of 0 is expected, with
    // a ticket of the new channel's key.
    EXPECT_EQ(grantedTag(client.lastChannelKey(), found), 0u);
}

TEST_F(DaemonTest, OneWayRequestsAreRefusedAndEndTheirConnection) {
    // Both codes get the same bytes, a complete registration with tag 0. Sent as an ordinary call,
    // the registration would be valid, so being one-way is what gets it refused.
    for (const uint32_t code : {protocol::kRegisterService, protocol::kFindService}) {
        TestClient client(path_);
        UniqueFd serviceEnd;
        UniqueFd channel;
        ASSERT_EQ(transport::makeSocketPair(&serviceEnd, &channel), kOk);
        Parcel data = serviceManagerRequest();
        data.writeString16("quiet");
        data.writeInt32(0);
        ParcelTransport::writeConnection(data, std::move(channel));
        ASSERT_EQ(client.send(code, data, kInvokeOneWay), kOk);
        // While this copy is open the stream cannot end, and the check below could not tell
        // whether the daemon had closed its own.
        data.clear();  // our copy of the channel

        // Nothing was registered: the channel and the connection end, without a reply.
        EXPECT_TRUE(streamEnds(serviceEnd.get())) << code;
        EXPECT_TRUE(client.peerClosed()) << code;
        TestClient other(path_);
        protocol::FindReply found;
        ASSERT_EQ(other.lookUp("quiet", &found), kOk);
        EXPECT_FALSE(found.found);
    }
}

TEST_F(DaemonTest, DescriptorsParkedAheadOfTheirFrameAreBoundedByWhatAFrameCarries) {
    TestClient client(path_);
    std::vector<UniqueFd> kept;
    std::vector<UniqueFd> sent;
    // The bound is inclusive, so this makes one pair more than may be parked.
    for (size_t i = 0; i <= kMaxParkedDescriptorsPerConnection; ++i) {
        ASSERT_EQ(transport::makeSocketPair(&kept.emplace_back(), &sent.emplace_back()), kOk);
    }
    std::vector<int> descriptors;
    for (const UniqueFd& fd : sent) {
        descriptors.push_back(fd.get());
    }
    // A frame's first byte with as many descriptors as a frame carries: they wait for the rest.
    const uint8_t byte = 0;
    // One byte is less than a frame header, so the daemon cannot yet tell which frame the
    // descriptors belong to and has to hold them.
    ASSERT_EQ(client.sendBytes(std::span(&byte, 1),
                               std::span(descriptors).first(kMaxParkedDescriptorsPerConnection)),
              kOk);
    // One more, and the connection ends with every one of them closed.
    ASSERT_EQ(client.sendBytes(std::span(&byte, 1), std::span(descriptors).last(1)), kOk);
    // Closes the test's own copies. The kept ends can then see an end only if the daemon has
    // closed each descriptor it received, both the parked ones and the one too many.
    sent.clear();
    EXPECT_TRUE(client.peerClosed());
    for (const UniqueFd& end : kept) {
        EXPECT_TRUE(streamEnds(end.get()));
    }
}

TEST_F(DaemonTest, UnexpectedDescriptorsAreClosed) {
    TestClient client(path_);
    UniqueFd kept;
    UniqueFd sent;
    ASSERT_EQ(transport::makeSocketPair(&kept, &sent), kOk);
    Parcel data = serviceManagerRequest();
    data.writeString16("echo");
    ParcelTransport::writeConnection(data, std::move(sent));
    Parcel reply;
    // The refusal keeps the connection open, so the descriptor has to be closed as part of
    // handling the request, not by a hang-up.
    ASSERT_EQ(client.transact(protocol::kFindService, data, &reply), kBadValue);
    data.clear();  // our copy of the sent end
    EXPECT_TRUE(streamEnds(kept.get()));
}

TEST_F(DaemonTest, ABrokenStreamEndsOnlyItsOwnConnection) {
    // Starts from the header of a valid token query and applies one change, so that change is the
    // only reason for the daemon to end the connection.
    const auto headerBytes = [](auto change) {
        FrameHeader header;
        header.kind = static_cast<uint16_t>(FrameKind::kTransaction);
        header.code = kTokenQueryCode;
        change(&header);
        std::vector<uint8_t> bytes(sizeof(header));
        std::memcpy(bytes.data(), &header, sizeof(header));
        return bytes;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        // When set, one frame with this status must come before the connection ends.
        status_t lastWord;  // kOk: the daemon just hangs up
    };
    const Case cases[] = {
        {"garbage", std::vector<uint8_t>(sizeof(FrameHeader), 0xA5), kOk},
        {"a reply frame from a client",
         headerBytes([](FrameHeader* h) { h->kind = static_cast<uint16_t>(FrameKind::kReply); }),
         kOk},
        {"an offer frame from a client", headerBytes([](FrameHeader* h) {
             h->kind = static_cast<uint16_t>(FrameKind::kConnectionOffer);
         }),
         kOk},
        {"an oversized payload", headerBytes([](FrameHeader* h) {
             h->payloadSize = static_cast<uint32_t>(transport::kMaxPayloadBytes + 1);
         }),
         kTooLarge},
        {"a request larger than any the daemon takes",
         [&] {
             // The header announces 1,048,576 bytes but only kMaxRequestBytes follow, so the
             // refusal must come without waiting for the rest of the payload.
             auto bytes = headerBytes([](FrameHeader* h) { h->payloadSize = 1u << 20; });
             bytes.resize(bytes.size() + kMaxRequestBytes);
             return bytes;
         }(),
         kTooLarge},
        {"too many descriptors", headerBytes([](FrameHeader* h) {
             // No descriptors are sent with it: the count in the header is enough for the refusal.
             h->descriptorCount = static_cast<uint32_t>(transport::kMaxDescriptorsPerFrame + 1);
         }),
         kTooLarge},
    };
    // Opened before the broken connections and used after each of them, so it shows that a
    // connection already being served is not disturbed.
    TestClient bystander(path_);
    for (const Case& c : cases) {
        TestClient broken(path_);
        // The whole case must go out in one send, since a shorter one would test a truncated frame
        // instead.
        ASSERT_EQ(::send(broken.fd(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.bytes.size()));
        Frame frame;
        if (c.lastWord != kOk) {
            ASSERT_EQ(broken.receive(&frame), kOk) << c.what;
            EXPECT_EQ(frame.header.status, c.lastWord) << c.what;
        }
        // With or without a last word, the stream then ends and nothing more arrives.
        EXPECT_EQ(broken.receive(&frame), kDeadObject) << c.what;

        Parcel reply;
        EXPECT_EQ(bystander.transact(kTokenQueryCode, Parcel(), &reply), kOk) << c.what;
    }
}

TEST_F(DaemonTest, AClientThatDoesNotReadStallsNoOneElse) {
    TestClient greedy(path_);
    ASSERT_EQ(transport::setNonBlocking(greedy.fd(), true), kOk);
    const std::vector<uint8_t> query = transactionBytes(kTokenQueryCode, Parcel());
    // The daemon stops reading once a reply waits, so the sockets fill and sending stops.
    constexpr size_t kEnough = 1u << 20;
    // Counts sends that took at least one byte. The last may have taken only part of a query,
    // which is harmless because nothing reads this connection's replies.
    size_t sent = 0;
    while (sent < kEnough &&
           (::send(greedy.fd(), query.data(), query.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0)) {
        ++sent;
    }
    // The loop stopped because a send failed, not because it reached kEnough. That limit lets the
    // test end with a failure if the daemon keeps on reading.
    EXPECT_LT(sent, kEnough);

    // The greedy connection is still open with its replies unread, so an answer here shows that
    // the daemon does not block while writing to it.
    TestClient other(path_);
    Parcel reply;
    EXPECT_EQ(other.transact(kTokenQueryCode, Parcel(), &reply), kOk);
    EXPECT_EQ(reply.readString16(), kToken);
}

}  // namespace
}  // namespace velorin::servicemanager::testing
