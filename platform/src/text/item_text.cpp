/*
 * Writes a string in double quotes with escapes, and a byte vector as hex pairs in angle brackets,
 * so that neither puts a raw ASCII control byte into the output.
 */
#include "velorin/item_text.h"

#include "velorin/string8.h"

namespace velorin {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

void printQuoted(TextOutput& out, const String16& text) {
    const String8 utf8(text);
    out << '"';
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8.c_str()[i]);
        switch (byte) {
            case '"':
                out << "\\\"";
                break;
            case '\\':
                out << "\\\\";
                break;
            case '\n':
                out << "\\n";
                break;
            case '\r':
                out << "\\r";
                break;
            case '\t':
                out << "\\t";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    const char escape[] = {
                        '\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0xf]};
                    out << std::string_view(escape, sizeof escape);
                } else {
                    out << static_cast<char>(byte);
                }
        }
    }
    out << '"';
}

void printItem(TextOutput& out, const std::vector<uint8_t>& value) {
    out << '<';
    for (size_t i = 0; i < value.size(); ++i) {
        // The first byte skips the leading space, so 0x0a, 0xff prints as <0a ff> and an empty
        // value as <>.
        const char hex[] = {' ', kHexDigits[value[i] >> 4], kHexDigits[value[i] & 0xf]};
        out << std::string_view(i == 0 ? hex + 1 : hex, i == 0 ? 2 : 3);
    }
    out << '>';
}

}  // namespace velorin
