// The frame: one message on a connection, and the rules for its header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "transport/socket.h"
#include "velorin/parcel.h"
#include "velorin/status.h"
#include "velorin/unique_fd.h"

namespace velorin::transport {

// A connection is an AF_UNIX SOCK_STREAM socket carrying frames back to back: a fixed header,
// then `payloadSize` bytes. A frame's descriptors travel as SCM_RIGHTS no later than its first
// byte: with it, or with the first byte of an earlier frame of the same sendmsg, so that one
// write may carry several frames and all of their descriptors.
enum class FrameKind : uint16_t {
    // code, flags, payload = parcel data, then the handles of the objects it passes (below)
    kTransaction = 1,
    kReply = 2,            // status, payload as a transaction's
    kConnectionOffer = 3,  // service manager to a registered service: a new caller's connection
    // Service manager to a registered service: the registration tagged `code` has ended (its
    // name went to a newer registration). The channel closes after it when nothing else can use
    // it. No payload.
    kRegistrationEnded = 4,
    // 5 is not used: the processes check their callers' tickets themselves.
    // Caller to the process that serves `handle`: it lets go of `code` of the times it was given
    // the handle on this connection. No payload.
    kRelease = 6,
};

// The magic names the protocol's version too: "V2" since calls carry numbers, so that a peer of
// the first version (magic "VL") is refused at its first frame rather than misread. Compatible
// extensions, which an older peer of the same version ignores, keep the magic: a transaction's
// `status` carrying its caller's time left is one (docs/architecture.md lists them).
inline constexpr uint16_t kFrameMagic = 0x3256;  // "V2"

struct FrameHeader {
    uint16_t magic = kFrameMagic;
    uint16_t kind = 0;
    uint32_t code = 0;
    uint32_t flags = 0;
    // A reply's status. In a transaction, the caller's time left in milliseconds when it sent
    // it (1 when its deadline had passed), 0 when it said none: no limit, or a peer from before
    // the field, which wrote 0 there and ignores what it reads there. The receiver's handler
    // sees it as the call's deadline, counted from when it read the call; a negative value says
    // none as 0 does. Other kinds: 0, but for a refusal (a reply with number 0).
    int32_t status = 0;
    uint32_t payloadSize = 0;
    uint32_t descriptorCount = 0;
    // Objects of the writer that a transaction or a reply passes by handle: the last
    // 8 * objectCount bytes of the payload are their handles (little-endian uint64), which the
    // parcel's object items index. Each one passed is one more time the handle was given on the
    // connection, for the receiver to release.
    uint32_t objectCount = 0;
    uint32_t reserved = 0;  // zero
    // A transaction's number, chosen by its caller and unique among the calls that the caller has
    // in flight on the connection; its reply carries the same number, so that many calls share
    // one connection and each reply reaches the call it answers. Zero for other kinds.
    uint64_t call = 0;
    // The object a transaction is for, as the connection names it (0: the object the connection
    // was made for).
    uint64_t handle = 0;
};
static_assert(sizeof(FrameHeader) == 48, "the header layout is part of the protocol");

// Limits of one frame; they match what a Parcel can hold.
inline constexpr size_t kMaxPayloadBytes = Parcel::kMaxDataBytes;
inline constexpr size_t kMaxDescriptorsPerFrame = Parcel::kMaxDescriptors;
inline constexpr size_t kMaxObjectsPerFrame = Parcel::kMaxObjects;
inline constexpr size_t kObjectHandleBytes = 8;
// A payload: the parcel's data and the handles of the objects it passes.
inline constexpr size_t kMaxFramePayloadBytes =
    kMaxPayloadBytes + kMaxObjectsPerFrame * kObjectHandleBytes;

struct Frame {
    FrameHeader header;
    std::vector<uint8_t> payload;
    std::vector<UniqueFd> descriptors;
    // Descriptors of the frame that this process could not take (it was out of descriptors); only
    // a reader that tolerates that loss delivers such a frame.
    uint32_t descriptorsLost = 0;
    // Who wrote the frame, as the kernel says: only a reader that takes senders (on a socket that
    // makeServedSocketPair made) knows.
    std::optional<PeerCredentials> sender;
};

// The header of a transaction frame that carries `data` (its payload is parcelPayload's).
FrameHeader transactionHeader(uint32_t code, const Parcel& data, uint32_t flags = 0);

// kOk when the header is one this side can accept: the magic, a known kind, and sizes within
// the limits above. kTooLarge for sizes over a limit, kProtocolError for anything else.
[[nodiscard]] status_t validateHeader(const FrameHeader& header);

// Payload size of a kConnectionOffer frame; its layout is the service manager's protocol's
// (protocol/service_manager_protocol.h). The new connection is the frame's one descriptor.
inline constexpr size_t kConnectionOfferBytes = 16;

}  // namespace velorin::transport
