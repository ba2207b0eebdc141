/*
 * Checks the wire form of the messages exchanged with the service manager, through the overloaded
 * write and read functions. Parcel messages are written, rewound and read back to show that every
 * field survives, and hand-built parcels then show which status a malformed message gets. Watch
 * events and connection offers do not travel as parcels, so their bytes are compared directly and
 * then altered. The last test ties the size computed for a listed name to what a page really grows
 * by.
 */
#include "protocol/service_manager_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../parcel/parcel_test_util.h"
#include "parcel/parcel_transport.h"

namespace velorin::protocol {
namespace {

using velorin::testing::makePipe;
using velorin::testing::Pipe;
using velorin::testing::sameFile;

// What `message` reads back as, once written.
template <typename Message>
Message roundTrip(Message message) {
    // The message is taken by value and moved into write, so messages that own a descriptor can
    // pass through here too. The checks are EXPECTs because a fatal ASSERT cannot be used in a
    // function that returns a value.
    Parcel data;
    EXPECT_EQ(write(std::move(message), &data), kOk);
    data.setDataPosition(0);
    Message back;
    EXPECT_EQ(read(data, &back), kOk);
    // The status alone would not show a read that stops early, since a find request with extra
    // bytes after its name still reads as kOk.
    EXPECT_EQ(data.dataAvailable(), 0u) << "a read leaves items of its own message unread";
    return back;
}

TEST(ServiceManagerProtocolTest, RequestsReadBackAsWritten) {
    EXPECT_EQ(roundTrip(FindRequest{String16("echo")}).name, String16("echo"));

    // The empty name in the middle must keep its place and not be dropped or end the list.
    const std::vector<String16> names{String16("a"), String16(""), String16("b.c")};
    EXPECT_EQ(roundTrip(FindManyRequest{names}).names, names);

    // A missing starting name has to stay distinct from a given one, so both forms are read back.
    EXPECT_EQ(roundTrip(ListRequest{}).after, std::nullopt);
    EXPECT_EQ(roundTrip(ListRequest{String16("after")}).after, String16("after"));

    const Pipe channel = makePipe();
    // The request owns its descriptor, so it gets a duplicate and the pipe's own end stays open
    // for the comparison below. The tag is above the largest int32_t, which shows that it comes
    // back unsigned and not as -16.
    RegisterRequest withChannel{String16("svc"), 0xfffffff0u,
                                UniqueFd(::dup(channel.readEnd.get()))};
    const RegisterRequest brought = roundTrip(std::move(withChannel));
    EXPECT_EQ(brought.name, String16("svc"));
    EXPECT_EQ(brought.tag, 0xfffffff0u);
    ASSERT_TRUE(brought.channel.valid());
    // Descriptor numbers may differ after the trip, so what is compared is the file behind them.
    EXPECT_TRUE(sameFile(brought.channel.get(), channel.readEnd.get()));
    // A registration may come without a channel; the read then succeeds and leaves the descriptor
    // invalid.
    const RegisterRequest joining = roundTrip(RegisterRequest{String16("svc"), 3, UniqueFd()});
    EXPECT_EQ(joining.tag, 3u);
    EXPECT_FALSE(joining.channel.valid());

    // There is no field to compare, so the checks inside roundTrip are the whole test: it writes,
    // reads and leaves nothing behind.
    roundTrip(WatchChannelRequest{});
    const WatchRequest watch = roundTrip(WatchRequest{String16("svc"), 0xfffffff1u});
    EXPECT_EQ(watch.name, String16("svc"));
    EXPECT_EQ(watch.tag, 0xfffffff1u);
    EXPECT_EQ(roundTrip(CancelWatchRequest{7}).tag, 7u);
}

TEST(ServiceManagerProtocolTest, RepliesReadBackAsWritten) {
    EXPECT_EQ(roundTrip(TokenReply{String16(kServiceManagerToken)}).token,
              String16(kServiceManagerToken));
    // A default reply means "not found", which is also how it is used inside the batch below.
    EXPECT_FALSE(roundTrip(FindReply{}).found);

    const ServingProcess server{42, 1000, 1001};
    Ticket ticket{};
    for (size_t i = 0; i < ticket.size(); ++i) {
        // Each byte differs from its neighbours and has its top bit set, so swapped, lost or
        // sign-extended bytes would show.
        ticket[i] = static_cast<uint8_t>(0xf0 + i);
    }
    // The upper and lower halves of both 64-bit numbers differ and are not zero, so a dropped or
    // exchanged half would fail the comparisons.
    const FindReply found =
        roundTrip(FindReply{true, 0x123456789abcdef0u, 0xfffffffe00000001u, ticket, server});
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.process, 0x123456789abcdef0u);
    EXPECT_EQ(found.handle, 0xfffffffe00000001u);
    EXPECT_EQ(found.ticket, ticket);
    EXPECT_EQ(found.server, server);

    FindManyReply many;
    many.found.push_back(FindReply{true, 7, 1, ticket, server});
    // An answer of "not found" between two found ones must hold its position, since answers are
    // matched to the names by index. It is also shorter than its neighbours, so the third answer
    // reads correctly only if the second takes exactly its own bytes.
    many.found.emplace_back();
    many.found.push_back(FindReply{true, 8, 2, Ticket{}, ServingProcess{43, 0, 0}});
    const FindManyReply manyRead = roundTrip(std::move(many));
    // Fatal, because the lines below index the vector.
    ASSERT_EQ(manyRead.found.size(), 3u);
    EXPECT_EQ(manyRead.found[0].process, 7u);
    EXPECT_EQ(manyRead.found[0].ticket, ticket);
    EXPECT_FALSE(manyRead.found[1].found);
    EXPECT_EQ(manyRead.found[2].handle, 2u);
    EXPECT_EQ(manyRead.found[2].server, (ServingProcess{43, 0, 0}));

    // Both the highest and the lowest bit are set, so cutting the number to 32 bits or treating it
    // as signed on the way would be noticed.
    EXPECT_EQ(roundTrip(ConnectRequest{0x8000000000000001u}).process, 0x8000000000000001u);
    const Pipe pipe = makePipe();
    const ConnectReply connected = roundTrip(ConnectReply{UniqueFd(::dup(pipe.readEnd.get()))});
    ASSERT_TRUE(connected.connection.valid());
    EXPECT_TRUE(sameFile(connected.connection.get(), pipe.readEnd.get()));
    protocol::ChannelKey key{};
    for (size_t i = 0; i < key.size(); ++i) {
        // Rising values make each byte of the key depend on its position, so a change of order is
        // caught as well as a change of content.
        key[i] = static_cast<uint8_t>(0xa0 + i);
    }
    const RegisterReply registered = roundTrip(RegisterReply{0xabcdef, key, 0x1122334455667788});
    EXPECT_EQ(registered.process, 0xabcdefu);
    EXPECT_EQ(registered.channelKey, key);
    EXPECT_EQ(registered.clockMs, 0x1122334455667788u);
    const WatchChannelReply watching =
        roundTrip(WatchChannelReply{UniqueFd(::dup(pipe.readEnd.get()))});
    ASSERT_TRUE(watching.channel.valid());
    EXPECT_TRUE(sameFile(watching.channel.get(), pipe.readEnd.get()));
    // Replies without fields, checked by roundTrip alone.
    roundTrip(WatchReply{});
    roundTrip(CancelWatchReply{});

    const ListReply page = roundTrip(ListReply{{String16("a"), String16("b")}, true});
    EXPECT_EQ(page.names, (std::vector<String16>{String16("a"), String16("b")}));
    EXPECT_TRUE(page.more);
    // A default page is an empty last page.
    EXPECT_FALSE(roundTrip(ListReply{}).more);
}

TEST(ServiceManagerProtocolTest, EveryRequestButTheTokenQueryStartsWithTheToken) {
    Parcel data;
    ASSERT_EQ(write(FindRequest{String16("echo")}, &data), kOk);
    data.setDataPosition(0);
    // Enforcing the token reads from the start of the parcel, so success shows that the token is
    // the first item.
    EXPECT_EQ(data.enforceInterfaceToken(String16(kServiceManagerToken)), kOk);

    Parcel query;
    ASSERT_EQ(write(TokenQuery{}, &query), kOk);
    // The query writes nothing at all, not even the token, which is what its reply brings.
    EXPECT_EQ(query.dataSize(), 0u);
}

// A parcel that `build` fills, ready to be read.
Parcel built(const std::function<void(Parcel*)>& build) {
    Parcel data;
    build(&data);
    data.setDataPosition(0);
    return data;
}

// As a plain function this can serve as a step inside a longer build, or be the whole build of a
// case where the request ends right after its token.
void token(Parcel* p) {
    p->writeInterfaceToken(String16(kServiceManagerToken));
}

// One malformed or borderline message: build writes what the peer sent, read decodes it as a
// chosen message type, and expected is the status that must come out.
struct ReadCase {
    const char* what;
    std::function<void(Parcel*)> build;
    std::function<status_t(const Parcel&)> read;
    status_t expected;
};

// Picks the read overload for Message and hides the type, so that cases for different messages fit
// in one table. The decoded message is dropped, as only the status counts.
template <typename Message>
std::function<status_t(const Parcel&)> reads() {
    return [](const Parcel& data) {
        Message message;
        return read(data, &message);
    };
}

void expectReads(const std::vector<ReadCase>& cases) {
    for (const ReadCase& c : cases) {
        const Parcel data = built(c.build);
        // Not fatal, so one wrong status does not hide the cases after it; the label tells which
        // one failed.
        EXPECT_EQ(c.read(data), c.expected) << c.what;
    }
}

// The statuses follow a pattern: kBadType for a wrong token or a wrong kind of item,
// kNotEnoughData where the parcel ends too early, and kBadValue for a count out of range or for
// content that the message must not carry.
TEST(ServiceManagerProtocolTest, RequestReadsRefuseWhatThePeerGotWrong) {
    // Adds a connection item with a real descriptor. A pipe's read end will do, since nothing is
    // ever sent through it.
    const auto descriptor = [](Parcel* p) {
        ParcelTransport::writeConnection(*p, makePipe().readEnd);
    };
    expectReads({
        {"no token", [](Parcel*) {}, reads<FindRequest>(), kBadType},
        {"another token",
         [](Parcel* p) {
             p->writeInterfaceToken(String16("velorin.other"));
             // The name is well formed, so the refusal can only come from the token before it.
             p->writeString16(String16("echo"));
         },
         reads<FindRequest>(), kBadType},
        // A peer of the earlier protocol, whose tickets its services took from the service
        // manager's grants: refused before anything of its request is read.
        {"a registration with the earlier version's token",
         [](Parcel* p) {
             p->writeInterfaceToken(String16("velorin.registry.v2"));
             p->writeString16(String16("echo"));
             p->writeInt32(1);
         },
         reads<RegisterRequest>(), kBadType},
        {"a lookup with the earlier version's token",
         [](Parcel* p) {
             p->writeInterfaceToken(String16("velorin.registry.v2"));
             p->writeString16(String16("echo"));
         },
         reads<FindRequest>(), kBadType},
        {"a find without a name", token, reads<FindRequest>(), kNotEnoughData},
        {"a find with a descriptor",
         [&](Parcel* p) {
             token(p);
             p->writeString16(String16("echo"));
             // Extra plain bytes after the name are accepted in the next case, but a descriptor is
             // not.
             descriptor(p);
         },
         reads<FindRequest>(), kBadValue},
        {"a find with bytes after the name, which a later version may add",
         [](Parcel* p) {
             token(p);
             p->writeString16(String16("echo"));
             p->writeInt32(1);
         },
         reads<FindRequest>(), kOk},
        {"a token query with a descriptor", descriptor, reads<TokenQuery>(), kBadValue},
        {"a batch of none",
         [](Parcel* p) {
             token(p);
             // A batch has to ask for at least one name.
             p->writeInt32(0);
         },
         reads<FindManyRequest>(), kBadValue},
        {"a batch of a negative count",
         [](Parcel* p) {
             token(p);
             p->writeInt32(-1);
         },
         reads<FindManyRequest>(), kBadValue},
        {"a batch over the limit",
         [](Parcel* p) {
             token(p);
             // No names follow, yet the result is kBadValue and not kNotEnoughData, so the count
             // is judged before any name is read.
             p->writeInt32(static_cast<int32_t>(kMaxNamesPerFind + 1));
         },
         reads<FindManyRequest>(), kBadValue},
        {"a batch that announces more names than its bytes hold",
         [](Parcel* p) {
             token(p);
             // Two is an allowed count, so this fails only when the second name is read and the
             // data has run out.
             p->writeInt32(2);
             p->writeString16(String16("a"));
         },
         reads<FindManyRequest>(), kNotEnoughData},
        {"a list after a cut-off name",
         [](Parcel* p) {
             token(p);
             // The 10 stands where the length of the name would be, and none of its characters
             // follow.
             p->writeInt32(10);
         },
         reads<ListRequest>(), kNotEnoughData},
        {"a registration without a tag",
         [](Parcel* p) {
             token(p);
             p->writeString16(String16("svc"));
         },
         reads<RegisterRequest>(), kNotEnoughData},
        {"a registration whose channel item has no descriptor",
         [&](Parcel* p) {
             token(p);
             p->writeString16(String16("svc"));
             p->writeInt32(1);
             // Writes the words of a connection item by hand, so that the parcel claims a
             // connection while no descriptor is attached to it.
             p->writeInt32(ParcelTransport::kObjectKindConnection);
             p->writeInt32(0);
         },
         reads<RegisterRequest>(), kBadValue},
        {"a registration with a null channel",
         [&](Parcel* p) {
             token(p);
             p->writeString16(String16("svc"));
             p->writeInt32(1);
             // A null object takes the channel's place while a descriptor does travel in the
             // parcel, so it is the kind of the item that is refused and not a missing descriptor.
             ParcelTransport::writeNullObject(*p);
             descriptor(p);
         },
         reads<RegisterRequest>(), kBadType},
        {"a registration with bytes after its channel",
         [&](Parcel* p) {
             token(p);
             p->writeString16(String16("svc"));
             p->writeInt32(1);
             descriptor(p);
             // Unlike a find, a registration that brings a channel must end with it.
             p->writeInt32(0);
         },
         reads<RegisterRequest>(), kBadValue},
        {"a registration with two descriptors",
         [&](Parcel* p) {
             token(p);
             p->writeString16(String16("svc"));
             p->writeInt32(1);
             descriptor(p);
             // The first descriptor is the channel; the second belongs to no item that the request
             // has.
             descriptor(p);
         },
         reads<RegisterRequest>(), kBadValue},
        {"a watch without its tag",
         [](Parcel* p) {
             token(p);
             p->writeString16(String16("svc"));
         },
         reads<WatchRequest>(), kNotEnoughData},
        {"a watch channel asked for with a descriptor",
         [&](Parcel* p) {
             token(p);
             descriptor(p);
         },
         reads<WatchChannelRequest>(), kBadValue},
        {"a cancel without its tag", token, reads<CancelWatchRequest>(), kNotEnoughData},
    });
}

// Replies carry no interface token, so these parcels start directly with the first field. Where a
// find request allows bytes after its end, the replies tried here with extra data are refused.
TEST(ServiceManagerProtocolTest, ReplyReadsRefuseWhatThePeerGotWrong) {
    expectReads({
        {"an empty find reply", [](Parcel*) {}, reads<FindReply>(), kNotEnoughData},
        {"a find reply that is neither found nor not", [](Parcel* p) { p->writeInt32(2); },
         reads<FindReply>(), kBadValue},
        {"a find reply with more after not found",
         [](Parcel* p) {
             p->writeInt32(0);
             // The first 0 already completes a "not found" reply, so this second word is extra.
             p->writeInt32(0);
         },
         reads<FindReply>(), kBadValue},
        {"a found reply without all of its serving process",
         [](Parcel* p) {
             // found, process and handle (two words each), the ticket, pid and uid: no gid
             for (const int32_t word : {1, 7, 0, 5, 0, 1, 2, 3, 4, 42, 1000}) {
                 // That makes 1 + 2 + 2 + 4 + 1 + 1 = 11 words, one short of the 12 that a found
                 // reply takes.
                 p->writeInt32(word);
             }
         },
         reads<FindReply>(), kNotEnoughData},
        {"a batch reply of more answers than a batch may ask for",
         [](Parcel* p) {
             // The <= is deliberate: each 0 is a complete "not found" answer, and the loop writes
             // one more of them than a batch may ask for.
             for (size_t i = 0; i <= kMaxNamesPerFind; ++i) {
                 p->writeInt32(0);
             }
         },
         reads<FindManyReply>(), kBadValue},
        {"a connect reply without its connection",
         [](Parcel* p) { ParcelTransport::writeNullObject(*p); }, reads<ConnectReply>(), kBadType},
        {"a register reply of half a key", [](Parcel* p) { p->writeInt32(1); },
         reads<RegisterReply>(), kNotEnoughData},
        {"a page of a negative count",
         [](Parcel* p) {
             p->writeInt32(-1);
             p->writeInt32(0);
         },
         reads<ListReply>(), kBadValue},
        {"a page that announces more names than its bytes hold",
         [](Parcel* p) {
             // This count is not refused by itself; the read fails when the names run out.
             p->writeInt32(1000);
             p->writeInt32(0);
         },
         reads<ListReply>(), kNotEnoughData},
        {"a page that announces more names than any parcel holds",
         [](Parcel* p) {
             // Unlike the 1000 above, this count is refused outright with kBadValue, without
             // waiting for the data to run out.
             p->writeInt32(0x7fffffff);
             p->writeInt32(0);
         },
         reads<ListReply>(), kBadValue},
        {"a page without its more flag",
         [](Parcel* p) {
             p->writeInt32(1);
             // The flag comes after the names, so a page that ends with its last name is
             // incomplete.
             p->writeString16(String16("a"));
         },
         reads<ListReply>(), kNotEnoughData},
        {"a page whose more flag is neither 0 nor 1",
         [](Parcel* p) {
             p->writeInt32(0);
             // The flag must be exactly 0 or 1; other nonzero values do not count as true.
             p->writeInt32(2);
         },
         reads<ListReply>(), kBadValue},
        {"a registration's reply cut short in its key",
         [](Parcel* p) {
             // Five words cover the process number (two) and only three of the key's eight.
             for (int i = 0; i < 5; ++i) {
                 p->writeInt32(1);
             }
         },
         reads<RegisterReply>(), kNotEnoughData},
        {"a registration's reply with more after its clock",
         [](Parcel* p) {
             // process (2 words), key (8), clock (2), and one word too many
             for (int i = 0; i < 13; ++i) {
                 p->writeInt32(1);
             }
         },
         reads<RegisterReply>(), kBadValue},
        {"a token reply with data after the token",
         [](Parcel* p) {
             p->writeString16(String16("t"));
             p->writeInt32(0);
         },
         reads<TokenReply>(), kBadValue},
        {"a watch channel's reply without its channel",
         [](Parcel* p) { ParcelTransport::writeNullObject(*p); }, reads<WatchChannelReply>(),
         kBadType},
        {"a watch's reply with data", [](Parcel* p) { p->writeInt32(0); }, reads<WatchReply>(),
         kBadValue},
        {"a cancel's reply with data", [](Parcel* p) { p->writeInt32(0); },
         reads<CancelWatchReply>(), kBadValue},
    });
}

// An event is written as one flat run of bytes, header first. The test splits it into a frame,
// checks the header and payload, and then uses that good frame as the base for the spoiled ones.
TEST(ServiceManagerProtocolTest, AWatchEventIsAOneWayTransactionOfItsTagWithOneWord) {
    const WatchEventFrame bytes = write(WatchEvent{0xa0b0c0d0u, NameChange::kReplaced});
    transport::Frame frame;
    // Copied instead of cast, so the byte array needs no particular alignment.
    std::memcpy(&frame.header, bytes.data(), sizeof(frame.header));
    frame.payload.assign(bytes.begin() + sizeof(frame.header), bytes.end());
    EXPECT_EQ(transport::validateHeader(frame.header), kOk);
    EXPECT_EQ(frame.header.kind, static_cast<uint16_t>(transport::FrameKind::kTransaction));
    EXPECT_EQ(frame.header.flags, kInvokeOneWay);
    EXPECT_EQ(frame.header.code, 0xa0b0c0d0u);
    EXPECT_EQ(frame.header.payloadSize, 4u);
    // The single word is the change, lowest byte first: kReplaced is 2, hence 2, 0, 0, 0.
    EXPECT_EQ(frame.payload, (std::vector<uint8_t>{2, 0, 0, 0}));
    WatchEvent event;
    ASSERT_EQ(read(frame, &event), kOk);
    EXPECT_EQ(event.tag, 0xa0b0c0d0u);
    EXPECT_EQ(event.change, NameChange::kReplaced);

    // Each spoil alters one thing in a good frame, so a refusal can be put down to that change
    // alone.
    struct Case {
        const char* what;
        std::function<void(transport::Frame*)> spoil;
    };
    // Values 0 and 4 lie just outside the accepted changes. Setting payload[3] turns the word into
    // 0x01000002, whose low byte alone would still look valid, so the whole word has to be
    // checked.
    const Case cases[] = {
        {"a change of 0", [](transport::Frame* f) { f->payload[0] = 0; }},
        {"a change past the last", [](transport::Frame* f) { f->payload[0] = 4; }},
        {"a change in a higher byte", [](transport::Frame* f) { f->payload[3] = 1; }},
        {"a short payload", [](transport::Frame* f) { f->payload.pop_back(); }},
        {"a long payload", [](transport::Frame* f) { f->payload.push_back(0); }},
        {"a two-way transaction", [](transport::Frame* f) { f->header.flags = 0; }},
        {"a reply",
         [](transport::Frame* f) {
             f->header.kind = static_cast<uint16_t>(transport::FrameKind::kReply);
         }},
        {"a descriptor", [](transport::Frame* f) { f->descriptors.push_back(makePipe().readEnd); }},
    };
    for (const Case& c : cases) {
        // A new frame for each case, with only the header and payload taken over, so no change or
        // descriptor carries into the next case.
        transport::Frame spoiled;
        spoiled.header = frame.header;
        spoiled.payload = frame.payload;
        c.spoil(&spoiled);
        EXPECT_EQ(read(spoiled, &event), kProtocolError) << c.what;
    }
}

TEST(ServiceManagerProtocolTest, AnOfferIsFourLittleEndianWords) {
    // The values make the byte order visible: 0x01020304 becomes 04 03 02 01, and -2 is 0xfffffffe
    // in two's complement, so it becomes fe ff ff ff.
    const ConnectionOfferBytes bytes = write(ConnectionOffer{-2, 0x01020304, 5, 0xa0b0c0d0});
    const ConnectionOfferBytes expected{0xfe, 0xff, 0xff, 0xff, 0x04, 0x03, 0x02, 0x01,
                                        0x05, 0x00, 0x00, 0x00, 0xd0, 0xc0, 0xb0, 0xa0};
    EXPECT_EQ(bytes, expected);
    ConnectionOffer offer;
    ASSERT_EQ(read(bytes, &offer), kOk);
    EXPECT_EQ(offer.pid, -2);
    EXPECT_EQ(offer.uid, 0x01020304u);
    EXPECT_EQ(offer.gid, 5u);
    EXPECT_EQ(offer.tag, 0xa0b0c0d0u);

    // An offer is exactly 16 bytes; one byte less and one byte more are both refused.
    const std::vector<uint8_t> shorter(bytes.begin(), bytes.end() - 1);
    std::vector<uint8_t> longer(bytes.begin(), bytes.end());
    longer.push_back(0);
    EXPECT_EQ(read(shorter, &offer), kBadValue);
    EXPECT_EQ(read(longer, &offer), kBadValue);
}

TEST(ServiceManagerProtocolTest, ListedNameBytesAreWhatAPageTakesPerName) {
    // Lengths of both parities, short and long, so that any padding that depends on the length is
    // covered.
    for (const size_t units : {0u, 1u, 2u, 3u, 254u, 255u}) {
        const String16 name(std::u16string(units, u'n'));
        Parcel empty;
        Parcel one;
        ASSERT_EQ(write(ListReply{}, &empty), kOk);
        ASSERT_EQ(write(ListReply{{name}, false}, &one), kOk);
        // Both pages hold the same count and flag fields, so subtracting the empty page leaves
        // just the bytes that the name adds.
        EXPECT_EQ(listedNameBytes(name), one.dataSize() - empty.dataSize()) << units;
    }
}

}  // namespace
}  // namespace velorin::protocol
