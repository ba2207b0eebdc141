#include "runtime/call_timeout.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "velorin/binder.h"

namespace velorin::runtime {

std::optional<std::chrono::milliseconds> parseCallTimeout(std::string_view text) {
    uint64_t count = 0;
    const char* end = text.data() + text.size();
    const auto [next, error] = std::from_chars(text.data(), end, count);
    if (text.empty() || text.front() == '+' || error != std::errc()) {
        return std::nullopt;
    }
    const std::string_view unit(next, static_cast<size_t>(end - next));
    uint64_t perUnit = 0;
    if (unit == "ms") {
        perUnit = 1;
    } else if (unit == "s") {
        perUnit = 1000;
    } else if (unit.empty() && count == 0) {
        return kNoTimeLimit;
    } else {
        return std::nullopt;
    }
    const auto max = static_cast<uint64_t>(kMaxCallTimeout.count());
    if (count > max / perUnit) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(count * perUnit));
}

}  // namespace velorin::runtime

namespace velorin {

std::chrono::milliseconds defaultCallTimeout() {
    static const std::chrono::milliseconds limit = [] {
        const char* text = std::getenv(kCallTimeoutVariable);
        const std::optional<std::chrono::milliseconds> parsed =
            text != nullptr ? runtime::parseCallTimeout(text) : std::nullopt;
        return parsed.value_or(kBuiltInCallTimeout);
    }();
    return limit;
}

}  // namespace velorin
