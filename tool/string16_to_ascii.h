// Printable 8-bit text of a UTF-16 string, for the service listing.
#pragma once

#include <velorin/text.h>

namespace service_tool {

// One byte per code unit: 0x20 to 0x7E as they are, '?' for the control units 0x01 to 0x1F and
// 0x7F and for 0x80 and above (so a surrogate pair gives "??"); 0x0000 is dropped. Anyone may
// register a service with any token, and a listing goes to someone's terminal: no escape
// sequence, carriage return or line end of a token reaches it. The result holds no zero byte.
velorin::String8 string16ToAscii(const velorin::String16& text);

}  // namespace service_tool
