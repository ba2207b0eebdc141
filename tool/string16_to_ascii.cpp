#include "string16_to_ascii.h"

#include <cstddef>
#include <string>

namespace service_tool {

velorin::String8 string16ToAscii(const velorin::String16& text) {
    std::string ascii;
    ascii.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit == 0) {
            continue;
        }
        ascii.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    return velorin::String8(ascii);
}

}  // namespace service_tool
