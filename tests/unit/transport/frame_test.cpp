/*
 * Runs validateHeader over one table of headers, each paired with the status it must return. Small
 * builders produce a header that is valid in every field except those a row wants to probe, so a
 * refusal points at one cause. The rows cover the size and count limits, the magic and kind
 * fields, the fixed shapes of the offer and registration-ended kinds, and the objects counted
 * inside the payload.
 */
#include "transport/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace velorin::transport {
namespace {

// Fields not set here, the magic among them, keep the defaults of FrameHeader, and the accepted
// rows depend on those being valid. The casts narrow to 32 bits: UINT32_MAX passes unchanged, a
// larger argument would wrap.
FrameHeader header(FrameKind kind, size_t payloadBytes, size_t descriptors) {
    FrameHeader result;
    result.kind = static_cast<uint16_t>(kind);
    result.payloadSize = static_cast<uint32_t>(payloadBytes);
    result.descriptorCount = static_cast<uint32_t>(descriptors);
    return result;
}

FrameHeader withMagic(uint16_t magic) {
    FrameHeader result = header(FrameKind::kReply, 0, 0);
    result.magic = magic;
    return result;
}

// Takes a raw integer rather than a FrameKind, so that rows can hold values such as 0 or 5 that
// must be refused.
FrameHeader withKind(uint16_t kind) {
    FrameHeader result = header(FrameKind::kReply, 0, 0);
    result.kind = kind;
    return result;
}

// Object handles are part of the payload, so their bytes are added to the data: 16 data bytes and
// 2 objects give a payloadSize of 16 + 2 * kObjectHandleBytes. The payload may therefore exceed
// kMaxPayloadBytes when the data alone does not.
FrameHeader passing(FrameKind kind, size_t dataBytes, size_t objects) {
    FrameHeader result = header(kind, dataBytes + objects * kObjectHandleBytes, 0);
    result.objectCount = static_cast<uint32_t>(objects);
    return result;
}

struct HeaderCase {
    std::string name;
    FrameHeader header;
    status_t expected;
};

constexpr size_t kOfferBytes = kConnectionOfferBytes;

TEST(ValidateHeaderTest, AcceptsWhatFitsAndRefusesTheRest) {
    // Limits are inclusive, hence the pairs at the limit and one past it. An offer past the
    // payload limit also has the wrong size for an offer, yet expects kTooLarge: the limits take
    // precedence over the shape of the kind.
    const HeaderCase cases[] = {
        {"empty transaction", header(FrameKind::kTransaction, 0, 0), kOk},
        {"reply", header(FrameKind::kReply, 100, 2), kOk},
        {"payload at the limit", header(FrameKind::kTransaction, kMaxPayloadBytes, 0), kOk},
        {"payload past the limit", header(FrameKind::kTransaction, kMaxPayloadBytes + 1, 0),
         kTooLarge},
        {"largest payload size", header(FrameKind::kReply, UINT32_MAX, 0), kTooLarge},
        {"descriptors at the limit", header(FrameKind::kReply, 0, kMaxDescriptorsPerFrame), kOk},
        {"descriptors past the limit", header(FrameKind::kReply, 0, kMaxDescriptorsPerFrame + 1),
         kTooLarge},
        {"largest descriptor count", header(FrameKind::kReply, 0, UINT32_MAX), kTooLarge},
        {"bad magic", withMagic(0x4c56), kProtocolError},
        {"zero magic", withMagic(0), kProtocolError},
        {"kind zero", withKind(0), kProtocolError},
        {"kind past the last", withKind(5), kProtocolError},
        {"largest kind", withKind(UINT16_MAX), kProtocolError},
        {"connection offer", header(FrameKind::kConnectionOffer, kOfferBytes, 1), kOk},
        {"offer without descriptor", header(FrameKind::kConnectionOffer, kOfferBytes, 0),
         kProtocolError},
        {"offer with two descriptors", header(FrameKind::kConnectionOffer, kOfferBytes, 2),
         kProtocolError},
        {"offer with short payload", header(FrameKind::kConnectionOffer, kOfferBytes - 1, 1),
         kProtocolError},
        {"offer with long payload", header(FrameKind::kConnectionOffer, kOfferBytes + 1, 1),
         kProtocolError},
        {"registration ended", header(FrameKind::kRegistrationEnded, 0, 0), kOk},
        {"registration ended with a payload", header(FrameKind::kRegistrationEnded, 4, 0),
         kProtocolError},
        {"registration ended with a descriptor", header(FrameKind::kRegistrationEnded, 0, 1),
         kProtocolError},
        {"offer past the limits", header(FrameKind::kConnectionOffer, kMaxPayloadBytes + 1, 1),
         kTooLarge},
        {"objects passed", passing(FrameKind::kTransaction, 16, 2), kOk},
        {"objects passed in a reply", passing(FrameKind::kReply, 0, 1), kOk},
        {"objects at the limit, with the most data",
         passing(FrameKind::kTransaction, kMaxPayloadBytes, kMaxObjectsPerFrame), kOk},
        {"objects past the limit", passing(FrameKind::kTransaction, 0, kMaxObjectsPerFrame + 1),
         kTooLarge},
        {"data past the limit beside objects",
         passing(FrameKind::kTransaction, kMaxPayloadBytes + 1, 1), kTooLarge},
        {"objects past the payload",
         [] {
             FrameHeader h = passing(FrameKind::kTransaction, 0, 2);
             // Leaves room for one handle while objectCount still says two.
             h.payloadSize = kObjectHandleBytes;
             return h;
         }(),
         kProtocolError},
        {"objects in a release", passing(FrameKind::kRelease, 0, 1), kProtocolError},
        {"reserved word set",
         [] {
             FrameHeader h = header(FrameKind::kReply, 0, 0);
             h.reserved = 1;
             return h;
         }(),
         kProtocolError},
    };
    for (const HeaderCase& c : cases) {
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name
        // tells which row failed.
        EXPECT_EQ(validateHeader(c.header), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace velorin::transport
