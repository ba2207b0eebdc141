#include "parcel/parcel_transport.h"

#include <utility>

#include "base/allocation.h"
#include "parcel/little_endian.h"

namespace velorin {
status_t ParcelTransport::setData(Parcel& parcel, std::span<const uint8_t> bytes,
                                  std::vector<UniqueFd> descriptors) {
    if (bytes.size() > Parcel::kMaxDataBytes || descriptors.size() > Parcel::kMaxDescriptors) {
        return kTooLarge;
    }
    parcel.clear();
    if (const status_t status =
            tryAllocate([&] { parcel.data_.assign(bytes.begin(), bytes.end()); });
        status != kOk) {
        return status;
    }
    parcel.descriptors_ = std::move(descriptors);
    return kOk;
}

status_t ParcelTransport::writeNullObject(Parcel& parcel) {
    uint8_t* out = nullptr;
    if (const status_t status = parcel.grow(Parcel::kDescriptorItemBytes, &out); status != kOk) {
        return status;
    }
    parcel::storeUint32(out, static_cast<uint32_t>(kObjectKindNull));
    parcel::storeUint32(out + 4, 0);
    return kOk;
}

status_t ParcelTransport::writeConnection(Parcel& parcel, UniqueFd descriptor) {
    return parcel.writeDescriptorItem(kObjectKindConnection, std::move(descriptor));
}

status_t ParcelTransport::fail(Parcel& parcel, status_t status) {
    return parcel.fail(status);
}

status_t ParcelTransport::readObject(const Parcel& parcel, UniqueFd* descriptor) {
    if (Parcel::kDescriptorItemBytes > parcel.dataAvailable()) {
        return kNotEnoughData;
    }
    const uint8_t* item = parcel.data_.data() + parcel.position_;
    const int32_t kind = parcel::loadInt32(item);
    const int32_t index = parcel::loadInt32(item + 4);
    if (kind == kObjectKindNull) {
        if (index != 0) {
            return kBadValue;
        }
        descriptor->reset();
        parcel.position_ += Parcel::kDescriptorItemBytes;
        return kOk;
    }
    if (kind != kObjectKindConnection) {
        return kBadType;
    }
    return parcel.takeDescriptor(index, descriptor);
}

status_t ParcelTransport::readConnection(const Parcel& parcel, UniqueFd* descriptor) {
    if (Parcel::kDescriptorItemBytes <= parcel.dataAvailable() &&
        parcel::loadInt32(parcel.data_.data() + parcel.position_) == kObjectKindNull) {
        return kBadType;
    }
    return readObject(parcel, descriptor);
}

}  // namespace velorin
