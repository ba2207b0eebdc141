// Reads an interface file into its model (docs/interface-language.md has the grammar).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "idl/diagnostic.h"
#include "idl/model.h"

namespace velorin::idl {

// The model of `source`, checked: every name known and unique, every code unique and in range,
// every type allowed where it stands, records ordered so that each comes after those it holds.
// On errors `file` is unspecified and `diagnostics` holds them in the file's order: the first
// syntax error alone (what follows it cannot be read reliably), or every error of meaning.
struct ParseResult {
    File file;
    std::vector<Diagnostic> diagnostics;
};
ParseResult parseInterfaceFile(const std::string& path, std::string_view source);

}  // namespace velorin::idl
