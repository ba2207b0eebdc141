// Well-formed UTF-8, as the generated C++ and the service's strings need it.
#pragma once

#include <cstddef>
#include <string_view>

namespace velorin::idl {

// Where `text` stops being well-formed UTF-8 (a stray or missing continuation byte, an overlong
// form, a surrogate, past U+10FFFF), or npos when it is all well-formed.
size_t illFormedUtf8At(std::string_view text);

}  // namespace velorin::idl
