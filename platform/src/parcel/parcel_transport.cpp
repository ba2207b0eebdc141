/*
 * Fills a Parcel from received bytes, gives back the bytes to send, and writes and reads the
 * object items inside its data. A payload is the plain data followed by one 8-byte handle per
 * passed object; setReceived splits it and payload joins it again. An object item is two 32-bit
 * words, a kind and an index, where the index picks an entry of the parcel's object or descriptor
 * list. Reads work at the parcel's shared cursor and check an item in full before they move past
 * it.
 */
#include "parcel/parcel_transport.h"

#include <utility>

#include "base/allocation.h"
#include "parcel/little_endian.h"

namespace velorin {

namespace {

constexpr size_t kHandleBytes = 8;

}  // namespace

status_t ParcelTransport::setData(Parcel& parcel, std::span<const uint8_t> bytes,
                                  std::vector<UniqueFd> descriptors) {
    // Tested before the parcel is cleared, so content that is too large leaves the parcel as it
    // was. A failed allocation further down leaves it without its old content.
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

status_t ParcelTransport::setReceived(Parcel& parcel, std::span<const uint8_t> payload,
                                      uint32_t objectCount, std::vector<UniqueFd> descriptors,
                                      std::shared_ptr<ParcelSource> source) {
    // Widened before multiplying, so that with a 64-bit size_t the product can't wrap for any
    // 32-bit count.
    const size_t handleBytes = size_t{objectCount} * kHandleBytes;
    if (objectCount > Parcel::kMaxObjects || payload.size() < handleBytes) {
        return kBadValue;
    }
    // A payload of 40 bytes with two objects has 24 bytes of data and 16 of handles.
    const size_t dataBytes = payload.size() - handleBytes;
    if (const status_t status = setData(parcel, payload.first(dataBytes), std::move(descriptors));
        status != kOk) {
        return status;
    }
    // Without objects there is nothing to release later, so the parcel doesn't keep `source`.
    if (objectCount == 0) {
        return kOk;
    }
    if (const status_t status = tryAllocate([&] {
            parcel.objects_.resize(objectCount);
            for (size_t i = 0; i < objectCount; ++i) {
                parcel.objects_[i].handle =
                    parcel::loadUint64(payload.data() + dataBytes + i * kHandleBytes);
            }
        });
        status != kOk) {
        // Nothing to hold them: they are given back at once.
        for (size_t i = 0; i < objectCount; ++i) {
            // Read from the payload again, because `objects_` may not have been resized when the
            // allocation failed.
            source->release(parcel::loadUint64(payload.data() + dataBytes + i * kHandleBytes), 1);
        }
        parcel.objects_.clear();
        return status;
    }
    parcel.source_ = std::move(source);
    return kOk;
}

std::span<const uint8_t> ParcelTransport::payload(const Parcel& parcel,
                                                  std::vector<uint8_t>* storage) {
    // The span then views the parcel's own data and `storage` is left alone, so it is valid only
    // while the parcel lives and stays unchanged. With objects, it views `storage` instead.
    if (parcel.objects_.empty()) {
        return parcel.data_;
    }
    storage->assign(parcel.data_.begin(), parcel.data_.end());
    storage->resize(parcel.data_.size() + parcel.objects_.size() * kHandleBytes);
    // Taken after the resize, which may move the buffer.
    uint8_t* out = storage->data() + parcel.data_.size();
    for (const Parcel::PassedObject& object : parcel.objects_) {
        parcel::storeUint64(out, object.handle);
        out += kHandleBytes;
    }
    return *storage;
}

status_t ParcelTransport::writePassedObject(Parcel& parcel, uint64_t handle, sp<RefBase> object) {
    if (parcel.error_ != kOk) {
        return parcel.error_;
    }
    if (parcel.objects_.size() >= Parcel::kMaxObjects) {
        return parcel.fail(kTooLarge);
    }
    // Room is made before the item is written, so the push_back below can't run out of memory and
    // leave an item in the data whose index names no object.
    if (const status_t status =
            tryAllocate([&] { parcel.objects_.reserve(parcel.objects_.size() + 1); });
        status != kOk) {
        return parcel.fail(status);
    }
    uint8_t* out = nullptr;
    if (const status_t status = parcel.grow(Parcel::kDescriptorItemBytes, &out); status != kOk) {
        return status;
    }
    parcel::storeUint32(out, static_cast<uint32_t>(kObjectKindHandle));
    // The size before the push is the index the new object will get: 0 for the first.
    parcel::storeUint32(out + 4, static_cast<uint32_t>(parcel.objects_.size()));
    parcel.objects_.push_back(Parcel::PassedObject{handle, std::move(object), false});
    return kOk;
}

// Only looks: the cursor stays, so the caller can choose the matching read by the kind.
int32_t ParcelTransport::objectKindAt(const Parcel& parcel) {
    if (Parcel::kDescriptorItemBytes > parcel.dataAvailable()) {
        return 0;
    }
    return parcel::loadInt32(parcel.data_.data() + parcel.position_);
}

status_t ParcelTransport::readPassedObject(const Parcel& parcel, uint64_t* handle,
                                           sp<RefBase>* local,
                                           std::shared_ptr<ParcelSource>* source) {
    if (Parcel::kDescriptorItemBytes > parcel.dataAvailable()) {
        return kNotEnoughData;
    }
    const uint8_t* item = parcel.data_.data() + parcel.position_;
    if (parcel::loadInt32(item) != kObjectKindHandle) {
        return kBadType;
    }
    const int32_t index = parcel::loadInt32(item + 4);
    // The sign is tested first, as a negative index would turn into a huge size_t.
    if (index < 0 || static_cast<size_t>(index) >= parcel.objects_.size()) {
        return kBadValue;
    }
    Parcel::PassedObject& object = parcel.objects_[static_cast<size_t>(index)];
    if (object.taken) {
        return kBadValue;
    }
    // The parcel is const to its readers, yet the taken mark and the cursor change. Both change
    // only after the last check, which is what keeps a failed read free of effects.
    object.taken = true;
    *handle = object.handle;
    *local = object.local;
    *source = parcel.source_;
    parcel.position_ += Parcel::kDescriptorItemBytes;
    return kOk;
}

status_t ParcelTransport::writeNullObject(Parcel& parcel) {
    uint8_t* out = nullptr;
    if (const status_t status = parcel.grow(Parcel::kDescriptorItemBytes, &out); status != kOk) {
        return status;
    }
    parcel::storeUint32(out, static_cast<uint32_t>(kObjectKindNull));
    // A null item has no entry to name; readObject refuses one whose index isn't 0.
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
        // A null item succeeds with an empty descriptor, so callers must tell it from a connection
        // by testing the descriptor.
        descriptor->reset();
        parcel.position_ += Parcel::kDescriptorItemBytes;
        return kOk;
    }
    if (kind != kObjectKindConnection) {
        return kBadType;
    }
    // The cursor isn't moved here; that is left to takeDescriptor, which also checks the index.
    return parcel.takeDescriptor(index, descriptor);
}

status_t ParcelTransport::readConnection(const Parcel& parcel, UniqueFd* descriptor) {
    // readObject would accept a null item, so it is turned away first. When too few bytes remain
    // the test is skipped, and readObject reports kNotEnoughData.
    if (Parcel::kDescriptorItemBytes <= parcel.dataAvailable() &&
        parcel::loadInt32(parcel.data_.data() + parcel.position_) == kObjectKindNull) {
        return kBadType;
    }
    return readObject(parcel, descriptor);
}

}  // namespace velorin
