// The items of generated interfaces: how each type of the interface language is read from and
// written to a parcel, once for every interface, so that generated code says only what its
// methods and records hold. Code of its own may use them too:
//
//   velorin::writeItems(parcel, names, point);   // a list<string>, a record
//   velorin::readItems(parcel, &names, &point);  // kOk, or the first read's status
//
// The types and their items:
//   bool, int32_t, int64_t, uint32_t, uint64_t, double, String16, std::vector<uint8_t> (bytes),
//   UniqueFd (read: owned; written from a BorrowedFd: the parcel holds a duplicate),
//   std::optional<String16>, std::optional<std::vector<uint8_t>> (a null string, null bytes);
//   std::vector<T>: a list, int32 count then the items; std::optional<T> of a list or record:
//   the count or size -1 when absent;
//   a record R of generated code: a sized item holding its fields (readFields and writeFields,
//   which the generated code declares beside R, found by argument-dependent lookup);
//   a proxy P of generated code: an object reference, null for none.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "velorin/binder.h"
#include "velorin/parcel.h"
#include "velorin/status.h"
#include "velorin/string16.h"
#include "velorin/unique_fd.h"

namespace velorin {

// The count of an absent list, the size of an absent record.
inline constexpr int32_t kAbsentItem = -1;

class ItemReader;

// A proxy of generated code: a reference to an object of one interface, or to none.
template <typename P>
concept InterfaceProxy = requires(const P& proxy, sp<IBinder> object) {
    { proxy.object() } -> std::convertible_to<const sp<IBinder>&>;
    P(std::move(object));
    P::kToken;
};

// A record of generated code, whose fields its readFields and writeFields read and write.
template <typename R>
concept GeneratedRecord = requires(const ItemReader& in, Parcel& out, R* value, const R& record) {
    { readFields(in, value) } -> std::same_as<status_t>;
    writeFields(out, record);
};

// The built-in items.
inline status_t readItem(const Parcel& parcel, bool* value) {
    return parcel.readBool(value);
}
inline status_t readItem(const Parcel& parcel, int32_t* value) {
    return parcel.readInt32(value);
}
inline status_t readItem(const Parcel& parcel, int64_t* value) {
    return parcel.readInt64(value);
}
inline status_t readItem(const Parcel& parcel, uint32_t* value) {
    return parcel.readUint32(value);
}
inline status_t readItem(const Parcel& parcel, uint64_t* value) {
    return parcel.readUint64(value);
}
inline status_t readItem(const Parcel& parcel, double* value) {
    return parcel.readDouble(value);
}
inline status_t readItem(const Parcel& parcel, String16* value) {
    return parcel.readString16(value);
}
inline status_t readItem(const Parcel& parcel, std::vector<uint8_t>* value) {
    return parcel.readByteArray(value);
}
inline status_t readItem(const Parcel& parcel, UniqueFd* value) {
    return parcel.readFileDescriptor(value);
}
inline status_t readItem(const Parcel& parcel, std::optional<String16>* value) {
    return parcel.readNullableString16(value);
}
inline status_t readItem(const Parcel& parcel, std::optional<std::vector<uint8_t>>* value) {
    return parcel.readNullableByteArray(value);
}

// A failed write leaves the parcel in its error state, which the sender checks once.
inline void writeItem(Parcel& parcel, bool value) {
    parcel.writeBool(value);
}
inline void writeItem(Parcel& parcel, int32_t value) {
    parcel.writeInt32(value);
}
inline void writeItem(Parcel& parcel, int64_t value) {
    parcel.writeInt64(value);
}
inline void writeItem(Parcel& parcel, uint32_t value) {
    parcel.writeUint32(value);
}
inline void writeItem(Parcel& parcel, uint64_t value) {
    parcel.writeUint64(value);
}
inline void writeItem(Parcel& parcel, double value) {
    parcel.writeDouble(value);
}
inline void writeItem(Parcel& parcel, const String16& value) {
    parcel.writeString16(value);
}
inline void writeItem(Parcel& parcel, const std::vector<uint8_t>& value) {
    parcel.writeByteArray(value);
}
inline void writeItem(Parcel& parcel, BorrowedFd value) {
    parcel.writeFileDescriptor(value.get());  // a duplicate: the descriptor stays its owner's
}
inline void writeItem(Parcel& parcel, const UniqueFd& value) {
    writeItem(parcel, BorrowedFd(value));
}
inline void writeItem(Parcel& parcel, const std::optional<String16>& value) {
    value ? parcel.writeString16(*value) : parcel.writeNullString16();
}
inline void writeItem(Parcel& parcel, const std::optional<std::vector<uint8_t>>& value) {
    value ? parcel.writeByteArray(*value) : parcel.writeNullByteArray();
}

// The composed items, declared before they are defined so that each finds the others (a list of
// lists, an optional list of records).
template <typename T>
status_t readItem(const Parcel& parcel, std::vector<T>* value);
template <typename T>
void writeItem(Parcel& parcel, const std::vector<T>& value);
template <typename T>
status_t readItem(const Parcel& parcel, std::optional<T>* value);
template <typename T>
void writeItem(Parcel& parcel, const std::optional<T>& value);
template <GeneratedRecord R>
status_t readItem(const Parcel& parcel, R* value);
template <GeneratedRecord R>
void writeItem(Parcel& parcel, const R& value);
template <InterfaceProxy P>
status_t readItem(const Parcel& parcel, P* value);
template <InterfaceProxy P>
void writeItem(Parcel& parcel, const P& value);

// The least number of bytes that an item of type T takes: a count that the bytes left cannot
// hold is refused before anything is allocated.
template <typename T>
inline constexpr size_t kSmallestItemBytes = 4;  // a number, or a length, count or size
template <>
inline constexpr size_t kSmallestItemBytes<int64_t> = 8;
template <>
inline constexpr size_t kSmallestItemBytes<uint64_t> = 8;
template <>
inline constexpr size_t kSmallestItemBytes<double> = 8;
template <>
inline constexpr size_t kSmallestItemBytes<String16> = 8;  // length, terminator and padding
template <>
inline constexpr size_t kSmallestItemBytes<UniqueFd> = 8;  // kind and index
template <InterfaceProxy P>
inline constexpr size_t kSmallestItemBytes<P> = 8;

// Where an item is optional: absent, it reads as this where its request, reply or record ends.
template <typename T>
struct MayBeAbsent : std::false_type {};
template <typename T>
struct MayBeAbsent<std::optional<T>> : std::true_type {};
template <InterfaceProxy P>
struct MayBeAbsent<P> : std::true_type {};

// A reference that must not be null: read through required(&proxy), kBadValue when it is.
template <InterfaceProxy P>
struct Required {
    P* value;
};
template <InterfaceProxy P>
Required<P> required(P* value) {
    return {value};
}

// Reads the items of a request, a reply or a record in order, up to `end`: an optional item
// found there reads as absent, which is how a newer reader meets an older writer. An exact
// reader reads every item, optional or not.
class ItemReader {
  public:
    ItemReader(const Parcel& parcel, size_t end, bool exact = false)
        : parcel_(parcel), end_(end), exact_(exact) {}

    const Parcel& parcel() const { return parcel_; }
    size_t end() const { return end_; }

    // kOk, or the status of the first read that failed; the reads after it do not happen.
    template <typename... Targets>
    status_t read(Targets... targets) const {
        status_t status = kOk;
        (void)((status = readOne(targets), status == kOk) && ...);
        return status;
    }

    template <typename T>
    status_t readOne(T* value) const {
        if constexpr (MayBeAbsent<T>::value) {
            if (!exact_ && parcel_.dataPosition() >= end_) {
                *value = T();
                return kOk;
            }
        }
        return readItem(parcel_, value);
    }
    template <typename P>
    status_t readOne(Required<P> target) const {
        if (const status_t status = readItem(parcel_, target.value); status != kOk)
            return status;
        return target.value->object() == nullptr ? kBadValue : kOk;
    }

  private:
    const Parcel& parcel_;
    size_t end_;
    bool exact_;
};

// The items of a parcel, from its cursor to its end: optional ones may be missing at the end.
template <typename... Targets>
status_t readItems(const Parcel& parcel, Targets... targets) {
    return ItemReader(parcel, parcel.dataSize()).read(targets...);
}

// Writes each of `values` in order; the parcel's error state tells of a failure.
template <typename... Values>
status_t writeItems(Parcel& parcel, const Values&... values) {
    (writeItem(parcel, values), ...);
    return parcel.errorState();
}

template <typename T>
status_t readItem(const Parcel& parcel, std::vector<T>* value) {
    int32_t count = 0;
    if (const status_t status = parcel.readInt32(&count); status != kOk)
        return status;
    if (count < 0)
        return count == kAbsentItem ? kBadType : kBadValue;
    if (static_cast<size_t>(count) > parcel.dataAvailable() / kSmallestItemBytes<T>)
        return kNotEnoughData;
    value->clear();
    value->reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        T item{};
        if (const status_t status = readItem(parcel, &item); status != kOk)
            return status;
        value->push_back(std::move(item));
    }
    return kOk;
}

template <typename T>
void writeItem(Parcel& parcel, const std::vector<T>& value) {
    // A list too long for a parcel fails on its items (each of 4 bytes at least) with kTooLarge,
    // whatever its count says.
    parcel.writeInt32(static_cast<int32_t>(value.size()));
    for (const auto& item : value)
        writeItem(parcel, item);
}

template <typename T>
status_t readItem(const Parcel& parcel, std::optional<T>* value) {
    const size_t start = parcel.dataPosition();
    int32_t count = 0;
    if (parcel.readInt32(&count) == kOk && count == kAbsentItem) {
        value->reset();
        return kOk;
    }
    parcel.setDataPosition(start);
    return readItem(parcel, &value->emplace());
}

template <typename T>
void writeItem(Parcel& parcel, const std::optional<T>& value) {
    if (value)
        writeItem(parcel, *value);
    else
        parcel.writeInt32(kAbsentItem);
}

// A sized item, so that a reader skips the fields of a newer writer and reads the optional
// fields of an older one as absent.
template <GeneratedRecord R>
status_t readItem(const Parcel& parcel, R* value) {
    std::optional<size_t> end;
    if (const status_t status = parcel.readSizedItem(&end); status != kOk)
        return status;
    if (!end)
        return kBadType;
    *value = R();
    if (const status_t status = readFields(ItemReader(parcel, *end), value); status != kOk)
        return status;
    if (parcel.dataPosition() > *end)
        return kBadValue;  // a field runs past the record
    parcel.setDataPosition(*end);
    return kOk;
}

template <GeneratedRecord R>
void writeItem(Parcel& parcel, const R& value) {
    size_t start = 0;
    parcel.beginSizedItem(&start);
    writeFields(parcel, value);
    parcel.endSizedItem(start);
}

template <InterfaceProxy P>
status_t readItem(const Parcel& parcel, P* value) {
    sp<IBinder> object;
    if (const status_t status = parcel.readStrongBinder(&object); status != kOk)
        return status;
    *value = P(std::move(object));
    return kOk;
}

template <InterfaceProxy P>
void writeItem(Parcel& parcel, const P& value) {
    parcel.writeStrongBinder(value.object());
}

}  // namespace velorin
