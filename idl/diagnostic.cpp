/*
 * Joins errors into one text for printing, in the order given; an empty list of errors gives an
 * empty string.
 */
#include "idl/diagnostic.h"

namespace velorin::idl {

std::string formatDiagnostics(const std::string& path, const std::vector<Diagnostic>& diagnostics) {
    std::string text;
    for (const Diagnostic& diagnostic : diagnostics) {
        text += path + ":" + std::to_string(diagnostic.where.line) + ":" +
                std::to_string(diagnostic.where.column) + ": error: " + diagnostic.message + "\n";
    }
    return text;
}

}  // namespace velorin::idl
