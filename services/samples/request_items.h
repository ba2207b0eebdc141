// Reading the items of a request with the checks every sample service applies.
#pragma once

#include <cstddef>
#include <optional>

#include "velorin/ipc.h"

namespace samples {

// Reads a string of at most `maxUnits` UTF-16 units. The length is checked before the text is
// decoded: a longer string is kTooLarge and leaves the cursor where it was. An absent string is
// kBadType; the parcel's own statuses (kNotEnoughData, kBadValue) pass through.
velorin::status_t readStringWithin(const velorin::Parcel& data, size_t maxUnits,
                                   velorin::String16* text);
// The same for a string that may be absent (std::nullopt).
velorin::status_t readNullableStringWithin(const velorin::Parcel& data, size_t maxUnits,
                                           std::optional<velorin::String16>* text);

// kOk when the cursor is at the end of the request, kBadValue when items follow the ones a code
// takes: a request with more items than its code reads is a caller's mistake, not ignored.
velorin::status_t expectEnd(const velorin::Parcel& data);
// The status of a request after its reads: `readStatus` when a read failed, else expectEnd(data).
velorin::status_t expectEndAfter(const velorin::Parcel& data, velorin::status_t readStatus);

}  // namespace samples
