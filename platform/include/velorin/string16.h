// UTF-16 string value.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "velorin/export.h"

namespace velorin {

// A UTF-16 string. Made from 8-bit text it decodes UTF-8: every ill-formed sequence (a stray
// continuation byte, a truncated sequence, an overlong form, a surrogate code point or a value
// above U+10FFFF) becomes one U+FFFD.
class VELORIN_API String16 {
  public:
    String16() = default;
    String16(const char* utf8);  // NOLINT(google-explicit-constructor): the natural literal form
    explicit String16(std::string_view utf8);
    explicit String16(const char16_t* units) : units_(units != nullptr ? units : u"") {}
    explicit String16(std::u16string_view units) : units_(units) {}
    explicit String16(std::u16string&& units) : units_(std::move(units)) {}

    // Length in UTF-16 code units, not counting a terminator.
    size_t size() const { return units_.size(); }
    bool empty() const { return units_.empty(); }
    char16_t operator[](size_t index) const { return units_[index]; }
    const char16_t* data() const { return units_.data(); }
    std::u16string_view view() const { return units_; }

    void append(std::u16string_view units) { units_.append(units); }

    friend bool operator==(const String16&, const String16&) = default;
    friend std::strong_ordering operator<=>(const String16&, const String16&) = default;

  private:
    std::u16string units_;
};

}  // namespace velorin

// The hash of the code units, so that a String16 keys unordered containers.
template <>
struct std::hash<velorin::String16> {
    size_t operator()(const velorin::String16& text) const noexcept {
        return std::hash<std::u16string_view>()(text.view());
    }
};
