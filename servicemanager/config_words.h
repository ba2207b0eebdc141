// The words of the daemon's configuration files (its policy, its declared services): lines of
// words split at blanks, '#' starting a comment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velorin::servicemanager {

// A decimal number of 32 bits, the whole of `text`.
std::optional<uint32_t> parseNumber(std::string_view text);

// A word of the file between double quotes, its bytes outside printable ASCII as \xNN, so that
// an error message shows it whole and reaches no terminal.
std::string quoted(std::string_view word);

// The words of a line, split at spaces and tabs, a comment dropped. A carriage return is no
// separator: one inside a line is part of its word, and shows in the word's error.
std::vector<std::string_view> splitWords(std::string_view line);

// Where a file's text is wrong: its line (0 for the file as a whole) and the reason.
struct LineError {
    size_t line = 0;
    std::string reason;
};

// Calls `take` with the number and words of each line of `text` that has some, in order, until
// it gives a reason to stop. A line longer than `maxLineBytes` or with a NUL byte stops the walk
// too; a CRLF line end, as an editor of another system writes it, is a line end.
using TakeLine = std::function<std::optional<std::string>(
    size_t line, const std::vector<std::string_view>& words)>;
std::optional<LineError> forEachLine(std::string_view text, size_t maxLineBytes,
                                     const TakeLine& take);

}  // namespace velorin::servicemanager
