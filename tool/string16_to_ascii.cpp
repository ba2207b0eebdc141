/*
 * Filters a UTF-16 string unit by unit into printable ASCII bytes.
 */
#include "string16_to_ascii.h"

#include <cstddef>
#include <string>

namespace service_tool {
namespace {

// The printable ASCII characters, from the space to the tilde.
constexpr char16_t kFirstPrintable = 0x20;
constexpr char16_t kLastPrintable = 0x7E;

}  // namespace

velorin::String8 string16ToAscii(const velorin::String16& text) {
    std::string ascii;
    // Each unit adds at most one byte, so this capacity is enough.
    ascii.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit == 0) {
            continue;
        }
        // For example, 0x41 stays 'A', while 0x1B and 0xE9 each become '?'.
        const bool printable = unit >= kFirstPrintable && unit <= kLastPrintable;
        ascii.push_back(printable ? static_cast<char>(unit) : '?');
    }
    return velorin::String8(ascii);
}

}  // namespace service_tool
