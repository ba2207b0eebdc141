#include "transport/frame.h"

namespace velorin::transport {

namespace {

bool isKnownKind(uint16_t kind) {
    switch (static_cast<FrameKind>(kind)) {
        case FrameKind::kTransaction:
        case FrameKind::kReply:
        case FrameKind::kConnectionOffer:
        case FrameKind::kRegistrationEnded:
            return true;
    }
    return false;
}

}  // namespace

status_t validateHeader(const FrameHeader& header) {
    if (header.magic != kFrameMagic || !isKnownKind(header.kind)) {
        return kProtocolError;
    }
    if (header.payloadSize > kMaxPayloadBytes || header.descriptorCount > kMaxDescriptorsPerFrame) {
        return kTooLarge;
    }
    if (static_cast<FrameKind>(header.kind) == FrameKind::kConnectionOffer &&
        (header.descriptorCount != 1 || header.payloadSize != sizeof(ConnectionOfferPayload))) {
        return kProtocolError;
    }
    if (static_cast<FrameKind>(header.kind) == FrameKind::kRegistrationEnded &&
        (header.descriptorCount != 0 || header.payloadSize != 0)) {
        return kProtocolError;
    }
    return kOk;
}

}  // namespace velorin::transport
