// The process's time limits of calls, as VELORIN_CALL_TIMEOUT gives them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velorin::runtime {

// The limit that `text` names (the grammar of kCallTimeoutVariable), or nullopt when it names
// none.
std::optional<std::chrono::milliseconds> parseCallTimeout(std::string_view text);

struct CallLimits {
    std::chrono::milliseconds call;        // of every call but the token query
    std::chrono::milliseconds tokenQuery;  // of the interface token query
};

// The limits that a value of kCallTimeoutVariable sets (`text` null: the variable is unset). A
// value that names no limit leaves the built-in ones, and `complaint` then says so for the log
// (what was read, what holds instead); otherwise it is left empty.
CallLimits callLimitsFrom(const char* text, std::string* complaint);

}  // namespace velorin::runtime
