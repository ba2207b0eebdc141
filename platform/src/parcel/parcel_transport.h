// ParcelTransport: the side of a Parcel that only the runtime and the service manager see: the
// raw content, the descriptors that travel beside it, and object items by their descriptors.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "velorin/parcel.h"
#include "velorin/status.h"
#include "velorin/unique_fd.h"

namespace velorin {

class ParcelTransport {
  public:
    // Kinds of an object item (parcel.h has the encoding).
    static constexpr int32_t kObjectKindNull = 1;
    static constexpr int32_t kObjectKindConnection = 2;

    // Makes `parcel` hold what arrived: kTooLarge past the parcel's limits, kNoMemory when the
    // bytes do not fit in memory. The cursor goes to the start and any error state ends.
    [[nodiscard]] static status_t setData(Parcel& parcel, std::span<const uint8_t> bytes,
                                          std::vector<UniqueFd> descriptors);
    static std::vector<UniqueFd>& descriptors(Parcel& parcel) { return parcel.descriptors_; }
    static const std::vector<UniqueFd>& descriptors(const Parcel& parcel) {
        return parcel.descriptors_;
    }

    // Object items. Each write returns kOk or the parcel's error state, as Parcel's own do.
    static status_t writeNullObject(Parcel& parcel);
    // An item that carries `descriptor` beside the data.
    static status_t writeConnection(Parcel& parcel, UniqueFd descriptor);
    // Leaves the parcel in the error state `status`, for a write that failed before it reached
    // the parcel. Returns `status`.
    static status_t fail(Parcel& parcel, status_t status);

    // Takes the descriptor of the object item at the cursor: none for a null item. Each
    // descriptor is taken once; taking it again is kBadValue. On failure the cursor stays.
    [[nodiscard]] static status_t readObject(const Parcel& parcel, UniqueFd* descriptor);
    // As readObject, for a connection item only: kBadType for any other.
    [[nodiscard]] static status_t readConnection(const Parcel& parcel, UniqueFd* descriptor);
};

}  // namespace velorin
