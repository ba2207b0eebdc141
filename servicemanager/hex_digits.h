// Numbers as lower-case hex digits, as the daemon writes them in its log, in the policy's error
// messages and in its state file.
#pragma once

#include <string>

namespace velorin::servicemanager {

// Appends the low `digits` hex digits of `value` to `out`, the most significant first.
inline void appendHex(std::string* out, unsigned value, int digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        out->push_back(kDigits[(value >> shift) & 0xF]);
    }
}

}  // namespace velorin::servicemanager
