// The rules of meaning of an interface file, checked on the parsed model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "idl/diagnostic.h"
#include "idl/model.h"

namespace velorin::idl {

// Method codes are 1 to this; the codes above it are the runtime's own (such as the interface
// token query, 0x5F4E5446).
inline constexpr uint64_t kMaxMethodCode = 0x00FF'FFFF;

// The most parameters and results of a method, together (velorin/interface_methods.h's
// MethodForm has a bit for each).
inline constexpr size_t kMaxMethodItems = 64;

// The code that every generated service answers itself, whatever its token, with the
// declarations of its interface file (its records and interfaces, without comments) as one
// string: what a tool needs to show the interface and call it by name.
inline constexpr uint32_t kDescriptionCode = 0x5F49'4446;  // "_IDF"
static_assert(kDescriptionCode > kMaxMethodCode);

// Resolves the named types of `file` (a record or an interface), orders its records so that each
// follows those it holds, and returns every error of meaning in the file's order.
std::vector<Diagnostic> check(File* file);

}  // namespace velorin::idl
