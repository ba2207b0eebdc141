#include "velorin/string16.h"

#include <cstdint>
#include <cstring>

namespace velorin {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Bytes of a well-formed sequence that start with `lead`, and the range its second byte must be
// in; 0 for a byte that cannot start one (a continuation byte, C0, C1, F5..FF). Narrowing the
// second byte's range is what rejects overlong forms, surrogates and values above U+10FFFF as
// early as the bytes allow, so that each maximal ill-formed subpart gives exactly one U+FFFD.
struct LeadInfo {
    uint8_t length;
    uint8_t secondMin;
    uint8_t secondMax;
};

constexpr LeadInfo leadInfo(uint8_t lead) {
    if (lead >= 0xC2 && lead <= 0xDF)
        return {2, 0x80, 0xBF};
    if (lead == 0xE0)
        return {3, 0xA0, 0xBF};
    if (lead == 0xED)
        return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF)
        return {3, 0x80, 0xBF};
    if (lead == 0xF0)
        return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3)
        return {4, 0x80, 0xBF};
    if (lead == 0xF4)
        return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

constexpr bool isContinuation(uint8_t byte) {
    return (byte & 0xC0) == 0x80;
}

// Length of the ASCII run at the head of [in, end), eight bytes at a time where possible.
size_t asciiRun(const uint8_t* in, const uint8_t* end) {
    const uint8_t* p = in;
    constexpr uint64_t kHighBits = 0x8080808080808080u;
    while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        if ((word & kHighBits) != 0)
            break;
        p += 8;
    }
    while (p != end && *p < 0x80)
        ++p;
    return static_cast<size_t>(p - in);
}

std::u16string decodeUtf8(std::string_view utf8) {
    // Every byte gives at most one code unit (a four-byte sequence gives two), so the input size
    // bounds the output.
    std::u16string units(utf8.size(), u'\0');
    char16_t* out = units.data();
    const auto* in = reinterpret_cast<const uint8_t*>(utf8.data());
    const uint8_t* const end = in + utf8.size();

    while (in != end) {
        const size_t run = asciiRun(in, end);
        for (size_t i = 0; i < run; ++i)
            out[i] = in[i];
        out += run;
        in += run;
        if (in == end)
            break;

        const LeadInfo info = leadInfo(*in);
        const auto available = static_cast<size_t>(end - in);
        if (info.length == 0 || available < 2 || in[1] < info.secondMin || in[1] > info.secondMax) {
            *out++ = kReplacement;
            ++in;
            continue;
        }
        size_t taken = 2;
        while (taken < info.length && taken < available && isContinuation(in[taken]))
            ++taken;
        if (taken < info.length) {
            *out++ = kReplacement;
            in += taken;
            continue;
        }

        char32_t code;
        switch (info.length) {
            case 2:
                code = (char32_t{in[0] & 0x1Fu} << 6) | (in[1] & 0x3Fu);
                break;
            case 3:
                code = (char32_t{in[0] & 0x0Fu} << 12) | (char32_t{in[1] & 0x3Fu} << 6) |
                       (in[2] & 0x3Fu);
                break;
            default:
                code = (char32_t{in[0] & 0x07u} << 18) | (char32_t{in[1] & 0x3Fu} << 12) |
                       (char32_t{in[2] & 0x3Fu} << 6) | (in[3] & 0x3Fu);
                break;
        }
        in += info.length;
        if (code < 0x10000) {
            *out++ = static_cast<char16_t>(code);
        } else {
            code -= 0x10000;
            *out++ = static_cast<char16_t>(0xD800 + (code >> 10));
            *out++ = static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        }
    }
    units.resize(static_cast<size_t>(out - units.data()));
    return units;
}

}  // namespace

String16::String16(const char* utf8)
    : units_(utf8 == nullptr ? std::u16string() : decodeUtf8(utf8)) {}

String16::String16(std::string_view utf8) : units_(decodeUtf8(utf8)) {}

}  // namespace velorin
