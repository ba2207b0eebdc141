// ParcelTransport: the side of a Parcel that only the runtime and the service manager see: the
// raw content, the descriptors that travel beside it, and object items by their descriptors.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "velorin/parcel.h"
#include "velorin/status.h"
#include "velorin/unique_fd.h"

namespace velorin {

// The connection that a received parcel came on, which the objects it passes by handle name
// objects of the process at its other end.
class ParcelSource {
  public:
    virtual ~ParcelSource() = default;
    // The receiver lets go of `count` of the times it was given `handle`.
    virtual void release(uint64_t handle, uint32_t count) = 0;
};

class ParcelTransport {
  public:
    // Kinds of an object item (parcel.h has the encoding).
    static constexpr int32_t kObjectKindNull = 1;
    static constexpr int32_t kObjectKindConnection = 2;
    static constexpr int32_t kObjectKindHandle = 4;

    // Makes `parcel` hold what arrived: kTooLarge past the parcel's limits, kNoMemory when the
    // bytes do not fit in memory. The cursor goes to the start and any error state ends.
    [[nodiscard]] static status_t setData(Parcel& parcel, std::span<const uint8_t> bytes,
                                          std::vector<UniqueFd> descriptors);
    // Makes `parcel` hold what a frame brought: `payload` ends with the handles of the
    // `objectCount` objects it passes, which name objects of `source`'s peer. kBadValue when the
    // payload is too short for them.
    [[nodiscard]] static status_t setReceived(Parcel& parcel, std::span<const uint8_t> payload,
                                              uint32_t objectCount,
                                              std::vector<UniqueFd> descriptors,
                                              std::shared_ptr<ParcelSource> source);
    // What a frame carries for `parcel`: its data, then the handles of the objects it passes
    // (copied into `storage` when there are any).
    static std::span<const uint8_t> payload(const Parcel& parcel, std::vector<uint8_t>* storage);
    // The objects a parcel being written passes: handle and object, by index.
    static uint64_t passedHandle(const Parcel& parcel, size_t index) {
        return parcel.objects_[index].handle;
    }
    static const sp<RefBase>& passedObject(const Parcel& parcel, size_t index) {
        return parcel.objects_[index].local;
    }
    static std::vector<UniqueFd>& descriptors(Parcel& parcel) { return parcel.descriptors_; }
    static const std::vector<UniqueFd>& descriptors(const Parcel& parcel) {
        return parcel.descriptors_;
    }

    // Object items. Each write returns kOk or the parcel's error state, as Parcel's own do.
    static status_t writeNullObject(Parcel& parcel);
    // An item that passes `object` of this process by `handle` (kTooLarge past kMaxObjects).
    static status_t writePassedObject(Parcel& parcel, uint64_t handle, sp<RefBase> object);
    // An item that carries `descriptor` beside the data.
    static status_t writeConnection(Parcel& parcel, UniqueFd descriptor);
    // Leaves the parcel in the error state `status`, for a write that failed before it reached
    // the parcel. Returns `status`.
    static status_t fail(Parcel& parcel, status_t status);

    // Takes the descriptor of the object item at the cursor: none for a null item. Each
    // descriptor is taken once; taking it again is kBadValue. On failure the cursor stays.
    [[nodiscard]] static status_t readObject(const Parcel& parcel, UniqueFd* descriptor);
    // The kind of the object item at the cursor, 0 when there is none.
    static int32_t objectKindAt(const Parcel& parcel);
    // Takes the object passed by handle at the cursor: its handle, and the writer's object (a
    // parcel that never travelled) or the connection it names an object on (a received one).
    // Each is taken once; taking it again is kBadValue. On failure the cursor stays.
    [[nodiscard]] static status_t readPassedObject(const Parcel& parcel, uint64_t* handle,
                                                   sp<RefBase>* local,
                                                   std::shared_ptr<ParcelSource>* source);
    // As readObject, for a connection item only: kBadType for any other.
    [[nodiscard]] static status_t readConnection(const Parcel& parcel, UniqueFd* descriptor);
};

}  // namespace velorin
