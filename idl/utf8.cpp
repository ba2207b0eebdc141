/*
 * Scans text one sequence at a time and returns the index where the first bad sequence starts, not
 * that of the offending byte within it.
 */
#include "idl/utf8.h"

#include <cstdint>

namespace velorin::idl {

size_t illFormedUtf8At(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = 1;
        uint32_t least = 0;
        if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            least = 0x10000;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            least = 0x800;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            least = 0x80;
        } else if (lead >= 0x80) {
            return i;  // a continuation byte, or a lead byte no well-formed text has
        }
        if (i + length > text.size())
            return i;
        // The mask drops the length bits of the lead byte: for length 3 it is 0x0F, so E2 82 AC
        // starts from 2 and ends as 0x20AC.
        uint32_t code = length == 1 ? lead : lead & (0xFFu >> (length + 1));
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return i;
            code = (code << 6) | (next & 0x3F);
        }
        // Needs the whole code: E0 80 80 has the right byte pattern but decodes to 0, below the
        // 0x800 that three bytes require.
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return i;  // overlong, past Unicode, or a surrogate
        i += length;
    }
    return std::string_view::npos;
}

}  // namespace velorin::idl
