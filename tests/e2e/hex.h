// Lower-case hex of bytes, as the test service writes them into its record.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velorin::e2e {

inline std::string hex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xf];
    }
    return text;
}

}  // namespace velorin::e2e
