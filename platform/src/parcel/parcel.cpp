/*
 * Writes values into one flat byte buffer and reads them back through a cursor, with descriptors
 * and received objects held beside the bytes. Space for items comes from grow(), which pads it to
 * four bytes; a failed write sets error_, and later writes then give that status until clear().
 * Reads neither consult nor set error_: they check what remains and move position_ only on
 * success, so a failed read may be tried again as another type. Received objects that no reader
 * took are released when the parcel is cleared, assigned to or destroyed.
 */
#include "velorin/parcel.h"

#include <fcntl.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "base/allocation.h"
#include "base/errno_status.h"
#include "base/invariant.h"
#include "parcel/little_endian.h"
#include "parcel/parcel_transport.h"

namespace velorin {
namespace {

using parcel::loadInt32;
using parcel::loadUint32;
using parcel::loadUint64;
using parcel::storeUint32;
using parcel::storeUint64;

// Must stay a power of two, as padded() uses it as a mask.
constexpr size_t kAlignment = 4;
// An absent string differs from an empty one, whose length is 0.
constexpr int32_t kAbsentStringLength = -1;
constexpr int32_t kAbsentByteArrayLength = -1;
constexpr int32_t kAbsentSizedItem = -1;

// A file descriptor item: its kind, then its index among the parcel's descriptors. The kind is
// none of the object items', so that neither reader ever takes the other's descriptor.
constexpr int32_t kFileDescriptorKind = 3;
static_assert(kFileDescriptorKind != ParcelTransport::kObjectKindNull &&
              kFileDescriptorKind != ParcelTransport::kObjectKindConnection &&
              kFileDescriptorKind != ParcelTransport::kObjectKindHandle);

// Largest byte array a parcel could hold beside its length.
constexpr size_t kMaxByteArrayBytes = Parcel::kMaxDataBytes - sizeof(int32_t);

// Largest string a parcel could hold: its length, its units and the terminator within
// kMaxDataBytes. Checked before any size arithmetic on a caller's length.
constexpr size_t kMaxString16Units = (Parcel::kMaxDataBytes - sizeof(int32_t)) / 2 - 1;

// Rounds up to a multiple of four: 5 gives (5 + 3) & ~3 = 8, while 0 and 4 stay as they are.
// Values near SIZE_MAX would wrap, so callers bound `bytes` first.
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

    // In 64 bits the largest length gives 4294967294, and adding the terminator still does not
    // wrap, as it would in a 32-bit size_t.
    const uint64_t unitBytes = uint64_t{static_cast<uint32_t>(length)} * 2;
    const size_t remaining = bytes.size() - sizeof(int32_t);
    if (unitBytes + 2 > remaining)
        return kNotEnoughData;
    const size_t payload = static_cast<size_t>(unitBytes) + 2;
    // The padding must be there too: length 2 makes a payload of 4 + 2 = 6 bytes, which takes 8
    // after the length word.
    if (padded(payload) > remaining)
        return kNotEnoughData;

    const uint8_t* units = bytes.data() + sizeof(int32_t);
    // For length 2 this checks bytes 4 to 7. Refusing anything but zeros leaves a single accepted
    // encoding for each string.
    for (size_t i = payload - 2; i < padded(payload); ++i) {
        if (units[i] != 0)
            return kBadValue;  // the terminator unit and the padding
    }
    std::u16string decoded;
    // The length has been checked against the bytes present, so a short parcel cannot ask for a
    // huge string.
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

// Parses the byte array item at the head of `bytes`, with the same contract as parseString16.
status_t parseByteArray(std::span<const uint8_t> bytes, std::optional<std::vector<uint8_t>>* array,
                        size_t* itemBytes) {
    if (bytes.size() < sizeof(int32_t))
        return kNotEnoughData;
    const int32_t length = loadInt32(bytes.data());
    if (length == kAbsentByteArrayLength) {
        *array = std::nullopt;
        *itemBytes = sizeof(int32_t);
        return kOk;
    }
    if (length < kAbsentByteArrayLength)
        return kBadValue;
    // length is at most INT32_MAX, so padding it cannot wrap.
    const size_t count = static_cast<size_t>(length);
    // Five bytes need eight here. The subtraction cannot wrap, as the length word was found above.
    if (padded(count) > bytes.size() - sizeof(int32_t))
        return kNotEnoughData;
    const uint8_t* payload = bytes.data() + sizeof(int32_t);
    for (size_t i = count; i < padded(count); ++i) {
        if (payload[i] != 0)
            return kBadValue;
    }
    std::vector<uint8_t> read;
    if (const status_t status = tryAllocate([&] { read.assign(payload, payload + count); });
        status != kOk) {
        return status;
    }
    *array = std::move(read);
    *itemBytes = sizeof(int32_t) + padded(count);
    return kOk;
}

}  // namespace

Parcel::Parcel() = default;
// Descriptors still held are closed by their UniqueFd owners.
Parcel::~Parcel() {
    releaseUntaken();
}

// Releases through source_ each object not marked taken. Source and list are emptied afterwards,
// so a second call cannot release the same handle twice.
void Parcel::releaseUntaken() {
    if (source_) {
        for (const PassedObject& object : objects_) {
            if (!object.taken) {
                source_->release(object.handle, 1);
            }
        }
    }
    source_.reset();
    objects_.clear();
}

// objects_ is still empty here, so the assignment finds nothing of this parcel's own to release.
Parcel::Parcel(Parcel&& other) noexcept {
    *this = std::move(other);
}

Parcel& Parcel::operator=(Parcel&& other) noexcept {
    // Moving a parcel onto itself would otherwise release its objects and clear it.
    if (this != &other) {
        // Must come before the members are replaced, as the old handles belong to the old source_.
        releaseUntaken();
        data_ = std::move(other.data_);
        descriptors_ = std::move(other.descriptors_);
        objects_ = std::move(other.objects_);
        source_ = std::move(other.source_);
        position_ = other.position_;
        error_ = other.error_;
        // A move leaves position_ and error_ as they were; this resets them, so `other` can be
        // used again as an empty parcel.
        other.clear();
    }
    return *this;
}

// Puts the parcel in its error state. Writers call it and readers do not, so a bad read never
// blocks later writes.
status_t Parcel::fail(status_t status) {
    error_ = status;
    return status;
}

// Appends zeroed space for one item and points `out` at it: 6 bytes add 8 to data_. The pointer
// holds only until the next growth, which may move the buffer. On failure data_ keeps its size and
// `out` is not set.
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

// The token is an ordinary string item, which enforceInterfaceToken() reads back with
// readString16().
status_t Parcel::writeInterfaceToken(const String16& token) {
    return writeString16(token);
}

// The cast keeps the bits, so -1 travels as 0xFFFFFFFF and readInt32() casts it back.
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

status_t Parcel::writeInt64(int64_t value) {
    return writeUint64(static_cast<uint64_t>(value));
}

// Items are aligned to four bytes, not eight, which is why the value is stored bytewise and not
// through a uint64_t pointer.
status_t Parcel::writeUint64(uint64_t value) {
    uint8_t* out = nullptr;
    if (const status_t status = grow(sizeof value, &out); status != kOk)
        return status;
    storeUint64(out, value);
    return kOk;
}

// Takes a whole 32-bit word, of which readBool() accepts only 0 and 1.
status_t Parcel::writeBool(bool value) {
    return writeInt32(value ? 1 : 0);
}

// Sends the bit pattern, so negative zero and the infinities come back unchanged.
status_t Parcel::writeDouble(double value) {
    static_assert(sizeof(double) == sizeof(uint64_t) && std::numeric_limits<double>::is_iec559);
    return writeUint64(std::bit_cast<uint64_t>(value));
}

// Stores the length in units, the units low byte first, a zero unit and padding: "ab" takes 4 + 6
// = 10 bytes, grown to 12. The length rules, so zero units inside the text survive.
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

// Only the length word is written, with no terminator. readString16() answers it with kBadType, so
// the reader must use readNullableString16().
status_t Parcel::writeNullString16() {
    return writeInt32(kAbsentStringLength);
}

// No length is stored, so the reader has to know the count. The padding is added all the same: 5
// bytes move the next item on by 8.
status_t Parcel::writeBytes(std::span<const uint8_t> bytes) {
    uint8_t* out = nullptr;
    if (const status_t status = grow(bytes.size(), &out); status != kOk)
        return status;
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty())
        std::memcpy(out, bytes.data(), bytes.size());
    return kOk;
}

status_t Parcel::writeByteArray(std::span<const uint8_t> bytes) {
    if (error_ != kOk)
        return error_;
    if (bytes.size() > kMaxByteArrayBytes)
        return fail(kTooLarge);
    uint8_t* out = nullptr;
    if (const status_t status = grow(sizeof(int32_t) + bytes.size(), &out); status != kOk)
        return status;
    // The length leaves out the padding, so the reader gets back the exact count.
    storeUint32(out, static_cast<uint32_t>(bytes.size()));
    if (!bytes.empty())
        std::memcpy(out + sizeof(int32_t), bytes.data(), bytes.size());
    return kOk;  // grow() zeroed the padding
}

status_t Parcel::writeNullByteArray() {
    return writeInt32(kAbsentByteArrayLength);
}

// Writes the kind and an index into the parcel; the descriptor itself waits in descriptors_. The
// parcel owns `fd` from the call on, so a failure closes it.
status_t Parcel::writeDescriptorItem(int32_t kind, UniqueFd fd) {
    if (error_ != kOk)
        return error_;
    if (!fd)
        return fail(kBadValue);
    if (descriptors_.size() >= kMaxDescriptors)
        return fail(kTooLarge);
    // Room first, so that the item never lacks its descriptor.
    if (const status_t status = tryAllocate([&] { descriptors_.reserve(descriptors_.size() + 1); });
        status != kOk) {
        return fail(status);
    }
    uint8_t* out = nullptr;
    if (const status_t status = grow(kDescriptorItemBytes, &out); status != kOk)
        return status;
    storeUint32(out, static_cast<uint32_t>(kind));
    // The size before the push is the new descriptor's index: 0 for the first.
    storeUint32(out + 4, static_cast<uint32_t>(descriptors_.size()));
    // Cannot fail, thanks to the space reserved above.
    descriptors_.push_back(std::move(fd));
    return kOk;
}

status_t Parcel::writeFileDescriptor(UniqueFd fd) {
    return writeDescriptorItem(kFileDescriptorKind, std::move(fd));
}

// Sends a duplicate, so the caller keeps and still has to close its own descriptor. The duplicate
// is close-on-exec, so a program started meanwhile does not inherit it.
status_t Parcel::writeFileDescriptor(int fd) {
    if (error_ != kOk)
        return error_;
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy)
        return fail(statusFromErrno(errno));
    return writeFileDescriptor(std::move(copy));
}

// Writes a placeholder length and gives the offset just after it. An offset stays right when the
// buffer moves, as a pointer would not. The caller passes it to endSizedItem() once the content is
// written.
status_t Parcel::beginSizedItem(size_t* start) {
    *start = 0;
    if (const status_t status = writeInt32(0); status != kOk)
        return status;
    *start = data_.size();
    return kOk;
}

status_t Parcel::endSizedItem(size_t start) {
    if (error_ != kOk)
        return error_;
    // start came from beginSizedItem on this parcel, which only grows while it has no error.
    VELORIN_ASSERT(start >= sizeof(int32_t) && start <= data_.size());
    // Fills in the placeholder: with `start` 12 and data_ now 32 bytes long, 20 is stored at
    // offset 8. The length word itself is not counted.
    storeUint32(data_.data() + start - sizeof(int32_t),
                static_cast<uint32_t>(data_.size() - start));
    return kOk;
}

// Readers are const but move position_, so threads that read one parcel share its cursor.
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

// A stored 0 and a failed read look the same here; use the other overload where that matters.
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

status_t Parcel::readInt64(int64_t* value) const {
    uint64_t raw = 0;
    if (const status_t status = readUint64(&raw); status != kOk)
        return status;
    *value = static_cast<int64_t>(raw);
    return kOk;
}

status_t Parcel::readUint64(uint64_t* value) const {
    uint8_t raw[sizeof(uint64_t)];
    if (const status_t status = readAligned(raw, sizeof raw); status != kOk)
        return status;
    *value = loadUint64(raw);
    return kOk;
}

status_t Parcel::readBool(bool* value) const {
    if (sizeof(int32_t) > dataAvailable())
        return kNotEnoughData;
    // Looks at the word before moving, so that a value other than 0 or 1 leaves the cursor on it.
    const int32_t raw = loadInt32(data_.data() + position_);
    if (raw != 0 && raw != 1)
        return kBadValue;
    position_ += sizeof(int32_t);
    *value = raw == 1;
    return kOk;
}

status_t Parcel::readDouble(double* value) const {
    uint64_t raw = 0;
    if (const status_t status = readUint64(&raw); status != kOk)
        return status;
    *value = std::bit_cast<double>(raw);
    return kOk;
}

status_t Parcel::readString16(String16* text) const {
    std::optional<String16> parsed;
    size_t itemBytes = 0;
    // subspan() needs position_ to be within the data, which setDataPosition() and the readers
    // keep true.
    const status_t status = parseString16(data().subspan(position_), &parsed, &itemBytes);
    if (status != kOk)
        return status;
    // The cursor stays on the absent string, so readNullableString16() can still read it.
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

// An absent string counts as success: `text` becomes nullopt and the cursor moves past the length
// word.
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

// Parses into a local first, so `bytes` is untouched on failure, an absent array (kBadType)
// included.
status_t Parcel::readByteArray(std::vector<uint8_t>* bytes) const {
    std::optional<std::vector<uint8_t>> parsed;
    size_t itemBytes = 0;
    const status_t status = parseByteArray(data().subspan(position_), &parsed, &itemBytes);
    if (status != kOk)
        return status;
    if (!parsed)
        return kBadType;
    *bytes = std::move(*parsed);
    position_ += itemBytes;
    return kOk;
}

status_t Parcel::readNullableByteArray(std::optional<std::vector<uint8_t>>* bytes) const {
    std::optional<std::vector<uint8_t>> parsed;
    size_t itemBytes = 0;
    const status_t status = parseByteArray(data().subspan(position_), &parsed, &itemBytes);
    if (status != kOk)
        return status;
    *bytes = std::move(parsed);
    position_ += itemBytes;
    return kOk;
}

// Expects a whole descriptor item at position_, as it moves past one without checking. The emptied
// slot stays in place, so other indexes still hold, and reading the same item again gives
// kBadValue.
status_t Parcel::takeDescriptor(int32_t index, UniqueFd* fd) const {
    if (index < 0 || static_cast<size_t>(index) >= descriptors_.size())
        return kBadValue;
    UniqueFd& held = descriptors_[static_cast<size_t>(index)];
    if (!held)
        return kBadValue;  // taken already
    *fd = std::move(held);
    position_ += kDescriptorItemBytes;
    return kOk;
}

status_t Parcel::readFileDescriptor(UniqueFd* fd) const {
    if (kDescriptorItemBytes > dataAvailable())
        return kNotEnoughData;
    const uint8_t* item = data_.data() + position_;
    // Another kind leaves the cursor in place, so the item can still be read as what it is.
    if (loadInt32(item) != kFileDescriptorKind)
        return kBadType;
    return takeDescriptor(loadInt32(item + 4), fd);
}

// Moves to the content and gives the offset where it ends: a size of 20 at position 8 gives
// position 12 and end 32. Later reads are not held to that end; the caller has to compare.
status_t Parcel::readSizedItem(std::optional<size_t>* end) const {
    if (sizeof(int32_t) > dataAvailable())
        return kNotEnoughData;
    const int32_t size = loadInt32(data_.data() + position_);
    if (size == kAbsentSizedItem) {
        *end = std::nullopt;
        position_ += sizeof(int32_t);
        return kOk;
    }
    // Content written through grow() is a multiple of four long, so another size is malformed and
    // would put `end` off the alignment.
    if (size < kAbsentSizedItem || static_cast<size_t>(size) % kAlignment != 0)
        return kBadValue;
    if (static_cast<size_t>(size) > dataAvailable() - sizeof(int32_t))
        return kNotEnoughData;
    position_ += sizeof(int32_t);
    *end = position_ + static_cast<size_t>(size);
    return kOk;
}

status_t Parcel::enforceInterfaceToken(const String16& expected) const {
    const size_t start = position_;
    String16 token;
    if (const status_t status = readString16(&token); status != kOk)
        return status;
    if (token != expected) {
        // readString16() has already moved past the token; going back lets the caller read it
        // again.
        position_ = start;
        return kBadType;
    }
    return kOk;
}

// A position past the end becomes the end, where a further item read gives kNotEnoughData.
// Alignment is not checked, so pass a position where an item starts.
void Parcel::setDataPosition(size_t position) const {
    position_ = position < data_.size() ? position : data_.size();
}

// Releases untaken objects, closes held descriptors and ends the error state, so the parcel can be
// written again from the start.
void Parcel::clear() {
    releaseUntaken();
    data_.clear();
    descriptors_.clear();
    position_ = 0;
    error_ = kOk;
}

}  // namespace velorin
