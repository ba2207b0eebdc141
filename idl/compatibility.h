// Whether a new version of an interface file can replace an old one under the evolution rule of
// docs/interface-language.md: peers built from either work together.
#pragma once

#include <string>
#include <vector>

#include "idl/diagnostic.h"
#include "idl/model.h"

namespace velorin::idl {

// A change that breaks the rule, at its place in the new file (or in the old one, for what the
// new file no longer has).
struct BreakingChange {
    bool inOldFile = false;
    Diagnostic diagnostic;
};

// Every breaking change from `oldFile` to `newFile` (both checked models), in the order of the
// old file's interfaces and records; none when the new file can replace the old.
std::vector<BreakingChange> breakingChanges(const File& oldFile, const File& newFile);

// "FILE:LINE:COLUMN: error: MESSAGE" and a line end for each, FILE being the one it is in.
std::string formatBreakingChanges(const std::string& oldPath, const std::string& newPath,
                                  const std::vector<BreakingChange>& changes);

}  // namespace velorin::idl
