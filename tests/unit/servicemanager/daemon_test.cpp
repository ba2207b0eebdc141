#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "daemon_test_support.h"
#include "parcel/parcel_transport.h"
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

TEST_F(DaemonTest, RequestsAreCheckedBeforeTheyAreServed) {
    struct Case {
        const char* what;
        uint32_t code;
        std::function<void(Parcel*)> build;
        status_t expected;
    };
    const auto socketEnd = [] {
        UniqueFd first;
        UniqueFd second;
        EXPECT_EQ(transport::makeSocketPair(&first, &second), kOk);
        return first;
    };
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
             p->writeInt32(1);
         },
         kInvalidOperation},
        {"register with a descriptor but no channel item", protocol::kRegisterService,
         [&](Parcel* p) {
             *p = serviceManagerRequest();
             p->writeString16("echo");
             p->writeInt32(1);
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
             ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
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
    EXPECT_EQ(reply.readString16(), kToken);
    EXPECT_EQ(reply.dataAvailable(), 0u);
}

TEST_F(DaemonTest, LookupOffersTheServiceAConnectionWithTheCallersCredentials) {
    TestClient service(path_);
    TestClient caller(path_);
    UniqueFd channel;
    ASSERT_EQ(service.registerName("echo", &channel), kOk);

    UniqueFd connection;
    ASSERT_EQ(caller.find("echo", &connection), kOk);
    ASSERT_TRUE(connection.valid());

    transport::FrameReader reader;
    Frame offer;
    ASSERT_TRUE(frameArrives(reader, channel.get(), "the offer of the lookup", &offer));
    EXPECT_EQ(offer.header.kind, static_cast<uint16_t>(FrameKind::kConnectionOffer));
    protocol::ConnectionOffer credentials;
    ASSERT_EQ(protocol::read(offer.payload, &credentials), kOk);
    EXPECT_EQ(credentials.pid, ::getpid());
    EXPECT_EQ(credentials.uid, ::getuid());
    EXPECT_EQ(credentials.gid, ::getgid());
    ASSERT_EQ(offer.descriptors.size(), 1u);
    EXPECT_TRUE(connected(connection.get(), offer.descriptors[0].get()));
    EXPECT_TRUE(connected(offer.descriptors[0].get(), connection.get()));
}

TEST_F(DaemonTest, UnknownNamesFindNothing) {
    TestClient client(path_);
    for (const String16& name :
         {String16("nobody.here"), String16(""), String16(std::u16string(300, u'x'))}) {
        UniqueFd connection;
        EXPECT_EQ(client.find(name, &connection), kOk);
        EXPECT_FALSE(connection.valid());
    }
}

TEST_F(DaemonTest, ListsRegisteredNamesInOrder) {
    TestClient client(path_);
    std::vector<UniqueFd> channels(3);
    ASSERT_EQ(client.registerName("b.service", &channels[0]), kOk);
    ASSERT_EQ(client.registerName("c.service", &channels[1]), kOk);
    ASSERT_EQ(client.registerName("a.service", &channels[2]), kOk);

    std::vector<String16> names;
    bool more = true;
    ASSERT_EQ(client.list(std::nullopt, &names, &more), kOk);
    EXPECT_EQ(names, (std::vector<String16>{"a.service", "b.service", "c.service"}));
    EXPECT_FALSE(more);
    ASSERT_EQ(client.list(String16("a.service"), &names, &more), kOk);
    EXPECT_EQ(names, (std::vector<String16>{"b.service", "c.service"}));
}

TEST_F(DaemonTest, ARegistrationEndsWithItsChannelNotWithItsClient) {
    UniqueFd channel;
    {
        TestClient service(path_);
        ASSERT_EQ(service.registerName("lasting", &channel), kOk);
    }
    TestClient caller(path_);
    UniqueFd connection;
    ASSERT_EQ(caller.find("lasting", &connection), kOk);
    EXPECT_TRUE(connection.valid());

    // Whether the daemon sees the channel's end first or fails to offer on it, the name is gone.
    channel.reset();
    ASSERT_EQ(caller.find("lasting", &connection), kOk);
    EXPECT_FALSE(connection.valid());
    std::vector<String16> names;
    bool more = true;
    ASSERT_EQ(caller.list(std::nullopt, &names, &more), kOk);
    EXPECT_TRUE(names.empty());
}

// The offer at the head of `channel`: its tag, with its descriptor connected to `connection`.
uint32_t offeredTag(transport::FrameReader& reader, int channel, int connection) {
    Frame offer;
    if (const auto arrived = frameArrives(reader, channel, "an offer", &offer); !arrived) {
        ADD_FAILURE() << arrived.message();
        return 0;
    }
    EXPECT_EQ(offer.header.kind, static_cast<uint16_t>(FrameKind::kConnectionOffer));
    protocol::ConnectionOffer payload;
    if (protocol::read(offer.payload, &payload) != kOk || offer.descriptors.size() != 1) {
        ADD_FAILURE() << "not an offer";
        return 0;
    }
    EXPECT_TRUE(connected(connection, offer.descriptors[0].get()));
    return payload.tag;
}

// The notice at the head of `channel` that a registration ended: its tag.
uint32_t endedTag(transport::FrameReader& reader, int channel) {
    Frame ended;
    if (const auto arrived = frameArrives(reader, channel, "a notice of an end", &ended);
        !arrived) {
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
    ASSERT_EQ(service.joinName("second", 9), kOk);

    // A refused registration leaves the connection's channel as it was, and its own is closed.
    UniqueFd refusedChannel;
    ASSERT_EQ(service.registerName("line\nbreak", &refusedChannel, 8), kBadValue);
    EXPECT_TRUE(streamEnds(refusedChannel.get()));
    ASSERT_EQ(service.joinName("third", 10), kOk);

    // Only the connection that brought a channel can add to it.
    TestClient caller(path_);
    EXPECT_EQ(caller.joinName("third", 11), kInvalidOperation);

    const std::vector<String16> names{String16("second"), String16("first"), String16("second")};
    std::vector<UniqueFd> connections;
    ASSERT_EQ(caller.findMany(names, &connections), kOk);
    ASSERT_EQ(connections.size(), 3u);
    transport::FrameReader reader;
    EXPECT_EQ(offeredTag(reader, channel.get(), connections[0].get()), 9u);
    EXPECT_EQ(offeredTag(reader, channel.get(), connections[1].get()), 7u);
    EXPECT_EQ(offeredTag(reader, channel.get(), connections[2].get()), 9u);
    UniqueFd toThird;
    ASSERT_EQ(caller.find("third", &toThird), kOk);
    EXPECT_EQ(offeredTag(reader, channel.get(), toThird.get()), 10u);

    // Another connection of the same user takes "second": the channel hears that tag 9 ended and
    // goes on serving "first".
    TestClient successor(path_);
    UniqueFd successorChannel;
    ASSERT_EQ(successor.registerName("second", &successorChannel, 1), kOk);
    EXPECT_EQ(endedTag(reader, channel.get()), 9u);
    UniqueFd connection;
    ASSERT_EQ(caller.find("first", &connection), kOk);
    EXPECT_EQ(offeredTag(reader, channel.get(), connection.get()), 7u);

    // The end of the channel ends every registration on it.
    channel.reset();
    ASSERT_EQ(caller.find("second", &connection), kOk);
    EXPECT_TRUE(connection.valid());
    UniqueFd gone;
    ASSERT_EQ(caller.find("first", &gone), kOk);
    EXPECT_FALSE(gone.valid());
}

TEST_F(DaemonTest, RegisteringAgainReplacesAndClosesAnOldChannelThatServesNoOther) {
    TestClient client(path_);
    UniqueFd oldChannel;
    UniqueFd newChannel;
    ASSERT_EQ(client.registerName("echo", &oldChannel, 3), kOk);
    ASSERT_EQ(client.registerName("echo", &newChannel), kOk);
    transport::FrameReader oldReader;
    EXPECT_EQ(endedTag(oldReader, oldChannel.get()), 3u);
    EXPECT_TRUE(streamEnds(oldChannel.get()));

    UniqueFd connection;
    ASSERT_EQ(client.find("echo", &connection), kOk);
    transport::FrameReader reader;
    EXPECT_EQ(offeredTag(reader, newChannel.get(), connection.get()), 0u);
}

TEST_F(DaemonTest, OneWayRequestsAreRefusedAndEndTheirConnection) {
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
        data.clear();  // our copy of the channel

        // Nothing was registered: the channel and the connection end, without a reply.
        EXPECT_TRUE(streamEnds(serviceEnd.get())) << code;
        EXPECT_TRUE(client.peerClosed()) << code;
        TestClient other(path_);
        UniqueFd connection;
        ASSERT_EQ(other.find("quiet", &connection), kOk);
        EXPECT_FALSE(connection.valid());
    }
}

TEST_F(DaemonTest, DescriptorsParkedAheadOfTheirFrameAreBoundedByWhatAFrameCarries) {
    TestClient client(path_);
    std::vector<UniqueFd> kept;
    std::vector<UniqueFd> sent;
    for (size_t i = 0; i <= kMaxParkedDescriptorsPerConnection; ++i) {
        ASSERT_EQ(transport::makeSocketPair(&kept.emplace_back(), &sent.emplace_back()), kOk);
    }
    std::vector<int> descriptors;
    for (const UniqueFd& fd : sent) {
        descriptors.push_back(fd.get());
    }
    // A frame's first byte with as many descriptors as a frame carries: they wait for the rest.
    const uint8_t byte = 0;
    ASSERT_EQ(client.sendBytes(std::span(&byte, 1),
                               std::span(descriptors).first(kMaxParkedDescriptorsPerConnection)),
              kOk);
    // One more, and the connection ends with every one of them closed.
    ASSERT_EQ(client.sendBytes(std::span(&byte, 1), std::span(descriptors).last(1)), kOk);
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
    ASSERT_EQ(client.transact(protocol::kFindService, data, &reply), kBadValue);
    data.clear();  // our copy of the sent end
    EXPECT_TRUE(streamEnds(kept.get()));
}

TEST_F(DaemonTest, ABrokenStreamEndsOnlyItsOwnConnection) {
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
             auto bytes = headerBytes([](FrameHeader* h) { h->payloadSize = 1u << 20; });
             bytes.resize(bytes.size() + kMaxRequestBytes);
             return bytes;
         }(),
         kTooLarge},
        {"too many descriptors", headerBytes([](FrameHeader* h) {
             h->descriptorCount = static_cast<uint32_t>(transport::kMaxDescriptorsPerFrame + 1);
         }),
         kTooLarge},
    };
    TestClient bystander(path_);
    for (const Case& c : cases) {
        TestClient broken(path_);
        ASSERT_EQ(::send(broken.fd(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.bytes.size()));
        Frame frame;
        if (c.lastWord != kOk) {
            ASSERT_EQ(broken.receive(&frame), kOk) << c.what;
            EXPECT_EQ(frame.header.status, c.lastWord) << c.what;
        }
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
    size_t sent = 0;
    while (sent < kEnough &&
           (::send(greedy.fd(), query.data(), query.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0)) {
        ++sent;
    }
    EXPECT_LT(sent, kEnough);

    TestClient other(path_);
    Parcel reply;
    EXPECT_EQ(other.transact(kTokenQueryCode, Parcel(), &reply), kOk);
    EXPECT_EQ(reply.readString16(), kToken);
}

TEST_F(DaemonTest, LookupsOfAServiceThatTakesNoOffersAreRefusedUntilItDoes) {
    TestClient service(path_);
    TestClient caller(path_);
    UniqueFd channel;
    ASSERT_EQ(service.registerName("stuck", &channel), kOk);

    constexpr size_t kEnough = 100000;
    size_t offered = 0;
    status_t status = kOk;
    for (; offered < kEnough; ++offered) {
        UniqueFd connection;
        status = caller.find("stuck", &connection);
        if (status != kOk) {
            break;
        }
    }
    EXPECT_EQ(status, kWouldBlock);
    EXPECT_GE(offered, kMaxQueuedOffersPerChannel);

    transport::FrameReader reader;
    for (size_t i = 0; i < offered; ++i) {
        Frame offer;
        ASSERT_TRUE(frameArrives(reader, channel.get(), "a queued offer", &offer)) << i;
    }
    UniqueFd connection;
    EXPECT_EQ(caller.find("stuck", &connection), kOk);
    EXPECT_TRUE(connection.valid());
}

}  // namespace
}  // namespace velorin::servicemanager::testing
