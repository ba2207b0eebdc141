// Writes the seed inputs of the fuzz targets into CORPUS/TARGET/seed-NAME.
//
// The seeds are committed; this shows what each one is and remakes them after a format change:
//   build/debug/fuzz/make_fuzz_seeds fuzz/corpus
// Well-formed service manager requests and replies are written by the protocol's codec; the
// malformed ones, which the codec would never write, are put together item by item. Inputs that
// the fuzzer found stay beside the seeds under their content hashes.
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parcel/parcel_transport.h"
#include "protocol/service_manager_protocol.h"
#include "transport/frame.h"
#include "velorin/binder.h"
#include "velorin/parcel.h"

namespace velorin::fuzz {
namespace {

using Bytes = std::vector<uint8_t>;
using Seeds = std::map<std::string, Bytes>;
using transport::FrameKind;

// The head is taken by value and the tail by reference, so the operands are left as they were and
// a chain such as a + b + c builds on temporaries. That also keeps an expression like x + x
// correct, since the insert then reads from a different vector than the one it grows.
Bytes operator+(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Zero times gives an empty vector. The binding is tighter than that of operator+, so
// registration(...) + find(...) * 70 is one registration followed by 70 finds, not 70 pairs.
Bytes operator*(const Bytes& bytes, size_t times) {
    Bytes repeated;
    for (size_t i = 0; i < times; ++i) {
        repeated = repeated + bytes;
    }
    return repeated;
}

// Keeps the data alone. Descriptors that the parcel owns are not part of a seed, which is a plain
// file; a frame can only declare their number in its header, and the harness has to supply real
// ones.
Bytes bytesOf(const Parcel& parcel) {
    return Bytes(parcel.data().begin(), parcel.data().end());
}

// The count must not exceed the size, since nothing here checks it and the iterator would pass the
// end. Callers use it to cut a frame at a fixed byte, wherever that falls.
Bytes first(const Bytes& bytes, size_t count) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

// The subtraction is unsigned, so a count larger than the size would wrap to a huge one. In
// "short-payload" a frame declares 16 payload bytes and 5 are taken off, which leaves 11 of them
// after a complete header.
Bytes allBut(const Bytes& bytes, size_t count) {
    return first(bytes, bytes.size() - count);
}

// `bytes` with its first two, the frame's magic, replaced.
Bytes withMagic(const Bytes& bytes, Bytes magic) {
    // The input must hold at least two bytes. A replacement of two bytes keeps the frame's length,
    // so the sizes declared in the header still agree with what follows and the magic is the only
    // thing wrong.
    return magic + Bytes(bytes.begin() + 2, bytes.end());
}

// The parentheses matter: with braces the two arguments would become a list of two bytes instead
// of a count and a value.
Bytes filled(size_t count, uint8_t value) {
    return Bytes(count, value);
}

// Parcel items, as raw bytes.
Bytes i32(int32_t value) {
    // Going through a real Parcel keeps the byte order and the size of the item those of the
    // library, so a seed follows the format when it is remade.
    Parcel parcel;
    parcel.writeInt32(value);
    return bytesOf(parcel);
}

// Takes UTF-16, so the literals passed here need the u prefix. An empty text still yields an item,
// which is different from the one that absent() makes.
Bytes string(std::u16string_view text) {
    Parcel parcel;
    parcel.writeString16(String16(text));
    return bytesOf(parcel);
}

// A null string is marked in the item itself; readers that require a string and readers that
// accept none are both run over it by "string-absent".
Bytes absent() {
    Parcel parcel;
    parcel.writeNullString16();
    return bytesOf(parcel);
}

// The item is built from its two words because the index is free here: connection(5) beside two
// descriptors, or connection(-1), gives a reference that points at nothing. Through the Parcel
// interface the index would follow from the descriptors written.
Bytes connection(int32_t index) {
    return i32(ParcelTransport::kObjectKindConnection) + i32(index);
}

// A null object needs no descriptor, so the frames around it may declare none;
// "register-null-object" declares one all the same, which no item refers to.
Bytes nullObject() {
    Parcel parcel;
    parcel.writeStrongBinder(nullptr);
    return bytesOf(parcel);
}

// The service manager's token, then `items`: requests that the codec would not write.
Bytes request(std::initializer_list<Bytes> items = {}) {
    // Without items the result is the token by itself, which makes a request whose arguments are
    // all missing, as in "find-no-name" and "list-token-only".
    Bytes bytes = string(protocol::kServiceManagerToken);
    for (const Bytes& item : items) {
        bytes = bytes + item;
    }
    return bytes;
}

// Header fields that differ from what the payload implies.
struct Fields {
    // A default Fields describes a frame that agrees with its payload. The two optional members
    // tell "not given" from zero: an unset size becomes the payload's, while an unset descriptor
    // count becomes 0 in frame() but the number that the codec wrote in written().
    uint32_t flags = 0;
    int32_t status = 0;
    std::optional<uint32_t> descriptors;
    std::optional<uint32_t> size;
    uint64_t call = 0;
    uint64_t handle = 0;
    uint32_t objects = 0;  // the handles passed, the last 8 bytes each of the payload
};

// The remaining fields keep their defaults, so the size and the descriptor count are still derived
// from the payload.
Fields onHandle(uint64_t handle, uint64_t call = 0) {
    Fields fields;
    fields.handle = handle;
    fields.call = call;
    return fields;
}

// Sets the number in the header and nothing else. The payload may refer to more descriptors, fewer
// or none, which is how the seeds make the two disagree.
Fields declaring(uint32_t descriptors) {
    Fields fields;
    fields.descriptors = descriptors;
    return fields;
}

// Declares a size without providing the bytes, so a seed for a size limit stays as small as its
// header. The value is narrowed to the 32 bits of the header field.
Fields sized(size_t payloadSize) {
    Fields fields;
    fields.size = static_cast<uint32_t>(payloadSize);
    return fields;
}

// Members that are not assigned here, the magic among them, keep the values that FrameHeader gives
// itself. The header is then copied as it lies in memory, so the bytes have this machine's byte
// order and layout, and the payload follows directly. No check is made: an unknown kind or an
// excessive size is written as asked, because several seeds depend on that.
Bytes frame(FrameKind kind, uint32_t code = 0, const Bytes& payload = {}, Fields fields = {}) {
    transport::FrameHeader header;
    header.kind = static_cast<uint16_t>(kind);
    header.code = code;
    header.flags = fields.flags;
    header.status = fields.status;
    header.payloadSize = fields.size.value_or(static_cast<uint32_t>(payload.size()));
    header.descriptorCount = fields.descriptors.value_or(0);
    header.call = fields.call;
    header.handle = fields.handle;
    header.objectCount = fields.objects;
    const auto* headerBytes = reinterpret_cast<const uint8_t*>(&header);
    return Bytes(headerBytes, headerBytes + sizeof(header)) + payload;
}

Bytes transaction(uint32_t code, const Bytes& payload = {}, Fields fields = {}) {
    return frame(FrameKind::kTransaction, code, payload, fields);
}

// A request as the codec writes it, in a transaction frame that declares its descriptors.
template <typename Request>
Bytes written(Request message, Fields fields = {}) {
    // The message is taken by value and moved into the codec, since a registration owns its
    // channel and cannot be copied. The parcel closes that descriptor on return, after its bytes
    // and count have been taken.
    Parcel data;
    if (protocol::write(std::move(message), &data) != kOk) {
        // A request that the codec refuses ends the program, because its seed would otherwise hold
        // a request other than the one its name promises. Targets whose seeds were written before
        // this point keep them.
        std::fprintf(stderr, "make_fuzz_seeds: a request did not write\n");
        std::exit(1);
    }
    // An explicit count wins over the codec's. Thus registration(u"fuzz.g", 0, 0, 0) has a channel
    // item in its payload but declares no descriptor, and the same with 2 declares one more than
    // it refers to.
    fields.descriptors = fields.descriptors.value_or(static_cast<uint32_t>(data.descriptorCount()));
    return transaction(Request::kCode, bytesOf(data), fields);
}

// The fields are passed on so that one request can also be sent with other flags, as
// "find-one-way" does, without a second way to write it.
Bytes find(std::u16string_view name, Fields fields = {}) {
    return written(protocol::FindRequest{String16(name)}, fields);
}

Bytes listAll() {
    return written(protocol::ListRequest{});
}

// Order and repetition are kept. "join-shared-channel" asks for a name twice and for one that is
// not registered, so a reply has to answer by position and not by distinct name.
Bytes findMany(std::initializer_list<std::u16string_view> names) {
    protocol::FindManyRequest message;
    for (const std::u16string_view name : names) {
        message.names.emplace_back(name);
    }
    return written(std::move(message));
}

// A batch whose count is `count`, whatever the names.
Bytes findManyCounted(int32_t count, const std::vector<std::u16string_view>& names) {
    // Assembled from items because the count has to be free of the names: 3 with two names makes
    // the reader run out of data, and -1 with one name leaves a string behind a negative count.
    Bytes items = request({i32(count)});
    for (const std::u16string_view name : names) {
        items = items + string(name);
    }
    return transaction(protocol::kFindServices, items);
}

// A channel for the codec to write; the fuzzer's harness makes the real ones from `kinds`.
UniqueFd placeholderChannel() {
    // The codec needs an open descriptor to write a channel item. Which file it is does not
    // matter, as it is closed with the parcel and never reaches the seed.
    return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// A registration whose channel is of the harness's kind `kinds` (3 bits per descriptor).
Bytes registration(std::u16string_view name, uint32_t tag = 0, int32_t kinds = 0,
                   std::optional<uint32_t> descriptors = std::nullopt) {
    // The kinds travel in the header's status field, where the harness finds them, so the payload
    // stays exactly what the codec writes for a real registration.
    Fields fields;
    fields.status = kinds;
    fields.descriptors = descriptors;
    return written(protocol::RegisterRequest{String16(name), tag, placeholderChannel()}, fields);
}

// A registration on the channel that the connection brought last.
Bytes join(std::u16string_view name, uint32_t tag) {
    // An empty descriptor is what tells the codec that no channel comes along. The result depends
    // on what went before it on the connection: the seeds place it after a good registration,
    // after a refused one and with none at all.
    return written(protocol::RegisterRequest{String16(name), tag, UniqueFd()});
}

// Belongs before the watches of a connection. "watch-without-channel" leaves it out on purpose,
// and another seed asks for a second one at its end.
Bytes watchChannel() {
    return written(protocol::WatchChannelRequest{});
}

// The tag is the caller's own number for the watch and is what cancelWatch() names later. Two
// watches with tag 4 and a cancel of the unused tag 5 are among the seeds.
Bytes watch(std::u16string_view name, uint32_t tag) {
    return written(protocol::WatchRequest{String16(name), tag});
}

Bytes cancelWatch(uint32_t tag) {
    return written(protocol::CancelWatchRequest{tag});
}

// An offer has an encoding of its own, returned as bytes instead of being written into a Parcel.
// The frame needs a descriptor beside it, which the callers declare or, for the malformed case,
// omit.
Bytes offer() {
    const protocol::ConnectionOfferBytes payload =
        protocol::write(protocol::ConnectionOffer{42, 1000, 1000, 7});
    return Bytes(payload.begin(), payload.end());
}

// Most entries differ from a valid frame in one respect, so that each reaches a different refusal
// of the decoder. The 65 in "descriptors-over-limit" is a literal and has to stay above
// kMaxDescriptorsPerFrame, whereas the payload limit is derived from its constant. The result is a
// map, so of two entries with the same name one would silently be lost.
Seeds frameDecoderSeeds() {
    // A default reply is enough here: the decoder looks at the frame, not at what the payload
    // means.
    Parcel reply;
    protocol::write(protocol::FindReply{}, &reply);
    return {
        {"empty", {}},
        {"transaction", transaction(7)},
        {"transaction-payload", find(u"echo")},
        {"reply", frame(FrameKind::kReply, protocol::kFindService, bytesOf(reply))},
        {"offer", frame(FrameKind::kConnectionOffer, 0, offer(), declaring(1))},
        {"offer-wrong-size", frame(FrameKind::kConnectionOffer, 0, filled(8, 0), declaring(1))},
        {"offer-no-descriptor", frame(FrameKind::kConnectionOffer, 0, offer())},
        {"registration-ended", frame(FrameKind::kRegistrationEnded, 7)},
        {"registration-ended-with-payload", frame(FrameKind::kRegistrationEnded, 7, i32(0))},
        {"back-to-back",
         transaction(1, i32(5)) + frame(FrameKind::kReply, 1) + transaction(2, i32(6))},
        {"descriptors",
         transaction(3, request({string(u"a"), connection(0), connection(1)}), declaring(2))},
        {"descriptors-over-limit", transaction(3, {}, declaring(65))},
        {"bad-magic", withMagic(transaction(1), {0x4c, 0x55})},
        {"unknown-kind", frame(static_cast<FrameKind>(9))},
        {"payload-over-limit",
         frame(FrameKind::kTransaction, 0, {}, sized(transport::kMaxPayloadBytes + 1))},
        {"short-header", first(transaction(1), 10)},
        {"short-payload", allBut(transaction(1, filled(16, 1)), 5)},
        {"good-then-bad", transaction(1, i32(1)) + filled(24, 0)},
    };
}

// First byte: descriptors (2 bits) | operations << 2; then the operations; then the data.
// Operations: 0 readInt32, 1 readInt32(), 2 readString16, 3 readNullableString16,
// 4 readConnection, 5 readStrongBinder, 6 enforceInterfaceToken (token by argument: 1 is the
// service manager's), 7 setDataPosition (argument * 3; 31 is past the end).
Bytes parcel(uint8_t descriptors, const Bytes& operations, const Bytes& data) {
    // The shift binds tighter than the bitwise or. Two descriptors and three operations give 2 | 3
    // << 2 = 14. The count has six bits, so at most 63 operations fit, and a descriptor number
    // above 3 would spill into it; the cast would drop the excess without a word.
    return Bytes{static_cast<uint8_t>(descriptors | operations.size() << 2)} + operations + data;
}

uint8_t op(uint8_t code, uint8_t argument = 0) {
    // Code in the low three bits, argument in the five above. op(6, 1) is 6 | 8 = 14, and op(7,
    // 31) is 7 | 248 = 255, the largest value. op(7, 1) moves to position 3, which is not on a
    // four-byte boundary.
    return static_cast<uint8_t>(code | argument << 3);
}

// The malformed strings are spelled out byte by byte. In "string-bad-terminator" the length is 1,
// the unit is 'a', and 'b' stands where the zero terminator belongs. In "string-bad-padding" the
// length is 0 and the terminator is right, but the two bytes that fill up the word are 1, 0
// instead of zeros.
Seeds parcelSeeds() {
    // Written as a list of bytes because it holds a zero, at which a string literal taken as a C
    // string would end. It mixes text with bytes that do not print; five copies make 55 bytes,
    // more than one line of a dump is likely to hold and not a multiple of four.
    const Bytes printable{'P', 'a', 'r', 'c', 'e', 'l', '!', 0x00, 0x01, 0x02, 0xff};
    return {
        {"empty", {}},
        {"print-only", parcel(0, {}, printable * 5)},
        {"print-descriptors", parcel(3, {}, {'a', 'b', 'c'})},
        {"ints", parcel(0, {op(0), op(1), op(0), op(1)}, i32(7) + i32(-1) + Bytes{0x01, 0x02})},
        {"string", parcel(0, {op(2), op(0)}, string(u"hello") + i32(3))},
        {"string-empty", parcel(0, {op(2)}, string(u""))},
        {"string-non-ascii", parcel(0, {op(2)}, string(u"h\u00e9\u20ac\U0001F600"))},
        {"string-absent", parcel(0, {op(2), op(3), op(3)}, absent() + absent())},
        {"string-bad-terminator", parcel(0, {op(2)}, i32(1) + Bytes{'a', 0, 'b', 0})},
        {"string-bad-padding", parcel(0, {op(2)}, i32(0) + Bytes{0, 0, 1, 0})},
        {"string-huge-length", parcel(0, {op(2), op(3)}, i32(0x7FFFFFFF) + filled(8, 0))},
        {"string-negative-length", parcel(0, {op(3)}, i32(-2) + filled(8, 0))},
        {"token-match", parcel(0, {op(6, 1), op(2)}, request({string(u"x")}))},
        {"token-mismatch", parcel(0, {op(6, 2), op(6, 0), op(6, 1)}, request())},
        {"connection", parcel(1, {op(4), op(7, 0), op(4)}, connection(0))},
        {"connection-bad-index", parcel(2, {op(4), op(4)}, connection(5) + connection(-1))},
        {"object-null", parcel(0, {op(5), op(5)}, nullObject() + i32(1) + i32(3))},
        {"object-connection",
         parcel(2, {op(5), op(5), op(5)}, connection(1) + connection(0) + connection(1))},
        {"positions", parcel(0, {op(7, 1), op(0), op(7, 31), op(0), op(7, 2), op(2)},
                             string(u"abcdef") + i32(9))},
    };
}

// Requests joined with + form the stream of one connection, so their order is part of the case: a
// registration has to precede the find that should see it. Names differ between most seeds, which
// makes it easier to tell them apart in a failing run.
Seeds serviceManagerSeeds() {
    // One unit past the limit, the nearest name that has to be refused. Derived from the
    // protocol's constant, it moves along when the limit does.
    const std::u16string tooLong(protocol::kMaxServiceNameUnits + 1, u'x');
    Fields oneWay;
    // Sets the flag on an ordinary find, a request whose whole purpose is its answer.
    oneWay.flags = kInvokeOneWay;
    // One name past the limit. Its real size is also passed as the count, so the batch is
    // consistent and the limit is the one rule it breaks.
    const std::vector<std::u16string_view> tooMany(protocol::kMaxNamesPerFind + 1, u"a");
    return {
        {"empty", {}},
        {"token-query", written(protocol::TokenQuery{})},
        {"find-unknown", find(u"echo")},
        {"find-bad-token",
         transaction(protocol::kFindService, string(u"velorin.other") + string(u"echo"))},
        {"find-no-name", transaction(protocol::kFindService, request())},
        {"find-one-way", find(u"echo", oneWay)},
        {"list-absent", listAll()},
        {"list-after", written(protocol::ListRequest{String16("a")})},
        {"list-token-only", transaction(protocol::kListServices, request())},
        {"register-find-list", registration(u"fuzz.a") + find(u"fuzz.a") + listAll()},
        {"register-replace", registration(u"fuzz.a") + registration(u"fuzz.a") + find(u"fuzz.a")},
        {"register-ended-channel", registration(u"fuzz.b", 0, 1) + find(u"fuzz.b")},
        {"register-chatty-channel", registration(u"fuzz.c", 0, 2) + listAll()},
        {"register-unconnected", registration(u"fuzz.d", 0, 3)},
        {"register-datagram", registration(u"fuzz.e", 0, 4)},
        {"register-file", registration(u"fuzz.f", 0, 5)},
        {"register-no-descriptor", registration(u"fuzz.g", 0, 0, 0)},
        {"register-two-descriptors", registration(u"fuzz.h", 0, 0, 2)},
        {"register-bad-name",
         registration(u"") + registration(u"bad\nname") + registration(tooLong)},
        {"register-null-object",
         transaction(protocol::kRegisterService, request({string(u"fuzz.i"), i32(0), nullObject()}),
                     declaring(1))},
        {"register-no-tag", transaction(protocol::kRegisterService,
                                        request({string(u"fuzz.n"), connection(0)}), declaring(1))},
        {"join-without-channel",
         join(u"fuzz.o", 1) + registration(u"fuzz.o", 2) + join(u"fuzz.p", 3)},
        {"join-shared-channel", registration(u"fuzz.k", 1) + join(u"fuzz.l", 2) +
                                    findMany({u"fuzz.l", u"fuzz.k", u"missing", u"fuzz.l"}) +
                                    registration(u"fuzz.k", 3) + join(u"fuzz.l", 4) +
                                    findMany({u"fuzz.k", u"fuzz.l"})},
        {"join-after-new-channel", registration(u"fuzz.q", 1) + registration(u"fuzz.r", 2, 1) +
                                       join(u"fuzz.s", 3) +
                                       findMany({u"fuzz.q", u"fuzz.r", u"fuzz.s"})},
        {"join-after-refused-channel", registration(u"fuzz.t", 1) + registration(u"bad\nname", 2) +
                                           join(u"fuzz.u", 3) + findMany({u"fuzz.t", u"fuzz.u"})},
        {"find-many-bad-counts",
         findManyCounted(0, {}) + findManyCounted(-1, {u"a"}) +
             findManyCounted(static_cast<int32_t>(tooMany.size()), tooMany) +
             findManyCounted(3, {u"a", u"b"})},
        {"finds-many", registration(u"fuzz.j") + find(u"fuzz.j") * 70},
        {"watch-without-channel", watch(u"fuzz.w", 1) + cancelWatch(1)},
        {"watch-register-replace-end-cancel",
         watchChannel() + watch(u"fuzz.w", 1) + watch(u"fuzz.x", 2) + registration(u"fuzz.w") +
             registration(u"fuzz.w") + registration(u"fuzz.x", 0, 1) + cancelWatch(1) +
             registration(u"fuzz.w") + cancelWatch(1) + watchChannel()},
        {"watch-bad-names-and-tags", watchChannel() + watch(u"", 1) + watch(tooLong, 2) +
                                         watch(u"bad\nname", 3) + watch(u"fuzz.y", 4) +
                                         watch(u"fuzz.z", 4) + cancelWatch(5)},
        {"unknown-code", transaction(99, request())},
        {"reply-frame", frame(FrameKind::kReply, protocol::kFindService)},
        {"offer-frame", frame(FrameKind::kConnectionOffer, 0, offer(), declaring(1))},
        {"ended-frame", frame(FrameKind::kRegistrationEnded, 1)},
        {"too-large", frame(FrameKind::kTransaction, protocol::kFindService, {},
                            sized(transport::kMaxPayloadBytes + 1))},
        {"over-request-limit",
         frame(FrameKind::kTransaction, protocol::kFindService, request(), sized(64u << 10))},
        {"bad-magic", withMagic(transaction(protocol::kFindService), {0, 0})},
        {"partial-frame", first(find(u"echo"), 30)},
    };
}

// The words after CODE, separated by zero bytes.
Bytes words(std::initializer_list<std::string_view> items) {
    // The separators go between words, not after them: {"", ""} becomes a single zero byte, which
    // the harness splits into two empty words. An empty input means no words there, so one empty
    // word alone cannot be expressed.
    Bytes bytes;
    for (const std::string_view& item : items) {
        // The comparison is of addresses, to find the first element. The loop variable must
        // therefore stay a reference; a copy would have its own address and a separator would be
        // put before the first word too.
        if (&item != items.begin()) {
            bytes.push_back(0);
        }
        bytes.insert(bytes.end(), item.begin(), item.end());
    }
    return bytes;
}

// Positions count from the first word, as there is no program name in front. For i32 1 bogus s16 x
// the tool has to stop with optind at 2, naming "bogus", and leave the last two words alone. A
// list that ends in i32 or s16 has to stop past the end instead. The number -2147483649 is one
// below the smallest 32-bit integer.
Seeds callArgumentSeeds() {
    return {
        {"empty", {}},
        {"empty-word", words({"", ""})},
        {"i32", words({"i32", "7", "i32", "-2147483649", "i32", " +12x"})},
        {"s16", words({"s16", "hello", "s16", ""})},
        {"s16-utf8", words({"s16", "h\u00e9\u20ac\U0001F600"})},
        {"s16-invalid-utf8", words({"s16", "\xff\xfe\xc3(\xed\xa0\x80"})},
        {"null", words({"null", "null"})},
        {"intent",
         words({"intent", "action=view", "data=x", "type=t", "launchFlags=12", "component=c"})},
        {"intent-then-args", words({"intent", "action=view", "i32", "1"})},
        {"intent-odd-pairs",
         words({"intent", "=", "launchFlags", "action==x", "data=a=b", "other=1"})},
        {"intent-alone", words({"intent"})},
        {"i32-missing", words({"s16", "x", "i32"})},
        {"s16-missing", words({"i32", "1", "s16"})},
        {"unknown", words({"i32", "1", "bogus", "s16", "x"})},
        {"unknown-newline", words({"bad\nword"})},
    };
}

// A service's connection: the first byte says whether the loop takes the peer for a caller (0)
// or for the service manager on a registration channel (1). Descriptor kinds, 2 bits each in the
// header's status: 0 a live connection, 1 an ended one, 2 a file, 3 a datagram socket.
const Bytes kCaller = {0};
// The byte goes in front of the first frame, exactly once per seed. Adding frames to the constant
// does not change it, since operator+ works on a copy.
const Bytes kChannel = {1};

Bytes call(uint32_t code, std::initializer_list<Bytes> items = {}, Fields fields = {}) {
    // The token, the items and then the handles: the order is fixed, because the header's object
    // count refers to the last bytes of the payload. Anything added later belongs before the
    // handles.
    Bytes payload = string(u"velorin.fuzz.IService");
    for (const Bytes& item : items) {
        payload = payload + item;
    }
    for (uint64_t i = 0; i < fields.objects; ++i) {
        // Two words, low half first, make one 64-bit handle on a little-endian machine. For two
        // objects the payload ends in 2^32 and 2 * 2^32. The declared size includes them, because
        // frame() measures the finished payload.
        payload = payload + i32(0) + i32(1 + static_cast<int32_t>(i));  // (i + 1) * 2^32
    }
    return transaction(code, payload, fields);
}

Fields carrying(uint32_t descriptors, int32_t kinds) {
    // Two bits per descriptor: 0b11100100 holds each of the values 0 to 3 once, so four
    // descriptors cover all the kinds. The number of descriptors has to match what the items refer
    // to, which is not checked here.
    Fields fields = declaring(descriptors);
    fields.status = kinds;
    return fields;
}

Bytes offerOf(uint32_t tag, Fields fields = declaring(1)) {
    // The tag is the last member, and the default fields declare the one descriptor an offer
    // needs. Passing Fields{} leaves the count unset, which frame() turns into 0 for an offer
    // without its connection.
    const protocol::ConnectionOfferBytes payload =
        protocol::write(protocol::ConnectionOffer{10, 1000, 1001, tag});
    return frame(FrameKind::kConnectionOffer, 0, Bytes(payload.begin(), payload.end()), fields);
}

// An object item passed by handle, and the fields of a call that passes `count` of them (call()
// appends the handles to its items, 2^32 and above, as a process numbers them).
Bytes passed(int32_t index) {
    // The index counts the handles at the end of the payload. With passing(2) the valid ones are 0
    // and 1, so passed(2) in "objects-passed" refers to one past them.
    return i32(ParcelTransport::kObjectKindHandle) + i32(index);
}

Fields passing(uint32_t count) {
    Fields fields;
    // Sets only the count; the handles themselves appear when the fields go through call(). Given
    // to frame() directly, as in "objects-past-payload", it announces three handles, 24 bytes, in
    // a payload of 4.
    fields.objects = count;
    return fields;
}

// A claim of `tag` with a ticket that no key made: refused, and the connection serves on.
Bytes claimOf(uint32_t tag) {
    protocol::Ticket ticket{};
    // A fixed pattern keeps the seed the same each time it is made. The claimed tag goes into the
    // header's handle, and the call number is 1.
    ticket.fill(0x42);
    return frame(FrameKind::kTransaction, kClaimCode, Bytes(ticket.begin(), ticket.end()),
                 onHandle(tag, 1));
}

Seeds serviceConnectionSeeds() {
    // In "one-way-then-call" this is followed by an ordinary call, so a stray answer to the first
    // would take the place of the second's.
    Fields oneWay;
    oneWay.flags = kInvokeOneWay;
    return {
        {"echo", kCaller + call(1, {i32(7), i32(8)})},
        {"token-query", kCaller + transaction(kTokenQueryCode)},
        {"connection-query", kCaller + transaction(kNewConnectionCode) + call(1, {i32(2)})},
        {"references",
         kCaller + call(2, {connection(0), connection(1), nullObject()}, carrying(2, 0b0100))},
        {"references-of-every-kind",
         kCaller + call(2, {connection(0), connection(1), connection(2), connection(3)},
                        carrying(4, 0b11100100))},
        {"connections", kCaller + call(3, {connection(0)}, carrying(1, 2))},
        {"status", kCaller + call(4, {i32(-22)})},
        {"one-way-then-call", kCaller + call(1, {}, oneWay) + call(1, {i32(1)})},
        {"wrong-token", kCaller + transaction(1, string(u"other"))},
        {"unknown-code", kCaller + call(9)},
        {"reply-kind", kCaller + frame(FrameKind::kReply, 1)},
        {"offer-from-a-caller", kCaller + offerOf(1)},
        {"cut-off", kCaller + first(call(1, {i32(1)}), 30)},
        {"large-echo", kCaller + call(1, {i32(5) * 20000})},
        {"channel-offers", kChannel + offerOf(1) + offerOf(2) + offerOf(3, carrying(1, 2)) +
                               frame(FrameKind::kRegistrationEnded, 1)},
        {"channel-offer-without-descriptor", kChannel + offerOf(1, Fields{})},
        {"channel-offer-then-calls", kChannel + offerOf(1) + call(1, {i32(3)})},
        {"channel-bad-offer",
         kChannel + frame(FrameKind::kConnectionOffer, 0, i32(1), declaring(1))},
        // Handles: the connection was made for one object, handle 0; no other names anything.
        {"unknown-handle", kCaller + call(1, {i32(1)}, onHandle(7, 1)) + call(1, {i32(2)})},
        {"calls-numbered", kCaller + call(1, {i32(1)}, onHandle(0, 1)) +
                               call(1, {i32(2)}, onHandle(0, 2)) +
                               call(1, {i32(3)}, onHandle(0, 1))},
        {"release-then-call",
         kCaller + frame(FrameKind::kRelease, 1, {}, onHandle(0)) + call(1, {i32(4)})},
        {"release-twice", kCaller + frame(FrameKind::kRelease, 2, {}, onHandle(0))},
        {"release-unknown", kCaller + frame(FrameKind::kRelease, 1, {}, onHandle(9))},
        {"channel-claim", kChannel + offerOf(0) + claimOf(1) + call(1, {i32(5)}, onHandle(1))},
        {"channel-retired-kind", kChannel + frame(static_cast<FrameKind>(5), 0, i32(1))},
        // Objects of the caller passed by handle: the parcel's items index the handles that
        // follow its data; one past them, and a count that the payload cannot hold.
        {"objects-passed",
         kCaller + call(2, {passed(0), passed(1), passed(2)}, passing(2)) + call(1, {i32(6)})},
        {"objects-past-payload", kCaller + frame(FrameKind::kTransaction, 1, i32(1), passing(3))},
    };
}

// generated_dispatch: byte 0 is the index of the code in the target's table and the number of
// descriptors (bits 4 and 5); the items that follow the token are written item by item, as the
// generated proxy of tests/idl/rich.vif writes them.
Seeds generatedDispatchSeeds() {
    // The order has to be that of kCodes in the dispatch target, because the seed stores the index
    // and not the code. kUnknown is 13, the table's last entry, which no method has. A method
    // inserted in one place must be inserted in the other, and the seeds remade.
    enum : uint8_t {
        kEcho,
        kPut,
        kGet,
        kLists,
        kReadFile,
        kWatch,
        kUnwatch,
        kPoke,
        kWhoCalls,
        kSelf,
        kOptionalBlob,
        kSleep,
        kPokes,
        kUnknown
    };
    // Hides the function of the same name on purpose or not, it is what the entries below call: no
    // token is written, because the target puts it in front itself. kPokes with three descriptors
    // gives 12 | 3 << 4 = 0x3c, which the target takes apart into index 12 and count 3.
    const auto request = [](uint8_t code, uint8_t descriptors, const auto& items) {
        Parcel parcel;
        items(parcel);
        return Bytes{static_cast<uint8_t>(code | (descriptors << 4))} + bytesOf(parcel);
    };
    const auto none = [](Parcel&) {};
    const auto point = [](Parcel& p, int32_t x, int32_t y) {
        // Each record keeps its own start, which pairs the end with its beginning. That is what
        // lets points be written inside a sample that is still open.
        size_t start = 0;
        p.beginSizedItem(&start);
        p.writeInt32(x);
        p.writeInt32(y);
        p.endSizedItem(start);
    };
    // The order of the writes is the order of the record's fields and has to follow rich.vif.
    // Without the optionals the record simply closes earlier, as one from a writer that does not
    // know the last fields; the reader has to notice this from the record's length.
    const auto sample = [&](Parcel& p, bool optionals) {
        size_t start = 0;
        p.beginSizedItem(&start);
        p.writeBool(true);
        p.writeInt32(-1);
        p.writeInt64(1LL << 40);
        p.writeUint32(7);
        p.writeUint64(UINT64_MAX);
        p.writeDouble(0.5);
        p.writeString16(String16("name"));
        p.writeByteArray(Bytes{1, 2, 3});
        // Only the item survives bytesOf(), not the descriptor, so the seeds that use this ask the
        // harness for one descriptor to stand behind it.
        p.writeFileDescriptor(STDIN_FILENO);
        // Lists start with their count: two names, then one point. The target's put handler adds
        // the two sizes, so this sample gives 3.
        p.writeInt32(2);
        p.writeString16(String16("a"));
        p.writeString16(String16("b"));
        p.writeInt32(1);
        point(p, 3, 4);
        if (optionals) {
            p.writeString16(String16("nick"));
            point(p, 5, 6);
            p.writeInt32(1);
            p.writeInt32(9);
        }
        p.endSizedItem(start);
    };
    // A descriptor item points at the descriptors that the harness makes, not at this process's.
    const auto descriptorItem = [](Parcel& p, int32_t index) {
        // The index is free, so the same descriptor can be named twice or one be left unnamed.
        p.writeInt32(3);
        p.writeInt32(index);
    };
    return {
        {"echo", request(kEcho, 0,
                         [](Parcel& p) {
                             // One value for each argument of echo, in the order of its signature.
                             // The negative numbers and the blob of five bytes, which does not
                             // fill whole words, have to come back unchanged.
                             p.writeBool(true);
                             p.writeInt32(-7);
                             p.writeInt64(-1);
                             p.writeUint32(7);
                             p.writeUint64(8);
                             p.writeDouble(1.5);
                             p.writeString16(String16("hello"));
                             p.writeByteArray(Bytes{9, 8, 7, 6, 5});
                         })},
        {"echo-bad-bool", request(kEcho, 0, [](Parcel& p) { p.writeInt32(2); })},
        {"put",
         [&] {
             // One descriptor is requested, for the record's file.
             Bytes bytes = request(kPut, 1, [&](Parcel& p) { sample(p, true); });
             return bytes;
         }()},
        {"put-old-writer", request(kPut, 1, [&](Parcel& p) { sample(p, false); })},
        {"put-record-too-long", request(kPut, 0, [](Parcel& p) { p.writeInt32(1 << 20); })},
        {"get", request(kGet, 0, [](Parcel& p) { p.writeInt32(3); })},
        {"lists", request(kLists, 0,
                          [&](Parcel& p) {
                              // Reads as values {1, 2}, flags {false}, nested {{"x"}} and one
                              // point (1, 2). Every list has its count first, and the nested one
                              // has two: one for the outer list and one for the inner. The handler
                              // reports the size of the first list, 2.
                              p.writeInt32(2);
                              p.writeInt32(1);
                              p.writeInt32(2);
                              p.writeInt32(1);
                              p.writeBool(false);
                              p.writeInt32(1);
                              p.writeInt32(1);
                              p.writeString16(String16("x"));
                              p.writeInt32(1);
                              point(p, 1, 2);
                          })},
        {"lists-huge-count", request(kLists, 0, [](Parcel& p) { p.writeInt32(0x7fffffff); })},
        {"lists-trailing-absent", request(kLists, 0,
                                          [](Parcel& p) {
                                              // Three empty lists and then nothing: the fourth
                                              // argument is optional, and here the data ends where
                                              // it would begin.
                                              p.writeInt32(0);
                                              p.writeInt32(0);
                                              p.writeInt32(0);
                                          })},
        {"read-file", request(kReadFile, 1, [&](Parcel& p) { descriptorItem(p, 0); })},
        {"read-file-twice", request(kReadFile, 2,
                                    [&](Parcel& p) {
                                        // Both items name descriptor 1, and descriptor 0 is named
                                        // by none. readFile takes a single file, so the second
                                        // item is left over; the target checks that both
                                        // descriptors are closed afterwards in any case.
                                        descriptorItem(p, 1);
                                        descriptorItem(p, 1);
                                    })},
        {"watch-null", request(kWatch, 0, [](Parcel& p) { p.writeStrongBinder(nullptr); })},
        {"watch-connection", request(kWatch, 1,
                                     [](Parcel& p) {
                                         // An object item with index 0, the single descriptor that
                                         // this request carries.
                                         p.writeInt32(2);
                                         p.writeInt32(0);
                                     })},
        {"unwatch-null", request(kUnwatch, 0, [](Parcel& p) { p.writeStrongBinder(nullptr); })},
        {"poke", request(kPoke, 0, [](Parcel& p) { p.writeString16(String16("why")); })},
        {"who-calls", request(kWhoCalls, 0, none)},
        {"self", request(kSelf, 0, none)},
        {"optional-blob", request(kOptionalBlob, 0, [](Parcel& p) { p.writeNullByteArray(); })},
        {"sleep", request(kSleep, 0, [](Parcel& p) { p.writeInt32(5); })},
        {"pokes", request(kPokes, 3, none)},
        {"unknown", request(kUnknown, 0, none)},
    };
}

bool writeSeeds(const std::filesystem::path& corpus, const char* target, const Seeds& seeds) {
    const std::filesystem::path directory = corpus / target;
    // With an error code the call does not throw. Its result is not looked at, because a missing
    // directory shows when the first seed in it cannot be opened.
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    for (const auto& [name, bytes] : seeds) {
        // An existing seed is replaced, while files with other names stay, including seeds that
        // are no longer in the map. Binary mode keeps the bytes exact on every platform, and an
        // empty seed still leaves an empty file.
        std::ofstream out(directory / ("seed-" + name), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "make_fuzz_seeds: cannot write %s/seed-%s\n", directory.c_str(),
                         name.c_str());
            // Stops at the first failure, with the earlier files already in place. Running the
            // program again writes them all anew.
            return false;
        }
    }
    return true;
}

}  // namespace
}  // namespace velorin::fuzz

int main(int argc, char** argv) {
    using namespace velorin::fuzz;
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds CORPUS_DIRECTORY\n");
        // Status 2 tells wrong usage from a failed write, which gives 1.
        return 2;
    }
    const std::filesystem::path corpus = argv[1];
    // The chain stops at the first target that fails, and the seeds of those after it are not even
    // built. Each name is the directory that its fuzz target reads, so it has to change together
    // with the target's.
    const bool written = writeSeeds(corpus, "frame_decoder", frameDecoderSeeds()) &&
                         writeSeeds(corpus, "parcel", parcelSeeds()) &&
                         writeSeeds(corpus, "servicemanager_request", serviceManagerSeeds()) &&
                         writeSeeds(corpus, "call_arguments", callArgumentSeeds()) &&
                         writeSeeds(corpus, "service_connection", serviceConnectionSeeds()) &&
                         writeSeeds(corpus, "generated_dispatch", generatedDispatchSeeds());
    return written ? 0 : 1;
}
