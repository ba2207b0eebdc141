// The usage text of the tool.
#pragma once

#include <velorin/text.h>

#include <string_view>

namespace service_tool {

inline constexpr std::string_view kUsageText =
    "Usage: service [-h|-?]\n"
    "       service list\n"
    "       service check SERVICE\n"
    "       service call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

// Scripts compare the text byte for byte.
static_assert(kUsageText.size() == 248);

// Writes the usage text in one piece.
void writeUsage(velorin::TextOutput& out);

}  // namespace service_tool
