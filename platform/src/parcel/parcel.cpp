#include "velorin/parcel.h"

#include <cstring>
#include <string>
#include <utility>

#include "base/allocation.h"
#include "base/invariant.h"
#include "parcel/little_endian.h"

namespace velorin {
namespace {

using parcel::loadInt32;
using parcel::loadUint32;
using parcel::storeUint32;

constexpr size_t kAlignment = 4;
constexpr int32_t kAbsentStringLength = -1;

// Largest string a parcel could hold: its length, its units and the terminator within
// kMaxDataBytes. Checked before any size arithmetic on a caller's length.
constexpr size_t kMaxString16Units = (Parcel::kMaxDataBytes - sizeof(int32_t)) / 2 - 1;

constexpr size_t padded(size_t bytes) {
    return (bytes + kAlignment - 1) & ~(kAlignment - 1);
}

// Parses the string item at the head of `bytes`. On success `text` holds it (nullopt when
// absent) and `itemBytes` its size with padding; on failure neither is touched.
status_t parseString16(std::span<const uint8_t> bytes, std::optional<String16>* text,
                       size_t* itemBytes) {
    if (bytes.size() < sizeof(int32_t))
        return kNotEnoughData;
    const int32_t length = loadInt32(bytes.data());
    if (length == kAbsentStringLength) {
        *text = std::nullopt;
        *itemBytes = sizeof(int32_t);
        return kOk;
    }
    if (length < kAbsentStringLength)
        return kBadValue;

    const uint64_t unitBytes = uint64_t{static_cast<uint32_t>(length)} * 2;
    const size_t remaining = bytes.size() - sizeof(int32_t);
    if (unitBytes + 2 > remaining)
        return kNotEnoughData;
    const size_t payload = static_cast<size_t>(unitBytes) + 2;
    if (padded(payload) > remaining)
        return kNotEnoughData;

    const uint8_t* units = bytes.data() + sizeof(int32_t);
    for (size_t i = payload - 2; i < padded(payload); ++i) {
        if (units[i] != 0)
            return kBadValue;  // the terminator unit and the padding
    }
    std::u16string decoded;
    if (const status_t status = tryAllocate([&] { decoded.resize(static_cast<size_t>(length)); });
        status != kOk) {
        return status;
    }
    for (size_t i = 0; i < decoded.size(); ++i) {
        decoded[i] = static_cast<char16_t>(units[2 * i] | (units[2 * i + 1] << 8));
    }
    *text = String16(std::move(decoded));
    *itemBytes = sizeof(int32_t) + padded(payload);
    return kOk;
}

}  // namespace

Parcel::Parcel() = default;
Parcel::~Parcel() = default;

Parcel::Parcel(Parcel&& other) noexcept {
    *this = std::move(other);
}

Parcel& Parcel::operator=(Parcel&& other) noexcept {
    if (this != &other) {
        data_ = std::move(other.data_);
        descriptors_ = std::move(other.descriptors_);
        position_ = other.position_;
        error_ = other.error_;
        other.clear();
    }
    return *this;
}

status_t Parcel::fail(status_t status) {
    error_ = status;
    return status;
}

status_t Parcel::grow(size_t bytes, uint8_t** out) {
    if (error_ != kOk)
        return error_;
    // data_ never holds more than kMaxDataBytes, so the subtraction cannot wrap, and a length
    // that passes it cannot overflow when padded.
    VELORIN_ASSERT(data_.size() <= kMaxDataBytes);
    if (bytes > kMaxDataBytes - data_.size() || padded(bytes) > kMaxDataBytes - data_.size()) {
        return fail(kTooLarge);
    }
    const size_t offset = data_.size();
    // Zero-fills the padding.
    if (const status_t status = tryAllocate([&] { data_.resize(offset + padded(bytes)); });
        status != kOk) {
        return fail(status);
    }
    *out = data_.data() + offset;
    return kOk;
}

status_t Parcel::writeInterfaceToken(const String16& token) {
    return writeString16(token);
}

status_t Parcel::writeInt32(int32_t value) {
    return writeUint32(static_cast<uint32_t>(value));
}

status_t Parcel::writeUint32(uint32_t value) {
    uint8_t* out = nullptr;
    if (const status_t status = grow(sizeof value, &out); status != kOk)
        return status;
    storeUint32(out, value);
    return kOk;
}

status_t Parcel::writeString16(const String16& text) {
    if (error_ != kOk)
        return error_;
    if (text.size() > kMaxString16Units)
        return fail(kTooLarge);
    uint8_t* out = nullptr;
    const size_t payload = (text.size() + 1) * 2;
    if (const status_t status = grow(sizeof(int32_t) + payload, &out); status != kOk) {
        return status;
    }
    storeUint32(out, static_cast<uint32_t>(text.size()));
    uint8_t* units = out + sizeof(int32_t);
    for (size_t i = 0; i < text.size(); ++i) {
        units[2 * i] = static_cast<uint8_t>(text[i]);
        units[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    return kOk;  // grow() zeroed the terminator and the padding
}

status_t Parcel::writeNullString16() {
    return writeInt32(kAbsentStringLength);
}

status_t Parcel::writeBytes(std::span<const uint8_t> bytes) {
    uint8_t* out = nullptr;
    if (const status_t status = grow(bytes.size(), &out); status != kOk)
        return status;
    if (!bytes.empty())
        std::memcpy(out, bytes.data(), bytes.size());
    return kOk;
}

status_t Parcel::readAligned(void* out, size_t bytes) const {
    if (padded(bytes) > dataAvailable())
        return kNotEnoughData;
    std::memcpy(out, data_.data() + position_, bytes);
    position_ += padded(bytes);
    return kOk;
}

status_t Parcel::readInt32(int32_t* value) const {
    uint32_t raw = 0;
    if (const status_t status = readUint32(&raw); status != kOk)
        return status;
    *value = static_cast<int32_t>(raw);
    return kOk;
}

int32_t Parcel::readInt32() const {
    int32_t value = 0;
    (void)readInt32(&value);  // a failure leaves it 0, which is the answer then
    return value;
}

status_t Parcel::readUint32(uint32_t* value) const {
    uint8_t raw[sizeof(uint32_t)];
    if (const status_t status = readAligned(raw, sizeof raw); status != kOk)
        return status;
    *value = loadUint32(raw);
    return kOk;
}

status_t Parcel::readString16(String16* text) const {
    std::optional<String16> parsed;
    size_t itemBytes = 0;
    const status_t status = parseString16(data().subspan(position_), &parsed, &itemBytes);
    if (status != kOk)
        return status;
    if (!parsed)
        return kBadType;
    *text = std::move(*parsed);
    position_ += itemBytes;
    return kOk;
}

String16 Parcel::readString16() const {
    String16 text;
    (void)readString16(&text);  // a failure leaves it empty, which is the answer then
    return text;
}

status_t Parcel::readNullableString16(std::optional<String16>* text) const {
    std::optional<String16> parsed;
    size_t itemBytes = 0;
    const status_t status = parseString16(data().subspan(position_), &parsed, &itemBytes);
    if (status != kOk)
        return status;
    *text = std::move(parsed);
    position_ += itemBytes;
    return kOk;
}

status_t Parcel::enforceInterfaceToken(const String16& expected) const {
    const size_t start = position_;
    String16 token;
    if (const status_t status = readString16(&token); status != kOk)
        return status;
    if (token != expected) {
        position_ = start;
        return kBadType;
    }
    return kOk;
}

void Parcel::setDataPosition(size_t position) const {
    position_ = position < data_.size() ? position : data_.size();
}

void Parcel::clear() {
    data_.clear();
    descriptors_.clear();
    position_ = 0;
    error_ = kOk;
}

}  // namespace velorin
