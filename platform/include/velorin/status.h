// Status codes: the result of every operation that crosses a process boundary, and the error
// contract of the runtime and the service manager:
// - What a peer, a caller or a user controls (bytes on a connection, a parcel's content, an
//   argument, a name, a descriptor) gives a status when it is wrong, never an exception and never
//   an abort. A peer that breaks the protocol is disconnected; the rest go on being served.
// - A broken invariant of this code's own is a bug: it stops the process through one assertion,
//   on in every build, with the condition and its place on stderr.
// - Out of memory: an allocation whose size a peer or a caller chooses (a parcel's growth, a
//   received message, a string read from a parcel) is checked against its limit first and then
//   fails with kNoMemory, leaving a parcel in its error state. Other allocations, of sizes that
//   named limits bound, are not checked: should one fail, std::bad_alloc ends the process, as
//   the kernel would on overcommitted memory anyway.
// - A system call's errno is translated the same way everywhere: EAGAIN is kWouldBlock, a peer
//   that is gone is kDeadObject, memory or descriptors that ran out are kNoMemory, a bad
//   descriptor or argument is kBadValue, and so on.
#pragma once

#include <cstdint>

#include "velorin/export.h"

namespace velorin {

// 0 is success. Failures are negative; each is an expected outcome that callers handle, never an
// exception. The values are part of the wire protocol (a reply carries its status) and do not
// change once released.
using status_t = int32_t;

inline constexpr status_t kOk = 0;
inline constexpr status_t kUnknownError = -1;
inline constexpr status_t kUnknownTransaction = -2;  // the object has no handler for the code
inline constexpr status_t kDeadObject = -3;          // the peer's process or connection is gone
inline constexpr status_t kBadValue = -4;            // an argument is out of its domain
inline constexpr status_t kBadType = -5;             // an item is not of the expected kind
inline constexpr status_t kNotEnoughData = -6;       // a read past the end of a parcel
inline constexpr status_t kPermissionDenied = -7;
inline constexpr status_t kNoMemory = -8;
inline constexpr status_t kTooLarge = -9;  // over a size limit of the transport
inline constexpr status_t kTimedOut = -10;
inline constexpr status_t kNameNotFound = -11;
inline constexpr status_t kAlreadyExists = -12;
inline constexpr status_t kLimitExceeded = -13;     // a per-peer quota is used up
inline constexpr status_t kProtocolError = -14;     // the peer sent a malformed message
inline constexpr status_t kInvalidOperation = -15;  // not possible in this state or process
inline constexpr status_t kNoServiceManager = -16;  // no service manager answers
inline constexpr status_t kOverflow = -17;          // an arithmetic result does not fit
inline constexpr status_t kDivisionByZero = -18;
inline constexpr status_t kWouldBlock = -19;  // the peer is not reading; try again later
// The object a call names was never given to the caller on its connection, or has been released.
inline constexpr status_t kUnknownObject = -20;
// A lookup started a declared service that failed to start: it could not be run, or it exited
// before it registered the name.
inline constexpr status_t kStartFailed = -21;
// A lookup started a declared service that did not register the name within its start's limit.
inline constexpr status_t kStartTimedOut = -22;
// The caller cancelled an asynchronous call before it was answered.
inline constexpr status_t kCancelled = -23;
// The handler kept the call to answer it later, and let it go without an answer.
inline constexpr status_t kNoReply = -24;

// The name of a status for people, such as "dead object". Unknown values give "unknown status".
VELORIN_API const char* statusName(status_t status);

}  // namespace velorin
