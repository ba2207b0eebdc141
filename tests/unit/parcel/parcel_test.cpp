#include "velorin/parcel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "parcel_test_util.h"

namespace velorin {
namespace {

using namespace std::literals;
using testing::bytesOf;
using testing::FakeObject;
using testing::isOpen;
using testing::makePipe;
using testing::Pipe;
using testing::sameFile;
using Bytes = std::vector<uint8_t>;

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
             return p.writeBytes(Bytes{1, 2, 3, 4, 5});
         },
         {1, 2, 3, 4, 5, 0, 0, 0}},
        {"null object",
         [](Parcel& p) { return p.writeStrongBinder(nullptr); },
         {1, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parcel parcel;
        EXPECT_EQ(c.write(parcel), kOk);
        EXPECT_EQ(bytesOf(parcel), c.expected);
    }
}

TEST(ParcelTest, RoundTripsEveryItem) {
    const String16 texts[] = {String16(), String16("a"sv), String16("ab"sv), String16("abc"sv),
                              String16("\xF0\x9F\x98\x80 \xC3\xA9"sv)};
    Pipe pipe = makePipe();
    const int writeEnd = pipe.writeEnd.get();

    Parcel parcel;
    ASSERT_EQ(parcel.writeInterfaceToken(String16("velorin.ITest"sv)), kOk);
    for (const int32_t value : {INT32_MIN, -1, 0, 7, INT32_MAX})
        ASSERT_EQ(parcel.writeInt32(value), kOk);
    ASSERT_EQ(parcel.writeUint32(UINT32_MAX), kOk);
    for (const String16& text : texts)
        ASSERT_EQ(parcel.writeString16(text), kOk);
    ASSERT_EQ(parcel.writeNullString16(), kOk);
    ASSERT_EQ(parcel.writeConnection(std::move(pipe.writeEnd)), kOk);
    ASSERT_EQ(parcel.writeInt32(42), kOk);

    EXPECT_EQ(parcel.enforceInterfaceToken(String16("velorin.ITest"sv)), kOk);
    for (const int32_t value : {INT32_MIN, -1, 0, 7, INT32_MAX})
        EXPECT_EQ(parcel.readInt32(), value);
    uint32_t unsignedValue = 0;
    EXPECT_EQ(parcel.readUint32(&unsignedValue), kOk);
    EXPECT_EQ(unsignedValue, UINT32_MAX);
    for (const String16& text : texts)
        EXPECT_EQ(parcel.readString16(), text);
    std::optional<String16> absent = String16("x"sv);
    EXPECT_EQ(parcel.readNullableString16(&absent), kOk);
    EXPECT_EQ(absent, std::nullopt);
    UniqueFd connection;
    EXPECT_EQ(parcel.readConnection(&connection), kOk);
    EXPECT_EQ(connection.get(), writeEnd);
    EXPECT_EQ(parcel.readInt32(), 42);
    EXPECT_EQ(parcel.dataAvailable(), 0u);
}

TEST(ParcelTest, FailedReadsLeaveCursorAndValue) {
    Parcel parcel;
    ASSERT_EQ(parcel.setData(Bytes{1, 2, 3}, {}), kOk);
    int32_t value = 5;
    EXPECT_EQ(parcel.readInt32(&value), kNotEnoughData);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(parcel.readInt32(), 0);
    String16 text("keep"sv);
    EXPECT_EQ(parcel.readString16(&text), kNotEnoughData);
    EXPECT_EQ(text, String16("keep"sv));
    EXPECT_TRUE(parcel.readString16().empty());
    UniqueFd descriptor;
    EXPECT_EQ(parcel.readConnection(&descriptor), kNotEnoughData);
    EXPECT_EQ(parcel.dataPosition(), 0u);

    parcel.setDataPosition(100);
    EXPECT_EQ(parcel.dataPosition(), 3u);
    EXPECT_EQ(parcel.readInt32(&value), kNotEnoughData);
    EXPECT_EQ(parcel.dataPosition(), 3u);
}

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
        ASSERT_EQ(parcel.setData(c.bytes, {}), kOk);
        String16 text("keep"sv);
        EXPECT_EQ(parcel.readString16(&text), c.expected);
        EXPECT_EQ(text, String16("keep"sv));
        EXPECT_EQ(parcel.dataPosition(), 0u);
        EXPECT_EQ(parcel.enforceInterfaceToken(String16()), c.expected);
        EXPECT_EQ(parcel.dataPosition(), 0u);
        if (c.expected != kBadType) {
            std::optional<String16> nullable;
            EXPECT_EQ(parcel.readNullableString16(&nullable), c.expected);
            EXPECT_EQ(parcel.dataPosition(), 0u);
        }
    }
}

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
    EXPECT_EQ(parcel.writeBytes({}), kOk);
    EXPECT_EQ(parcel.writeInt32(2), kTooLarge);
    EXPECT_EQ(parcel.errorState(), kTooLarge);
    EXPECT_EQ(parcel.writeBytes({}), kTooLarge);
    EXPECT_EQ(parcel.writeStrongBinder(nullptr), kTooLarge);
    EXPECT_EQ(parcel.dataSize(), Parcel::kMaxDataBytes);

    Parcel unchanged;
    ASSERT_EQ(unchanged.writeInt32(7), kOk);
    EXPECT_EQ(unchanged.writeString16(String16(std::u16string(Parcel::kMaxDataBytes / 2, u'x'))),
              kTooLarge);
    EXPECT_EQ(unchanged.writeInt32(8), kTooLarge);
    EXPECT_EQ(bytesOf(unchanged), (Bytes{7, 0, 0, 0}));
    EXPECT_EQ(unchanged.readInt32(), 7);  // reads still work in the error state

    Parcel large;
    EXPECT_EQ(large.setData(Bytes(Parcel::kMaxDataBytes + 1), {}), kTooLarge);
    EXPECT_EQ(large.setData(Bytes(Parcel::kMaxDataBytes), {}), kOk);
}

TEST(ParcelTest, DescriptorLimitClosesTheRefusedDescriptor) {
    std::vector<UniqueFd> readEnds;
    Parcel parcel;
    for (size_t i = 0; i < Parcel::kMaxDescriptors; ++i) {
        Pipe pipe = makePipe();
        readEnds.push_back(std::move(pipe.readEnd));
        ASSERT_EQ(parcel.writeConnection(std::move(pipe.writeEnd)), kOk);
    }
    Pipe extra = makePipe();
    const int refused = extra.writeEnd.get();
    EXPECT_EQ(parcel.writeConnection(std::move(extra.writeEnd)), kTooLarge);
    EXPECT_FALSE(isOpen(refused));
    EXPECT_EQ(parcel.errorState(), kTooLarge);
    EXPECT_EQ(parcel.descriptorCount(), Parcel::kMaxDescriptors);
    EXPECT_EQ(parcel.dataSize(), Parcel::kMaxDescriptors * 8);

    std::vector<UniqueFd> tooMany(Parcel::kMaxDescriptors + 1);
    EXPECT_EQ(Parcel().setData({}, std::move(tooMany)), kTooLarge);

    const int held = parcel.descriptors()[0].get();
    parcel.clear();
    EXPECT_FALSE(isOpen(held));
}

TEST(ParcelTest, ConnectionItemsAreCheckedAndTakenOnce) {
    Pipe pipe = makePipe();
    const int writeEnd = pipe.writeEnd.get();
    std::vector<UniqueFd> descriptors;
    descriptors.push_back(std::move(pipe.writeEnd));
    const Bytes items = {2, 0, 0, 0, 0,    0,    0,    0,  // connection 0
                         2, 0, 0, 0, 0,    0,    0,    0,  // connection 0 again
                         2, 0, 0, 0, 1,    0,    0,    0,  // no descriptor 1
                         2, 0, 0, 0, 0xff, 0xff, 0xff, 0xff,
                         1, 0, 0, 0, 0,    0,    0,    0};  // null object
    Parcel parcel;
    ASSERT_EQ(parcel.setData(items, std::move(descriptors)), kOk);

    UniqueFd taken;
    EXPECT_EQ(parcel.readConnection(&taken), kOk);
    EXPECT_EQ(taken.get(), writeEnd);
    for (const status_t expected : {kBadValue, kBadValue, kBadValue, kBadType}) {
        const size_t position = parcel.dataPosition();
        UniqueFd none;
        EXPECT_EQ(parcel.readConnection(&none), expected);
        EXPECT_FALSE(none);
        EXPECT_EQ(parcel.dataPosition(), position);
        parcel.setDataPosition(position + 8);
    }
}

TEST(ParcelTest, WritesObjectReferences) {
    Pipe pipe = makePipe();
    Parcel parcel;
    ASSERT_EQ(parcel.writeStrongBinder(nullptr), kOk);
    ASSERT_EQ(parcel.writeStrongBinder(sp<FakeObject>::make(pipe.writeEnd.get())), kOk);
    EXPECT_EQ(bytesOf(parcel), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(parcel.descriptorCount(), 1u);
    const int duplicate = parcel.descriptors()[0].get();
    EXPECT_NE(duplicate, pipe.writeEnd.get());
    EXPECT_TRUE(sameFile(duplicate, pipe.writeEnd.get()));
    EXPECT_NE(::fcntl(duplicate, F_GETFD) & FD_CLOEXEC, 0);

    EXPECT_EQ(parcel.writeStrongBinder(sp<FakeObject>::make(-1)), kInvalidOperation);
    EXPECT_EQ(parcel.writeInt32(1), kInvalidOperation);
    EXPECT_EQ(parcel.dataSize(), 16u);
    EXPECT_EQ(parcel.descriptorCount(), 1u);
}

TEST(ParcelTest, SetDataAndClearResetState) {
    Parcel parcel;
    ASSERT_EQ(parcel.writeStrongBinder(sp<FakeObject>::make(-1)), kInvalidOperation);
    ASSERT_EQ(parcel.setData(Bytes{9, 0, 0, 0}, {}), kOk);
    EXPECT_EQ(parcel.errorState(), kOk);
    EXPECT_EQ(parcel.readInt32(), 9);
    EXPECT_EQ(parcel.writeInt32(10), kOk);
    EXPECT_EQ(parcel.readInt32(), 10);

    ASSERT_EQ(parcel.writeStrongBinder(sp<FakeObject>::make(-1)), kInvalidOperation);
    parcel.clear();
    EXPECT_EQ(parcel.errorState(), kOk);
    EXPECT_EQ(parcel.dataSize(), 0u);
    EXPECT_EQ(parcel.dataPosition(), 0u);
}

TEST(ParcelTest, MovedFromParcelIsEmpty) {
    Pipe pipe = makePipe();
    Parcel source;
    ASSERT_EQ(source.writeConnection(std::move(pipe.writeEnd)), kOk);
    EXPECT_EQ(source.readInt32(), Parcel::kObjectKindConnection);

    Parcel moved(std::move(source));
    EXPECT_EQ(moved.dataPosition(), 4u);
    EXPECT_EQ(moved.descriptorCount(), 1u);
    EXPECT_EQ(source.dataSize(), 0u);
    EXPECT_EQ(source.dataAvailable(), 0u);
    EXPECT_EQ(source.descriptorCount(), 0u);

    Parcel assigned;
    ASSERT_EQ(assigned.writeInt32(1), kOk);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.dataSize(), 8u);
    EXPECT_EQ(moved.dataAvailable(), 0u);
}

}  // namespace
}  // namespace velorin
