/*
 * Helpers that handlers call in sequence on one request, sharing its cursor. The string readers
 * check the announced length before they let the parcel decode the text, and the end checks come
 * after the last read.
 */
#include "request_items.h"

#include <cstdint>

namespace samples {
namespace {

// Peeks at the length of the string at the cursor, without moving it.
velorin::status_t checkStringLength(const velorin::Parcel& data, size_t maxUnits) {
    const size_t start = data.dataPosition();
    int32_t length = 0;
    const velorin::status_t status = data.readInt32(&length);
    // The cursor goes back before the status is examined, so it is restored on failure too, and
    // the parcel's reader finds the length where it expects it.
    data.setDataPosition(start);
    if (status != velorin::kOk) {
        return status;
    }
    // Negative lengths (absent, or malformed) are for the parcel's reader to judge.
    if (length > 0 && static_cast<size_t>(length) > maxUnits) {
        return velorin::kTooLarge;
    }
    return velorin::kOk;
}

}  // namespace

velorin::status_t readStringWithin(const velorin::Parcel& data, size_t maxUnits,
                                   velorin::String16* text) {
    if (const velorin::status_t status = checkStringLength(data, maxUnits);
        status != velorin::kOk) {
        return status;
    }
    return data.readString16(text);
}

velorin::status_t readNullableStringWithin(const velorin::Parcel& data, size_t maxUnits,
                                           std::optional<velorin::String16>* text) {
    if (const velorin::status_t status = checkStringLength(data, maxUnits);
        status != velorin::kOk) {
        return status;
    }
    return data.readNullableString16(text);
}

velorin::status_t expectEnd(const velorin::Parcel& data) {
    return data.dataAvailable() == 0 ? velorin::kOk : velorin::kBadValue;
}

velorin::status_t expectEndAfter(const velorin::Parcel& data, velorin::status_t readStatus) {
    // A failed read usually leaves items unread, so checking the end then would replace its
    // status, such as kTooLarge, with kBadValue.
    return readStatus == velorin::kOk ? expectEnd(data) : readStatus;
}

}  // namespace samples
