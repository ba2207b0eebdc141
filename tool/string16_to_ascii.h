// Printable 8-bit text of a UTF-16 string, for the service listing.
#pragma once

#include <velorin/text.h>

namespace service_tool {

// One byte per code unit: 0x01 to 0x7F as they are, '?' for 0x80 and above (so a surrogate pair
// gives "??"); 0x0000 is dropped. The result holds no zero byte.
velorin::String8 string16ToAscii(const velorin::String16& text);

}  // namespace service_tool
