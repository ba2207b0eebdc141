// Errors in an interface file, reported as a compiler reports them: FILE:LINE:COLUMN.
#pragma once

#include <string>
#include <vector>

#include "idl/model.h"

namespace velorin::idl {

struct Diagnostic {
    Location where;
    std::string message;
};

// "FILE:LINE:COLUMN: error: MESSAGE" and a line end, for each.
std::string formatDiagnostics(const std::string& path, const std::vector<Diagnostic>& diagnostics);

}  // namespace velorin::idl
