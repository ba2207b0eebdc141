// 8-bit string value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "velorin/export.h"
#include "velorin/status.h"

namespace velorin {

class String16;

class VELORIN_API String8 {
  public:
    String8() = default;
    explicit String8(const char* text) : text_(text != nullptr ? text : "") {}
    explicit String8(std::string_view text) : text_(text) {}
    // UTF-8 encoding of a UTF-16 string; an unpaired surrogate becomes U+FFFD.
    explicit String8(const String16& text);

    // Appends a NUL-terminated string; a null pointer is refused with kBadValue.
    status_t append(const char* text);
    status_t append(std::string_view text);

    const char* c_str() const { return text_.c_str(); }
    size_t size() const { return text_.size(); }
    bool empty() const { return text_.empty(); }
    std::string_view view() const { return text_; }

    friend bool operator==(const String8&, const String8&) = default;

  private:
    std::string text_;
};

}  // namespace velorin
