/*
 * Pins down the parcel's byte format and its behaviour on bad input, full parcels and failed
 * allocations. Tests either write items and compare the bytes or read them back, or load handmade
 * bytes through ParcelTransport to reach states the write calls would not produce. Three rules
 * recur: a failed read leaves the cursor where it was, a failed write puts the parcel in an error
 * state that later writes return, and descriptors or handles that nobody took are closed or given
 * back when the parcel is cleared.
 */
#include "velorin/parcel.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "parcel/parcel_transport.h"
#include "parcel_test_util.h"

namespace velorin {
namespace {

using namespace std::literals;
using testing::bytesOf;
using testing::isOpen;
using testing::makePipe;
using testing::Pipe;
using Bytes = std::vector<uint8_t>;

// Items take up multiples of 4 bytes, with zeros as filler. The two-character string becomes a
// length of 2, two UTF-16 units, a zero terminator and two bytes of padding: 4 + 4 + 2 + 2 = 12
// bytes.
TEST(ParcelTest, EncodesItemsLittleEndianAndAligned) {
    const struct {
        const char* name;
        std::function<status_t(Parcel&)> write;
        Bytes expected;
    } cases[] = {
        {"int32", [](Parcel& p) { return p.writeInt32(-2); }, {0xfe, 0xff, 0xff, 0xff}},
        {"uint32", [](Parcel& p) { return p.writeUint32(0x01020304); }, {4, 3, 2, 1}},
        {"empty string",
         [](Parcel& p) { return p.writeString16(String16()); },
         {0, 0, 0, 0, 0, 0, 0, 0}},
        {"string",
         [](Parcel& p) { return p.writeString16(String16("a\xC3\xA9"sv)); },
         {2, 0, 0, 0, 'a', 0, 0xe9, 0, 0, 0, 0, 0}},
        {"string without padding",
         [](Parcel& p) { return p.writeString16(String16("a"sv)); },
         {1, 0, 0, 0, 'a', 0, 0, 0}},
        {"interface token",
         [](Parcel& p) { return p.writeInterfaceToken(String16("t"sv)); },
         {1, 0, 0, 0, 't', 0, 0, 0}},
        {"absent string",
         [](Parcel& p) { return p.writeNullString16(); },
         {0xff, 0xff, 0xff, 0xff}},
        {"bytes",
         [](Parcel& p) {
             // Raw bytes carry no length, so a reader has to know it. The byte array case further
             // down stores the count 5 first, and that count leaves out the padding.
             return p.writeBytes(Bytes{1, 2, 3, 4, 5});
         },
         {1, 2, 3, 4, 5, 0, 0, 0}},
        {"null object",
         [](Parcel& p) { return ParcelTransport::writeNullObject(p); },
         {1, 0, 0, 0, 0, 0, 0, 0}},
        {"int64",
         [](Parcel& p) { return p.writeInt64(-2); },
         {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"uint64",
         [](Parcel& p) { return p.writeUint64(0x0102030405060708); },
         {8, 7, 6, 5, 4, 3, 2, 1}},
        {"bool", [](Parcel& p) { return p.writeBool(true); }, {1, 0, 0, 0}},
        {"double", [](Parcel& p) { return p.writeDouble(-2.0); }, {0, 0, 0, 0, 0, 0, 0, 0xc0}},
        {"byte array",
         [](Parcel& p) {
             return p.writeByteArray(Bytes{1, 2, 3, 4, 5});
         },
         {5, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0}},
        {"empty byte array", [](Parcel& p) { return p.writeByteArray({}); }, {0, 0, 0, 0}},
        {"absent byte array",
         [](Parcel& p) { return p.writeNullByteArray(); },
         {0xff, 0xff, 0xff, 0xff}},
        {"file descriptor",
         [](Parcel& p) { return p.writeFileDescriptor(STDIN_FILENO); },
         {3, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parcel parcel;
        EXPECT_EQ(c.write(parcel), kOk);
        EXPECT_EQ(bytesOf(parcel), c.expected);
    }
}

// Most items carry no type tag, so the reads have to follow the order of the writes exactly.
// Writing does not move the read cursor, which is why no rewind is needed in between.
TEST(ParcelTest, RoundTripsEveryItem) {
    // An even number of units needs two bytes of padding after the terminator and an odd number
    // needs none, so lengths 0 to 3 cover both. The last text includes a character outside the
    // 16-bit range, stored as two units.
    const String16 texts[] = {String16(), String16("a"sv), String16("ab"sv), String16("abc"sv),
                              String16("\xF0\x9F\x98\x80 \xC3\xA9"sv)};
    Pipe pipe = makePipe();
    // The move below empties the pipe's end, so its number is kept to show later that the same
    // descriptor came out, not a duplicate.
    const int writeEnd = pipe.writeEnd.get();

    Parcel parcel;
    ASSERT_EQ(parcel.writeInterfaceToken(String16("velorin.ITest"sv)), kOk);
    for (const int32_t value : {INT32_MIN, -1, 0, 7, INT32_MAX})
        ASSERT_EQ(parcel.writeInt32(value), kOk);
    ASSERT_EQ(parcel.writeUint32(UINT32_MAX), kOk);
    for (const String16& text : texts)
        ASSERT_EQ(parcel.writeString16(text), kOk);
    ASSERT_EQ(parcel.writeNullString16(), kOk);
    ASSERT_EQ(ParcelTransport::writeConnection(parcel, std::move(pipe.writeEnd)), kOk);
    ASSERT_EQ(ParcelTransport::writeNullObject(parcel), kOk);
    ASSERT_EQ(parcel.writeInt32(42), kOk);

    EXPECT_EQ(parcel.enforceInterfaceToken(String16("velorin.ITest"sv)), kOk);
    for (const int32_t value : {INT32_MIN, -1, 0, 7, INT32_MAX})
        EXPECT_EQ(parcel.readInt32(), value);
    uint32_t unsignedValue = 0;
    EXPECT_EQ(parcel.readUint32(&unsignedValue), kOk);
    EXPECT_EQ(unsignedValue, UINT32_MAX);
    for (const String16& text : texts)
        EXPECT_EQ(parcel.readString16(), text);
    // Starts with a value, so that nullopt afterwards proves the read replaced it.
    std::optional<String16> absent = String16("x"sv);
    EXPECT_EQ(parcel.readNullableString16(&absent), kOk);
    EXPECT_EQ(absent, std::nullopt);
    UniqueFd connection;
    EXPECT_EQ(ParcelTransport::readConnection(parcel, &connection), kOk);
    EXPECT_EQ(connection.get(), writeEnd);
    // Starts with an open descriptor, so the check below shows that a null object resets the
    // output instead of leaving it alone.
    UniqueFd none(::dup(STDERR_FILENO));
    EXPECT_EQ(ParcelTransport::readObject(parcel, &none), kOk);
    EXPECT_FALSE(none);
    EXPECT_EQ(parcel.readInt32(), 42);
    // Nothing is left over, so the reads consumed exactly what the writes produced, padding
    // included.
    EXPECT_EQ(parcel.dataAvailable(), 0u);
}

TEST(ParcelTest, RoundTripsTheTypedItems) {
    const int64_t signedValues[] = {INT64_MIN, -1, 0, INT64_MAX};
    const uint64_t unsignedValues[] = {0, 1, UINT64_MAX};
    const double doubles[] = {0.0,
                              -0.0,
                              1.5,
                              -1e300,
                              std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::denorm_min()};
    // Lengths 0, 1, 4 and 5 cover arrays that need no padding and arrays that need three bytes of
    // it.
    const Bytes arrays[] = {{}, {1}, {1, 2, 3, 4}, {0, 0xff, 7, 8, 9}};
    Pipe pipe = makePipe();
    const int readEnd = pipe.readEnd.get();

    Parcel parcel;
    for (const int64_t value : signedValues)
        ASSERT_EQ(parcel.writeInt64(value), kOk);
    for (const uint64_t value : unsignedValues)
        ASSERT_EQ(parcel.writeUint64(value), kOk);
    ASSERT_EQ(parcel.writeBool(false), kOk);
    ASSERT_EQ(parcel.writeBool(true), kOk);
    for (const double value : doubles)
        ASSERT_EQ(parcel.writeDouble(value), kOk);
    for (const Bytes& array : arrays)
        ASSERT_EQ(parcel.writeByteArray(array), kOk);
    ASSERT_EQ(parcel.writeNullByteArray(), kOk);
    // The two overloads differ in ownership: a moved UniqueFd goes into the parcel itself, while a
    // plain number is duplicated and stays with the caller.
    ASSERT_EQ(parcel.writeFileDescriptor(std::move(pipe.readEnd)), kOk);
    ASSERT_EQ(parcel.writeFileDescriptor(pipe.writeEnd.get()), kOk);

    for (const int64_t expected : signedValues) {
        int64_t value = 0;
        EXPECT_EQ(parcel.readInt64(&value), kOk);
        EXPECT_EQ(value, expected);
    }
    for (const uint64_t expected : unsignedValues) {
        // 7 is not among the expected values, so a read that reports success but stores nothing is
        // noticed. The loops below start from unlike values for the same reason.
        uint64_t value = 7;
        EXPECT_EQ(parcel.readUint64(&value), kOk);
        EXPECT_EQ(value, expected);
    }
    for (const bool expected : {false, true}) {
        bool value = !expected;
        EXPECT_EQ(parcel.readBool(&value), kOk);
        EXPECT_EQ(value, expected);
    }
    for (const double expected : doubles) {
        double value = 3.0;
        EXPECT_EQ(parcel.readDouble(&value), kOk);
        // Compares bits because 0.0 == -0.0 is true, and a lost sign would otherwise go unnoticed.
        EXPECT_EQ(std::bit_cast<uint64_t>(value), std::bit_cast<uint64_t>(expected));
    }
    for (const Bytes& expected : arrays) {
        Bytes value{9};
        EXPECT_EQ(parcel.readByteArray(&value), kOk);
        EXPECT_EQ(value, expected);
    }
    std::optional<Bytes> absent = Bytes{9};
    EXPECT_EQ(parcel.readNullableByteArray(&absent), kOk);
    EXPECT_EQ(absent, std::nullopt);
    UniqueFd taken;
    EXPECT_EQ(parcel.readFileDescriptor(&taken), kOk);
    EXPECT_EQ(taken.get(), readEnd);
    UniqueFd copy;
    EXPECT_EQ(parcel.readFileDescriptor(&copy), kOk);
    EXPECT_NE(copy.get(), pipe.writeEnd.get());  // a duplicate; the caller's stays open
    EXPECT_TRUE(testing::sameFile(copy.get(), pipe.writeEnd.get()));
    EXPECT_TRUE(isOpen(pipe.writeEnd.get()));
    EXPECT_EQ(parcel.dataAvailable(), 0u);
}

// A read of a T into a value of its own, for tables of reads.
template <typename T>
std::function<status_t(const Parcel&)> reading(status_t (Parcel::*read)(T*) const) {
    // The value read is dropped; these tables look only at the status and the cursor.
    return [read](const Parcel& parcel) {
        T value{};
        return (parcel.*read)(&value);
    };
}

// Content that ends early gives kNotEnoughData and content that is malformed gives kBadValue. An
// array length of -1 means absent, which the plain read refuses with kBadType, while -2 has no
// meaning at all. The largest length, 2147483647, no longer fits an int32_t once rounded up to a
// multiple of 4, so the length check must not overflow on it.
TEST(ParcelTest, ValidatesTypedItems) {
    // Each read of the table meets `bytes` at the cursor and must leave the cursor there.
    const struct {
        const char* name;
        Bytes bytes;
        std::function<status_t(const Parcel&)> read;
        status_t expected;
    } cases[] = {
        {"bool 2", {2, 0, 0, 0}, reading(&Parcel::readBool), kBadValue},
        {"bool -1", {0xff, 0xff, 0xff, 0xff}, reading(&Parcel::readBool), kBadValue},
        {"bool truncated", {1, 0}, reading(&Parcel::readBool), kNotEnoughData},
        {"int64 truncated", {1, 0, 0, 0, 0, 0}, reading(&Parcel::readInt64), kNotEnoughData},
        {"double truncated", {1, 0, 0, 0}, reading(&Parcel::readDouble), kNotEnoughData},
        {"absent array", {0xff, 0xff, 0xff, 0xff}, reading(&Parcel::readByteArray), kBadType},
        {"array length -2", {0xfe, 0xff, 0xff, 0xff}, reading(&Parcel::readByteArray), kBadValue},
        {"array largest length",
         {0xff, 0xff, 0xff, 0x7f, 1, 2, 3, 4},
         reading(&Parcel::readByteArray),
         kNotEnoughData},
        {"array truncated",
         {5, 0, 0, 0, 1, 2, 3, 4},
         reading(&Parcel::readByteArray),
         kNotEnoughData},
        {"array padding missing",
         {1, 0, 0, 0, 1},
         reading(&Parcel::readNullableByteArray),
         kNotEnoughData},
        {"array padding not zero",
         {1, 0, 0, 0, 1, 0, 1, 0},
         reading(&Parcel::readNullableByteArray),
         kBadValue},
        {"array length alone", {2, 0}, reading(&Parcel::readByteArray), kNotEnoughData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parcel parcel;
        // setData takes the bytes as they are, without padding, which is what makes cut-off items
        // such as {1, 0} possible.
        ASSERT_EQ(ParcelTransport::setData(parcel, c.bytes, {}), kOk);
        EXPECT_EQ(c.read(parcel), c.expected);
        EXPECT_EQ(parcel.dataPosition(), 0u);
    }
}

// A descriptor item is the kind 3 followed by an index into the parcel's descriptors. Each can be
// taken once, and the descriptor reads and the object reads refuse each other's kinds.
TEST(ParcelTest, FileDescriptorItemsAndObjectItemsAreApart) {
    Pipe first = makePipe();
    Pipe second = makePipe();
    const int firstEnd = first.readEnd.get();
    std::vector<UniqueFd> descriptors;
    descriptors.push_back(std::move(first.readEnd));
    descriptors.push_back(std::move(second.readEnd));
    const Bytes items = {3, 0, 0, 0, 0,    0,    0,    0,  // descriptor 0
                         3, 0, 0, 0, 0,    0,    0,    0,  // descriptor 0 again
                         3, 0, 0, 0, 2,    0,    0,    0,  // no descriptor 2
                         3, 0, 0, 0, 0xff, 0xff, 0xff, 0xff,
                         2, 0, 0, 0, 1,    0,    0,    0,   // a connection item
                         1, 0, 0, 0, 0,    0,    0,    0,   // a null object item
                         3, 0, 0, 0, 1,    0,    0,    0};  // descriptor 1, not an object
    Parcel parcel;
    ASSERT_EQ(ParcelTransport::setData(parcel, items, std::move(descriptors)), kOk);

    UniqueFd taken;
    EXPECT_EQ(parcel.readFileDescriptor(&taken), kOk);
    EXPECT_EQ(taken.get(), firstEnd);
    // In item order after the first: descriptor 0 is already taken, index 2 is past the two
    // descriptors, index -1 is negative, and the last two items are of kinds 2 and 1.
    const status_t expected[] = {kBadValue, kBadValue, kBadValue, kBadType, kBadType};
    for (const status_t status : expected) {
        const size_t position = parcel.dataPosition();
        UniqueFd none;
        EXPECT_EQ(parcel.readFileDescriptor(&none), status);
        EXPECT_FALSE(none);
        EXPECT_EQ(parcel.dataPosition(), position);
        // A failed read does not advance, so the test steps over the 8-byte item itself.
        parcel.setDataPosition(position + 8);
    }
    UniqueFd object;
    EXPECT_EQ(ParcelTransport::readObject(parcel, &object), kBadType);
    EXPECT_FALSE(object);
    // Taking descriptor 0 left its slot in place, so the count is still 2 and index 1 keeps its
    // meaning.
    EXPECT_EQ(parcel.descriptorCount(), 2u);
    EXPECT_TRUE(ParcelTransport::descriptors(parcel)[1]);  // still the parcel's
}

// Records what a received parcel gives back.
class RecordingSource : public ParcelSource {
  public:
    // Every call adds an entry, so a handle given back twice would show up twice.
    void release(uint64_t handle, uint32_t count) override { released.emplace_back(handle, count); }
    std::vector<std::pair<uint64_t, uint32_t>> released;
};

// Items of kind 4 hold an index into a table of 64-bit handles that follows the items in the
// payload. Index 0 therefore yields handle 7, the first entry of the table.
TEST(ParcelTest, ObjectsPassedByHandleAreTakenOnceAndTheRestGivenBack) {
    const Bytes items = {4, 0, 0, 0, 0, 0, 0, 0,   // handle 0
                         4, 0, 0, 0, 0, 0, 0, 0,   // handle 0 again
                         4, 0, 0, 0, 2, 0, 0, 0,   // no handle 2
                         3, 0, 0, 0, 1, 0, 0, 0,   // a descriptor item, not an object
                         7, 0, 0, 0, 0, 0, 0, 0,   // then the handles: 7
                         9, 0, 0, 0, 0, 0, 0, 0};  // and 9
    const auto source = std::make_shared<RecordingSource>();
    Parcel parcel;
    ASSERT_EQ(ParcelTransport::setReceived(parcel, items, 2, {}, source), kOk);
    // The payload has 48 bytes, of which the last 16 are the two handles. They are split off, so
    // reads see only the 32 bytes of items.
    EXPECT_EQ(parcel.dataSize(), 32u);
    EXPECT_EQ(parcel.objectCount(), 2u);

    uint64_t handle = 0;
    sp<RefBase> local;
    std::shared_ptr<ParcelSource> from;
    ASSERT_EQ(ParcelTransport::readPassedObject(parcel, &handle, &local, &from), kOk);
    EXPECT_EQ(handle, 7u);
    EXPECT_EQ(local, nullptr);
    EXPECT_EQ(from, source);
    // The remaining items fail in turn because handle 0 was taken, there is no handle 2, and kind
    // 3 is not an object.
    for (const status_t status : {kBadValue, kBadValue, kBadType}) {
        const size_t position = parcel.dataPosition();
        EXPECT_EQ(ParcelTransport::readPassedObject(parcel, &handle, &local, &from), status);
        EXPECT_EQ(parcel.dataPosition(), position);
        parcel.setDataPosition(position + 8);
    }
    // The one nobody took goes back with the parcel's content, once.
    EXPECT_TRUE(source->released.empty());
    // Only handle 9 is released, with a count of 1; handle 7 now belongs to whoever read it.
    parcel.clear();
    EXPECT_EQ(source->released, (std::vector<std::pair<uint64_t, uint32_t>>{{9, 1}}));
    parcel.clear();
    EXPECT_EQ(source->released.size(), 1u);

    Parcel refused;
    EXPECT_EQ(ParcelTransport::setReceived(refused, Bytes(8), 2, {}, source), kBadValue)
        << "handles past the payload";
    // Here the payload is long enough for all the handles, so it is their number that is refused.
    EXPECT_EQ(ParcelTransport::setReceived(refused, Bytes(8 * (Parcel::kMaxObjects + 1)),
                                           Parcel::kMaxObjects + 1, {}, source),
              kBadValue);
}

// Passed objects have a bound of their own. The write past it fails and leaves kTooLarge as the
// parcel's error state.
TEST(ParcelTest, AParcelPassesAtMostItsBoundOfObjects) {
    Parcel parcel;
    for (size_t i = 0; i < Parcel::kMaxObjects; ++i)
        ASSERT_EQ(ParcelTransport::writePassedObject(parcel, i + 1, nullptr), kOk);
    EXPECT_EQ(ParcelTransport::writePassedObject(parcel, 0, nullptr), kTooLarge);
    EXPECT_EQ(parcel.errorState(), kTooLarge);
}

TEST(ParcelTest, FileDescriptorWritesFailCleanly) {
    Parcel closed;
    Pipe pipe = makePipe();
    // The number of a descriptor that is closed on the next line. Nothing may open a descriptor
    // before the write below, or the number could be in use again and the write would succeed.
    const int gone = pipe.readEnd.get();
    pipe.readEnd.reset();
    EXPECT_EQ(closed.writeFileDescriptor(gone), kBadValue);
    EXPECT_EQ(closed.errorState(), kBadValue);
    Parcel invalid;
    EXPECT_EQ(invalid.writeFileDescriptor(UniqueFd()), kBadValue);

    // At the limit, and one past it: the refused descriptor is closed, a duplicated one is not.
    Parcel full;
    // Each write duplicates the descriptor, so one open pipe end is enough to fill every slot.
    for (size_t i = 0; i < Parcel::kMaxDescriptors; ++i)
        ASSERT_EQ(full.writeFileDescriptor(pipe.writeEnd.get()), kOk);
    Pipe extra = makePipe();
    const int refused = extra.readEnd.get();
    EXPECT_EQ(full.writeFileDescriptor(std::move(extra.readEnd)), kTooLarge);
    EXPECT_FALSE(isOpen(refused));
    // A second full parcel is needed because the first is now in its error state and would refuse
    // any write, whatever the limit.
    Parcel fullAgain;
    for (size_t i = 0; i < Parcel::kMaxDescriptors; ++i)
        ASSERT_EQ(fullAgain.writeFileDescriptor(pipe.writeEnd.get()), kOk);
    EXPECT_EQ(fullAgain.writeFileDescriptor(pipe.writeEnd.get()), kTooLarge);
    EXPECT_TRUE(isOpen(pipe.writeEnd.get()));
    EXPECT_EQ(full.descriptorCount(), Parcel::kMaxDescriptors);

    // The number has to be read before clear(), which closes the duplicates the parcel owns.
    const int held = ParcelTransport::descriptors(full)[0].get();
    full.clear();
    EXPECT_FALSE(isOpen(held));
}

// beginSizedItem reserves a size word and endSizedItem fills it in through the position in
// `start`. The size leaves out the word itself: 4 bytes for the integer and 12 for the string give
// 16.
TEST(ParcelTest, SizedItemsHoldTheirSize) {
    Parcel parcel;
    size_t start = 0;
    ASSERT_EQ(parcel.beginSizedItem(&start), kOk);
    ASSERT_EQ(parcel.writeInt32(7), kOk);
    ASSERT_EQ(parcel.writeString16(String16("ab"sv)), kOk);
    ASSERT_EQ(parcel.endSizedItem(start), kOk);
    // A size of -1 stands for an absent item, which the second readSizedItem reports as nullopt.
    ASSERT_EQ(parcel.writeInt32(-1), kOk);
    EXPECT_EQ(bytesOf(parcel), (Bytes{16,  0, 0,   0, 7, 0, 0, 0, 2,    0,    0,    0,
                                      'a', 0, 'b', 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}));

    std::optional<size_t> end;
    EXPECT_EQ(parcel.readSizedItem(&end), kOk);
    // The end is a position, not a length: 4 bytes of size word plus 16 of content. The cursor
    // stays at the first field, and a reader can jump to the end without reading every field.
    EXPECT_EQ(end, 20u);
    EXPECT_EQ(parcel.dataPosition(), 4u);
    parcel.setDataPosition(*end);
    EXPECT_EQ(parcel.readSizedItem(&end), kOk);
    EXPECT_EQ(end, std::nullopt);  // absent

    // The largest size, 0x7ffffffc, is a multiple of 4 and so passes the alignment rule. Adding
    // the 4-byte size word to it would exceed an int32_t, yet it has to be refused as too long for
    // the data.
    const struct {
        const char* name;
        Bytes bytes;
        status_t expected;
    } cases[] = {
        {"size -2", {0xfe, 0xff, 0xff, 0xff}, kBadValue},
        {"size not a multiple of 4", {2, 0, 0, 0, 0, 0, 0, 0}, kBadValue},
        {"size past the data", {8, 0, 0, 0, 0, 0, 0, 0}, kNotEnoughData},
        {"largest size", {0xfc, 0xff, 0xff, 0x7f}, kNotEnoughData},
        {"size cut short", {4, 0}, kNotEnoughData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parcel bad;
        ASSERT_EQ(ParcelTransport::setData(bad, c.bytes, {}), kOk);
        EXPECT_EQ(bad.readSizedItem(&end), c.expected);
        EXPECT_EQ(bad.dataPosition(), 0u);
    }

    // With an error already set, both calls return that error instead of starting or finishing an
    // item.
    Parcel failed;
    ASSERT_EQ(ParcelTransport::fail(failed, kNoMemory), kNoMemory);
    EXPECT_EQ(failed.beginSizedItem(&start), kNoMemory);
    EXPECT_EQ(failed.endSizedItem(start), kNoMemory);
}

// The length word takes 4 bytes, so kMaxDataBytes - 4 bytes of content fill the parcel exactly and
// one more is too many. The refused write leaves no length word behind.
TEST(ParcelTest, ByteArrayLimitIsExact) {
    Parcel parcel;
    EXPECT_EQ(parcel.writeByteArray(Bytes(Parcel::kMaxDataBytes - 4)), kOk);
    EXPECT_EQ(parcel.dataSize(), Parcel::kMaxDataBytes);
    Parcel over;
    EXPECT_EQ(over.writeByteArray(Bytes(Parcel::kMaxDataBytes - 3)), kTooLarge);
    EXPECT_EQ(over.errorState(), kTooLarge);
    EXPECT_EQ(over.dataSize(), 0u);
}

TEST(ParcelTest, FailedReadsLeaveCursorAndValue) {
    Parcel parcel;
    // Three bytes are fewer than any item needs, so every read below fails at the start of the
    // data.
    ASSERT_EQ(ParcelTransport::setData(parcel, Bytes{1, 2, 3}, {}), kOk);
    int32_t value = 5;
    EXPECT_EQ(parcel.readInt32(&value), kNotEnoughData);
    EXPECT_EQ(value, 5);
    // The reads that return their value have no status to give; on failure they yield 0 or an
    // empty string.
    EXPECT_EQ(parcel.readInt32(), 0);
    String16 text("keep"sv);
    EXPECT_EQ(parcel.readString16(&text), kNotEnoughData);
    EXPECT_EQ(text, String16("keep"sv));
    EXPECT_TRUE(parcel.readString16().empty());
    UniqueFd descriptor;
    EXPECT_EQ(ParcelTransport::readConnection(parcel, &descriptor), kNotEnoughData);
    EXPECT_EQ(ParcelTransport::readObject(parcel, &descriptor), kNotEnoughData);
    EXPECT_EQ(parcel.dataPosition(), 0u);

    // A position past the end is cut back to the data size, here 3.
    parcel.setDataPosition(100);
    EXPECT_EQ(parcel.dataPosition(), 3u);
    EXPECT_EQ(parcel.readInt32(&value), kNotEnoughData);
    EXPECT_EQ(parcel.dataPosition(), 3u);
}

// After the length come the units, a zero terminator and zero padding up to a multiple of 4, and
// all of it must be present. For example, {1, 0, 0, 0, 'a', 0} has 6 of the 8 bytes needed, while
// 'b' in the terminator's place makes a complete but bad string.
TEST(ParcelTest, ValidatesStrings) {
    const struct {
        const char* name;
        Bytes bytes;
        status_t expected;
    } cases[] = {
        {"absent", {0xff, 0xff, 0xff, 0xff}, kBadType},
        {"negative length", {0xfe, 0xff, 0xff, 0xff, 0, 0, 0, 0}, kBadValue},
        {"most negative length", {0, 0, 0, 0x80, 0, 0, 0, 0}, kBadValue},
        {"largest length", {0xff, 0xff, 0xff, 0x7f, 'a', 0, 0, 0}, kNotEnoughData},
        {"units truncated", {2, 0, 0, 0, 'a', 0, 0, 0}, kNotEnoughData},
        {"terminator missing", {1, 0, 0, 0, 'a', 0}, kNotEnoughData},
        {"padding missing", {0, 0, 0, 0, 0, 0}, kNotEnoughData},
        {"terminator not zero", {1, 0, 0, 0, 'a', 0, 'b', 0}, kBadValue},
        {"padding not zero", {0, 0, 0, 0, 0, 0, 1, 0}, kBadValue},
        {"length alone", {3, 0, 0, 0}, kNotEnoughData},
        {"shorter than a length", {0, 0}, kNotEnoughData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parcel parcel;
        ASSERT_EQ(ParcelTransport::setData(parcel, c.bytes, {}), kOk);
        String16 text("keep"sv);
        EXPECT_EQ(parcel.readString16(&text), c.expected);
        EXPECT_EQ(text, String16("keep"sv));
        EXPECT_EQ(parcel.dataPosition(), 0u);
        // The token is read as a string before it is compared, so broken content gives the
        // string's own status and not a mismatch.
        EXPECT_EQ(parcel.enforceInterfaceToken(String16()), c.expected);
        EXPECT_EQ(parcel.dataPosition(), 0u);
        // An absent string is valid for the nullable read, so that case is left out here.
        if (c.expected != kBadType) {
            std::optional<String16> nullable;
            EXPECT_EQ(parcel.readNullableString16(&nullable), c.expected);
            EXPECT_EQ(parcel.dataPosition(), 0u);
        }
    }
}

// A mismatch leaves the cursor before the token, so the same parcel can still be checked against
// another name.
TEST(ParcelTest, InterfaceTokenMismatchIsBadType) {
    Parcel parcel;
    ASSERT_EQ(parcel.writeInterfaceToken(String16("velorin.IOne"sv)), kOk);
    EXPECT_EQ(parcel.enforceInterfaceToken(String16("velorin.ITwo"sv)), kBadType);
    EXPECT_EQ(parcel.dataPosition(), 0u);
    EXPECT_EQ(parcel.enforceInterfaceToken(String16("velorin.IOne"sv)), kOk);
}

TEST(ParcelTest, DataLimitIsExactAndSticky) {
    Parcel parcel;
    ASSERT_EQ(parcel.writeBytes(Bytes(Parcel::kMaxDataBytes - 5)), kOk);  // padded to the limit - 4
    EXPECT_EQ(parcel.writeInt32(1), kOk);
    EXPECT_EQ(parcel.dataSize(), Parcel::kMaxDataBytes);
    // A full parcel is not yet in error, so writing nothing succeeds. After the failed write
    // below, the same call returns kTooLarge.
    EXPECT_EQ(parcel.writeBytes({}), kOk);
    EXPECT_EQ(parcel.writeInt32(2), kTooLarge);
    EXPECT_EQ(parcel.errorState(), kTooLarge);
    EXPECT_EQ(parcel.writeBytes({}), kTooLarge);
    EXPECT_EQ(ParcelTransport::writeNullObject(parcel), kTooLarge);
    EXPECT_EQ(parcel.dataSize(), Parcel::kMaxDataBytes);

    Parcel unchanged;
    ASSERT_EQ(unchanged.writeInt32(7), kOk);
    // The units alone take kMaxDataBytes bytes, so the length and terminator cannot fit.
    EXPECT_EQ(unchanged.writeString16(String16(std::u16string(Parcel::kMaxDataBytes / 2, u'x'))),
              kTooLarge);
    // This integer would fit, but the earlier failure sticks. The bytes written before it stay as
    // they were.
    EXPECT_EQ(unchanged.writeInt32(8), kTooLarge);
    EXPECT_EQ(bytesOf(unchanged), (Bytes{7, 0, 0, 0}));
    EXPECT_EQ(unchanged.readInt32(), 7);  // reads still work in the error state

    Parcel large;
    // One byte over the limit is refused, and the same parcel then accepts data of exactly the
    // limit.
    EXPECT_EQ(ParcelTransport::setData(large, Bytes(Parcel::kMaxDataBytes + 1), {}), kTooLarge);
    EXPECT_EQ(ParcelTransport::setData(large, Bytes(Parcel::kMaxDataBytes), {}), kOk);
}

// Runs `act` in a child process whose address space may grow by little more than a megabyte,
// and expects kNoMemory of it; `act` prepares what it needs before it calls `limit`.
void expectNoMemory(const std::function<status_t(const std::function<void()>& limit)>& act) {
    // The first field of statm is the total size of the address space in pages. The cap is that
    // size plus 1 MiB, set as both soft and hard limit.
    const auto limit = [] {
        std::ifstream statm("/proc/self/statm");
        size_t pages = 0;
        statm >> pages;
        const auto bytes =
            static_cast<rlim_t>(pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
        const rlimit cap{bytes + (1u << 20), bytes + (1u << 20)};
        ASSERT_EQ(::setrlimit(RLIMIT_AS, &cap), 0);
    };
    // The parent sees only the exit code, so everything `act` checks has to be folded into the
    // status it returns. The limit ends with the child, and _Exit leaves without running
    // destructors or exit handlers.
    EXPECT_EXIT(std::_Exit(act(limit) == kNoMemory ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(ParcelTest, RunningOutOfMemoryIsAStatus) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator reserves its memory up front";
#endif
    // Well above the 1 MiB of room left, so a copy cannot be allocated, yet within the parcel's
    // own limit, or the result would be kTooLarge.
    constexpr size_t kLargeBytes = 6u << 20;
    expectNoMemory([](const auto& limit) {
        // The source bytes are allocated before the limit applies, so that only the parcel's copy
        // can fail.
        const Bytes bytes(kLargeBytes, 'x');
        Parcel parcel;
        limit();
        const status_t status = parcel.writeBytes(bytes);
        // The failed allocation must stick like any other write error. If that or the size check
        // fails, kUnknownError makes the child exit with 1.
        const bool sticky = parcel.errorState() == status && parcel.writeInt32(1) == status;
        return sticky && parcel.dataSize() == 0 ? status : kUnknownError;
    });
    expectNoMemory([](const auto& limit) {
        const Bytes bytes(kLargeBytes, 'x');
        Parcel parcel;
        limit();
        return ParcelTransport::setData(parcel, bytes, {});
    });
    // Reading needs memory too, as the string gets its own copy of the units. When that fails, the
    // output and the cursor must be unchanged.
    expectNoMemory([](const auto& limit) {
        Parcel parcel;
        if (parcel.writeString16(String16(std::u16string(kLargeBytes / 2, u'x'))) != kOk) {
            return kUnknownError;
        }
        limit();
        String16 text("keep"sv);
        const status_t status = parcel.readString16(&text);
        return text == String16("keep"sv) && parcel.dataPosition() == 0 ? status : kUnknownError;
    });
}

// Connections count towards kMaxDescriptors as well. A refused descriptor was already handed over,
// so the parcel has to close it or it would leak.
TEST(ParcelTest, DescriptorLimitClosesTheRefusedDescriptor) {
    std::vector<UniqueFd> readEnds;
    Parcel parcel;
    for (size_t i = 0; i < Parcel::kMaxDescriptors; ++i) {
        Pipe pipe = makePipe();
        readEnds.push_back(std::move(pipe.readEnd));
        ASSERT_EQ(ParcelTransport::writeConnection(parcel, std::move(pipe.writeEnd)), kOk);
    }
    Pipe extra = makePipe();
    const int refused = extra.writeEnd.get();
    EXPECT_EQ(ParcelTransport::writeConnection(parcel, std::move(extra.writeEnd)), kTooLarge);
    EXPECT_FALSE(isOpen(refused));
    EXPECT_EQ(parcel.errorState(), kTooLarge);
    EXPECT_EQ(parcel.descriptorCount(), Parcel::kMaxDescriptors);
    // Each connection item takes 8 bytes, so this also shows that the refused one added none.
    EXPECT_EQ(parcel.dataSize(), Parcel::kMaxDescriptors * 8);

    // These descriptors are all empty; their number alone is enough for setData to refuse them.
    std::vector<UniqueFd> tooMany(Parcel::kMaxDescriptors + 1);
    Parcel refusing;
    EXPECT_EQ(ParcelTransport::setData(refusing, {}, std::move(tooMany)), kTooLarge);

    const int held = ParcelTransport::descriptors(parcel)[0].get();
    parcel.clear();
    EXPECT_FALSE(isOpen(held));
}

// An object item is a kind and an index: 2 with a descriptor index for a connection, 1 with index
// 0 for a null object. readConnection accepts only connections, while readObject takes either.
TEST(ParcelTest, ObjectItemsAreCheckedAndTakenOnce) {
    Pipe pipe = makePipe();
    const int writeEnd = pipe.writeEnd.get();
    std::vector<UniqueFd> descriptors;
    descriptors.push_back(std::move(pipe.writeEnd));
    const Bytes items = {2, 0, 0, 0, 0,    0,    0,    0,  // connection 0
                         2, 0, 0, 0, 0,    0,    0,    0,  // connection 0 again
                         2, 0, 0, 0, 1,    0,    0,    0,  // no descriptor 1
                         2, 0, 0, 0, 0xff, 0xff, 0xff, 0xff,
                         1, 0, 0, 0, 3,    0,    0,    0,   // null object with an index
                         7, 0, 0, 0, 0,    0,    0,    0,   // unknown kind
                         1, 0, 0, 0, 0,    0,    0,    0};  // null object
    Parcel parcel;
    ASSERT_EQ(ParcelTransport::setData(parcel, items, std::move(descriptors)), kOk);

    UniqueFd taken;
    EXPECT_EQ(ParcelTransport::readConnection(parcel, &taken), kOk);
    EXPECT_EQ(taken.get(), writeEnd);
    // What each read gives for the items after the first. A null object with index 3 is the wrong
    // kind for readConnection, but for readObject the right kind with a bad value.
    const struct {
        const char* name;
        status_t asConnection;
        status_t asObject;
    } cases[] = {
        {"taken already", kBadValue, kBadValue},
        {"no such descriptor", kBadValue, kBadValue},
        {"negative index", kBadValue, kBadValue},
        {"null object with an index", kBadType, kBadValue},
        {"unknown kind", kBadType, kBadType},
        {"null object", kBadType, kOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t position = parcel.dataPosition();
        UniqueFd none;
        EXPECT_EQ(ParcelTransport::readConnection(parcel, &none), c.asConnection);
        EXPECT_FALSE(none);
        EXPECT_EQ(parcel.dataPosition(), position);
        EXPECT_EQ(ParcelTransport::readObject(parcel, &none), c.asObject);
        EXPECT_FALSE(none);
        // Only the valid null object moves the cursor. The next line sets the position from the
        // saved one, so it works whether or not the read advanced.
        EXPECT_EQ(parcel.dataPosition(), c.asObject == kOk ? position + 8 : position);
        parcel.setDataPosition(position + 8);
    }
}

TEST(ParcelTest, SetDataAndClearResetState) {
    Parcel parcel;
    // An empty descriptor is a bad value and leaves the parcel in error, which setData then has to
    // clear.
    ASSERT_EQ(ParcelTransport::writeConnection(parcel, UniqueFd()), kBadValue);
    ASSERT_EQ(ParcelTransport::setData(parcel, Bytes{9, 0, 0, 0}, {}), kOk);
    EXPECT_EQ(parcel.errorState(), kOk);
    EXPECT_EQ(parcel.readInt32(), 9);
    // Writes append at the end while the cursor stays after the first integer, so the next read
    // returns the new value.
    EXPECT_EQ(parcel.writeInt32(10), kOk);
    EXPECT_EQ(parcel.readInt32(), 10);

    // fail() sets the given status as the parcel's error and returns it, and later writes repeat
    // it until clear().
    ASSERT_EQ(ParcelTransport::fail(parcel, kInvalidOperation), kInvalidOperation);
    EXPECT_EQ(parcel.writeInt32(11), kInvalidOperation);
    parcel.clear();
    EXPECT_EQ(parcel.errorState(), kOk);
    EXPECT_EQ(parcel.dataSize(), 0u);
    EXPECT_EQ(parcel.dataPosition(), 0u);
}

TEST(ParcelTest, MovedFromParcelIsEmpty) {
    Pipe pipe = makePipe();
    Parcel source;
    ASSERT_EQ(ParcelTransport::writeConnection(source, std::move(pipe.writeEnd)), kOk);
    // Reads only the kind, the first half of the item, so that the cursor is at 4 and the move can
    // be seen to carry it along.
    EXPECT_EQ(source.readInt32(), ParcelTransport::kObjectKindConnection);

    Parcel moved(std::move(source));
    EXPECT_EQ(moved.dataPosition(), 4u);
    EXPECT_EQ(moved.descriptorCount(), 1u);
    // Using the source after the move is intended: a moved-from parcel has to be empty, with no
    // data, cursor range or descriptors left over.
    EXPECT_EQ(source.dataSize(), 0u);
    EXPECT_EQ(source.dataAvailable(), 0u);
    EXPECT_EQ(source.descriptorCount(), 0u);

    // The target holds 4 bytes of its own first. The assignment replaces them, so the size is 8
    // and not 12.
    Parcel assigned;
    ASSERT_EQ(assigned.writeInt32(1), kOk);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.dataSize(), 8u);
    EXPECT_EQ(moved.dataAvailable(), 0u);
}

}  // namespace
}  // namespace velorin
