// Parcel: the message buffer of a transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "velorin/export.h"
#include "velorin/ref_base.h"
#include "velorin/status.h"
#include "velorin/string16.h"
#include "velorin/unique_fd.h"

namespace velorin {

class IBinder;
class ParcelSource;
class ParcelTransport;
class TextOutput;

// Byte encoding, little-endian and 4-byte aligned:
//   int32, uint32 4 bytes
//   int64, uint64 8 bytes
//   bool          an int32, 0 or 1; any other value reads as kBadValue
//   double        8 bytes, the IEEE 754 binary64 bits as a uint64
//   string        int32 length in code units, then the UTF-16 units and one zero unit, padded
//                 with zero bytes to a multiple of 4; an absent string is the length -1 alone
//   byte array    int32 length in bytes, then the bytes, padded with zero bytes to a multiple of
//                 4; an absent array is the length -1 alone
//   interface     a string
//   token
//   object        int32 kind, int32 index: kind 1 is a null reference (index 0), kind 2 a
//   reference     connection to the object, whose descriptor travels beside the data (the index
//                 is the descriptor's), kind 4 an object of the writer's process that the reader
//                 calls over the connection the parcel came on (the index is that of its handle
//                 among those that travel beside the data)
//   file          int32 kind 3, int32 index of the descriptor among those beside the data; the
//   descriptor    kind never marks an object item, and object items never carry it
//   sized item    int32 size in bytes of the items that follow and belong to it (a multiple of 4),
//                 then those items; an absent one is the size -1 alone. A reader skips what it
//                 does not know of it (the fields that a newer writer of a record added)
// Raw bytes (writeBytes) are what they are: a reader must know their length.
//
// A parcel has a life cycle: writes append until it is sent. A write that fails (too large, out
// of memory, an object that cannot travel) leaves the parcel in an error state, which every later
// write returns and the send reports. Reads move a cursor and fail cleanly past the end (or with
// kNoMemory where what they would make does not fit in memory); the const read operations move
// the cursor too (it is a reading position, not content).
class VELORIN_API Parcel {
  public:
    // Largest parcel the transport carries; a write that would pass it fails with kTooLarge.
    static constexpr size_t kMaxDataBytes = 8u << 20;
    static constexpr size_t kMaxDescriptors = 64;
    // Objects of this process that one parcel may pass by handle.
    static constexpr size_t kMaxObjects = 256;

    Parcel();
    ~Parcel();
    Parcel(Parcel&&) noexcept;
    Parcel& operator=(Parcel&&) noexcept;
    Parcel(const Parcel&) = delete;
    Parcel& operator=(const Parcel&) = delete;

    // Writes. Each returns kOk or the parcel's error state.
    status_t writeInterfaceToken(const String16& token);
    status_t writeInt32(int32_t value);
    status_t writeUint32(uint32_t value);
    status_t writeInt64(int64_t value);
    status_t writeUint64(uint64_t value);
    status_t writeBool(bool value);
    status_t writeDouble(double value);
    status_t writeString16(const String16& text);
    status_t writeNullString16();
    // A null reference is an item of its own. Otherwise:
    // - an object of this process (a LocalObject, such as a callback) travels by handle: the
    //   parcel holds it until it is sent, and the connection it goes over then serves it to the
    //   process at the other end (the service loop: joinServiceLoop(), the application's loop
    //   after useApplicationLoop(), else the runtime's own thread "velorin-loop", started for it),
    //   which calls back over that same connection. The
    //   object lives while a reference to it that was passed is held: until its holder lets go
    //   of it, or ends. Past kMaxObjects in one parcel: kTooLarge;
    // - a remote object travels as a new connection to it, which its process is asked for
    //   (kNewConnectionCode): a call to that process, under the time limit of invoke; its status
    //   (kDeadObject, kTimedOut, kLimitExceeded when the asking process's user holds as many
    //   connections of that process as one may) becomes the parcel's error state. Whoever calls
    //   through it is the caller that the object's handlers see, as the kernel tells: never the
    //   process that passed it.
    // Other objects: kInvalidOperation.
    status_t writeStrongBinder(const sp<IBinder>& object);
    // Appends raw bytes as they stand (padded to 4), with no length: readByteArray cannot read
    // them back.
    status_t writeBytes(std::span<const uint8_t> bytes);
    // A byte array with its length, for readByteArray; kTooLarge past the parcel's limit.
    status_t writeByteArray(std::span<const uint8_t> bytes);
    status_t writeNullByteArray();
    // A file descriptor that travels beside the data. The parcel takes a UniqueFd (an invalid
    // one is kBadValue; past kMaxDescriptors, kTooLarge, and it is closed), or holds a duplicate
    // of a plain descriptor, which stays the caller's (kBadValue when it is not open, kNoMemory
    // when the process has no descriptor left).
    status_t writeFileDescriptor(UniqueFd fd);
    status_t writeFileDescriptor(int fd);
    // A sized item: beginSizedItem writes its size to come and gives where its items start,
    // endSizedItem(start), after them, fills the size in.
    status_t beginSizedItem(size_t* start);
    status_t endSizedItem(size_t start);

    // Reads, from the cursor on.
    [[nodiscard]] status_t readInt32(int32_t* value) const;
    [[nodiscard]] int32_t readInt32() const;  // 0 past the end
    [[nodiscard]] status_t readUint32(uint32_t* value) const;
    [[nodiscard]] status_t readInt64(int64_t* value) const;
    [[nodiscard]] status_t readUint64(uint64_t* value) const;
    [[nodiscard]] status_t readBool(bool* value) const;
    [[nodiscard]] status_t readDouble(double* value) const;
    // An absent string reads as kBadType.
    [[nodiscard]] status_t readString16(String16* text) const;
    [[nodiscard]] String16 readString16() const;  // empty when there is no string to read
    [[nodiscard]] status_t readNullableString16(std::optional<String16>* text) const;
    // An absent array reads as kBadType. The length is checked against the bytes left before
    // anything is allocated.
    [[nodiscard]] status_t readByteArray(std::vector<uint8_t>* bytes) const;
    [[nodiscard]] status_t readNullableByteArray(std::optional<std::vector<uint8_t>>* bytes) const;
    // Takes the descriptor of a file descriptor item: the caller owns it from then on. Each is
    // taken once; taking it again, an index with no descriptor, or any item of another kind is
    // kBadValue or kBadType, and leaves the cursor where it was.
    [[nodiscard]] status_t readFileDescriptor(UniqueFd* fd) const;
    // Reads the size of a sized item and gives where the item ends (nullopt for an absent item);
    // its items follow at the cursor. kBadValue for a size below -1 or not a multiple of 4,
    // kNotEnoughData for one past the bytes left; the cursor stays then.
    [[nodiscard]] status_t readSizedItem(std::optional<size_t>* end) const;
    // Takes the reference out: a connection item gives a remote object that owns its descriptor,
    // an object passed by handle a remote object that calls over the connection the parcel came
    // on (or, in a parcel that never travelled, the object itself), a null item gives null. Each
    // is taken once; reading it again is kBadValue. The objects that a received parcel passed and
    // nobody took are released when the parcel is cleared or goes.
    [[nodiscard]] status_t readStrongBinder(sp<IBinder>* object) const;
    // Reads the interface token at the head and compares it: kBadType when it differs.
    [[nodiscard]] status_t enforceInterfaceToken(const String16& expected) const;

    size_t dataSize() const { return data_.size(); }
    size_t dataPosition() const { return position_; }
    size_t dataAvailable() const { return data_.size() - position_; }
    void setDataPosition(size_t position) const;  // clamped to dataSize()
    std::span<const uint8_t> data() const { return data_; }
    size_t descriptorCount() const { return descriptors_.size(); }
    // Objects passed by handle.
    size_t objectCount() const { return objects_.size(); }
    status_t errorState() const { return error_; }

    // The text form for people, written with one writeText. A header with the size, the number
    // of descriptors it carries (when any) and the error state (when it holds one):
    //   Parcel(<size> bytes[, <n> descriptors][, error: <status name> (<status>)])
    // then one row per 16 bytes: the offset in lower-case hex (at least 4 digits), the bytes in
    // hex with one more space after the eighth, and the bytes 0x20..0x7e as themselves (others
    // as '.') between bars, aligned with full rows on a short last row:
    //   Parcel(8 bytes)
    //     0000: 07 00 00 00 ff ff ff ff                           |........|
    // No line end follows the last line. `flags` is reserved and should be 0.
    void print(TextOutput& out, unsigned int flags = 0) const;

    // Empties the parcel and ends its error state.
    void clear();

  private:
    // The side of the runtime that sends and receives parcels.
    friend class ParcelTransport;

    status_t grow(size_t bytes, uint8_t** out);
    status_t fail(status_t status);
    status_t readAligned(void* out, size_t bytes) const;
    // The items that carry a descriptor beside the data (object connections, file descriptors):
    // int32 kind, int32 index among the descriptors. The write takes `fd` (closed on failure);
    // the take moves the descriptor at `index` out and the cursor past the item, or leaves both.
    static constexpr size_t kDescriptorItemBytes = 8;
    status_t writeDescriptorItem(int32_t kind, UniqueFd fd);
    status_t takeDescriptor(int32_t index, UniqueFd* fd) const;

    // An object passed by handle: in a parcel being written, the writer's own object, held until
    // the parcel is sent; in one received, the handle alone, which `source_` resolves.
    struct PassedObject {
        uint64_t handle = 0;
        sp<RefBase> local;
        bool taken = false;
    };
    // Gives back what a received parcel passed and nobody took.
    void releaseUntaken();

    std::vector<uint8_t> data_;
    mutable std::vector<UniqueFd> descriptors_;
    mutable std::vector<PassedObject> objects_;
    std::shared_ptr<ParcelSource> source_;  // the connection a received parcel came on
    mutable size_t position_ = 0;
    status_t error_ = kOk;
};

}  // namespace velorin
