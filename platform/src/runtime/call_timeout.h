// The process's default time limit of calls, as VELORIN_CALL_TIMEOUT gives it.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace velorin::runtime {

// The limit that `text` names (the grammar of kCallTimeoutVariable), or nullopt when it names
// none.
std::optional<std::chrono::milliseconds> parseCallTimeout(std::string_view text);

}  // namespace velorin::runtime
