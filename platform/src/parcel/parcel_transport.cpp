#include "parcel/parcel_transport.h"

#include <utility>

#include "base/allocation.h"
#include "parcel/little_endian.h"

namespace velorin {
namespace {

constexpr size_t kObjectItemBytes = 8;

}  // namespace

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
    if (const status_t status = parcel.grow(kObjectItemBytes, &out); status != kOk) {
        return status;
    }
    parcel::storeUint32(out, static_cast<uint32_t>(kObjectKindNull));
    parcel::storeUint32(out + 4, 0);
    return kOk;
}

status_t ParcelTransport::writeConnection(Parcel& parcel, UniqueFd descriptor) {
    if (parcel.error_ != kOk) {
        return parcel.error_;
    }
    if (!descriptor) {
        return parcel.fail(kBadValue);
    }
    std::vector<UniqueFd>& descriptors = parcel.descriptors_;
    if (descriptors.size() >= Parcel::kMaxDescriptors) {
        return parcel.fail(kTooLarge);
    }
    // Room first, so that the item never lacks its descriptor.
    if (const status_t status = tryAllocate([&] { descriptors.reserve(descriptors.size() + 1); });
        status != kOk) {
        return parcel.fail(status);
    }
    uint8_t* out = nullptr;
    if (const status_t status = parcel.grow(kObjectItemBytes, &out); status != kOk) {
        return status;
    }
    parcel::storeUint32(out, static_cast<uint32_t>(kObjectKindConnection));
    parcel::storeUint32(out + 4, static_cast<uint32_t>(descriptors.size()));
    descriptors.push_back(std::move(descriptor));
    return kOk;
}

status_t ParcelTransport::fail(Parcel& parcel, status_t status) {
    return parcel.fail(status);
}

status_t ParcelTransport::readObject(const Parcel& parcel, UniqueFd* descriptor) {
    if (kObjectItemBytes > parcel.dataAvailable()) {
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
        parcel.position_ += kObjectItemBytes;
        return kOk;
    }
    if (kind != kObjectKindConnection) {
        return kBadType;
    }
    if (index < 0 || static_cast<size_t>(index) >= parcel.descriptors_.size()) {
        return kBadValue;
    }
    UniqueFd& held = parcel.descriptors_[static_cast<size_t>(index)];
    if (!held) {
        return kBadValue;  // taken already
    }
    *descriptor = std::move(held);
    parcel.position_ += kObjectItemBytes;
    return kOk;
}

status_t ParcelTransport::readConnection(const Parcel& parcel, UniqueFd* descriptor) {
    if (kObjectItemBytes <= parcel.dataAvailable() &&
        parcel::loadInt32(parcel.data_.data() + parcel.position_) == kObjectKindNull) {
        return kBadType;
    }
    return readObject(parcel, descriptor);
}

}  // namespace velorin
