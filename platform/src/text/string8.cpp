/*
 * Turns UTF-16 into UTF-8 in one pass, and appends bytes to the result. The append overloads copy
 * what they are given without checking that it is UTF-8.
 */
#include "velorin/string8.h"

#include "velorin/string16.h"

namespace velorin {
namespace {

constexpr bool isHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
constexpr bool isLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

String8::String8(const String16& text) {
    const std::u16string_view units = text.view();
    // A unit gives at most three bytes; a surrogate pair gives four for two units.
    text_.resize(units.size() * 3);
    char* out = text_.data();
    auto put = [&out](unsigned value) { *out++ = static_cast<char>(value); };

    for (size_t i = 0; i < units.size(); ++i) {
        char32_t code = units[i];
        if (code < 0x80) {
            put(code);
            continue;
        }
        if (isHighSurrogate(units[i]) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
            // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (char32_t{units[i + 1]} - 0xDC00);
            ++i;
        } else if (isHighSurrogate(units[i]) || isLowSurrogate(units[i])) {
            // A surrogate without its partner becomes U+FFFD, three bytes, so it stays within the
            // room reserved above.
            code = 0xFFFD;
        }
        if (code < 0x800) {
            put(0xC0 | (code >> 6));
        } else if (code < 0x10000) {
            put(0xE0 | (code >> 12));
            put(0x80 | ((code >> 6) & 0x3F));
        } else {
            put(0xF0 | (code >> 18));
            put(0x80 | ((code >> 12) & 0x3F));
            put(0x80 | ((code >> 6) & 0x3F));
        }
        put(0x80 | (code & 0x3F));
    }
    // Cuts the worst-case size to the bytes written; `out` still points into the buffer, as
    // nothing has reallocated it since.
    text_.resize(static_cast<size_t>(out - text_.data()));
}

status_t String8::append(const char* text) {
    // Null is refused before the string is touched.
    if (text == nullptr)
        return kBadValue;
    text_.append(text);
    return kOk;
}

status_t String8::append(std::string_view text) {
    text_.append(text);
    return kOk;
}

}  // namespace velorin
