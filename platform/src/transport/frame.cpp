/*
 * Builds the header of an outgoing transaction and checks any header against the protocol's rules.
 * Writers run the check on what they are about to send, and FrameReader runs it before sizing its
 * buffer by a received header.
 */
#include "transport/frame.h"

namespace velorin::transport {

namespace {

// The enum's underlying type is fixed, so any uint16_t casts to it safely; 5 matches no case and
// is refused.
bool isKnownKind(uint16_t kind) {
    switch (static_cast<FrameKind>(kind)) {
        case FrameKind::kTransaction:
        case FrameKind::kReply:
        case FrameKind::kConnectionOffer:
        case FrameKind::kRegistrationEnded:
        case FrameKind::kRelease:
            return true;
    }
    return false;
}

}  // namespace

FrameHeader transactionHeader(uint32_t code, const Parcel& data, uint32_t flags) {
    // status, call and handle stay 0 unless the caller sets them on the result.
    FrameHeader header;
    header.kind = static_cast<uint16_t>(FrameKind::kTransaction);
    header.code = code;
    header.flags = flags;
    // Both within the frame limits: a parcel refuses to grow past them.
    header.payloadSize =
        static_cast<uint32_t>(data.dataSize() + kObjectHandleBytes * data.objectCount());
    header.descriptorCount = static_cast<uint32_t>(data.descriptorCount());
    header.objectCount = static_cast<uint32_t>(data.objectCount());
    return header;
}

status_t validateHeader(const FrameHeader& header) {
    if (header.magic != kFrameMagic || !isKnownKind(header.kind) || header.reserved != 0) {
        return kProtocolError;
    }
    const auto kind = static_cast<FrameKind>(header.kind);
    if (header.payloadSize > kMaxFramePayloadBytes ||
        header.descriptorCount > kMaxDescriptorsPerFrame ||
        header.objectCount > kMaxObjectsPerFrame) {
        return kTooLarge;
    }
    const size_t handleBytes = size_t{header.objectCount} * kObjectHandleBytes;
    // A payload shorter than its handles must be refused here, or the subtraction below would
    // wrap.
    if (header.objectCount != 0 &&
        ((kind != FrameKind::kTransaction && kind != FrameKind::kReply) ||
         header.payloadSize < handleBytes)) {
        return kProtocolError;
    }
    // The earlier limit allows for the most handles; this one bounds the data alone: with 2
    // objects, payloadSize may reach kMaxPayloadBytes + 16.
    if (header.payloadSize - handleBytes > kMaxPayloadBytes) {
        return kTooLarge;
    }
    if (kind == FrameKind::kConnectionOffer &&
        (header.descriptorCount != 1 || header.payloadSize != kConnectionOfferBytes)) {
        return kProtocolError;
    }
    if ((kind == FrameKind::kRegistrationEnded || kind == FrameKind::kRelease) &&
        (header.descriptorCount != 0 || header.payloadSize != 0)) {
        return kProtocolError;
    }
    return kOk;
}

}  // namespace velorin::transport
