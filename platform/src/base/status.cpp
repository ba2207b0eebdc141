/*
 * Maps each status code it knows to a short lower-case phrase, through one switch and no shared
 * state. The results are string literals, so a caller may keep the pointer for the life of the
 * process, must not free it, and may ask from several threads at once.
 */
#include "velorin/status.h"

namespace velorin {

const char* statusName(status_t status) {
    switch (status) {
        case kOk:
            return "ok";
        case kUnknownError:
            return "unknown error";
        case kUnknownTransaction:
            return "unknown transaction";
        case kDeadObject:
            return "dead object";
        case kBadValue:
            return "bad value";
        case kBadType:
            return "bad type";
        case kNotEnoughData:
            return "not enough data";
        case kPermissionDenied:
            return "permission denied";
        case kNoMemory:
            return "no memory";
        case kTooLarge:
            return "too large";
        case kTimedOut:
            return "timed out";
        case kNameNotFound:
            return "name not found";
        case kAlreadyExists:
            return "already exists";
        case kLimitExceeded:
            return "limit exceeded";
        case kProtocolError:
            return "protocol error";
        case kInvalidOperation:
            return "invalid operation";
        case kNoServiceManager:
            return "no service manager";
        case kOverflow:
            return "overflow";
        case kDivisionByZero:
            return "division by zero";
        case kWouldBlock:
            return "would block";
        case kUnknownObject:
            return "unknown object";
        case kStartFailed:
            return "start failed";
        case kStartTimedOut:
            return "start timed out";
        case kCancelled:
            return "cancelled";
        case kNoReply:
            return "no reply";
        // Anything without a case of its own ends here, so the result is never null. The phrase
        // differs from "unknown error", which belongs to kUnknownError. A code added to the status
        // header without a case falls here too.
        default:
            return "unknown status";
    }
}

}  // namespace velorin
