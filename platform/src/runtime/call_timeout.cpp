/*
 * Turns the text of an environment variable into the process's two call limits. parseCallTimeout
 * reads one limit, and callLimitsFrom uses it for both or falls back to the built-in pair with a
 * complaint. processCallLimits keeps the first result for good, and the two getters at the end
 * read it, so changing the variable after either has run has no effect.
 */
#include "runtime/call_timeout.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "runtime/log_rate_limit.h"
#include "velorin/binder.h"

namespace velorin::runtime {

namespace {

// "25s", or "1500ms" when it is no whole number of seconds.
std::string limitText(std::chrono::milliseconds limit) {
    const auto count = limit.count();
    return count % 1000 == 0 ? std::to_string(count / 1000) + "s" : std::to_string(count) + "ms";
}

// Read once, and said once when it names no limit.
const CallLimits& processCallLimits() {
    static const CallLimits limits = [] {
        std::string complaint;
        const CallLimits read = callLimitsFrom(std::getenv(kCallTimeoutVariable), &complaint);
        if (!complaint.empty()) {
            logLine() << complaint << endl;
        }
        return read;
    }();
    return limits;
}

}  // namespace

std::optional<std::chrono::milliseconds> parseCallTimeout(std::string_view text) {
    uint64_t count = 0;
    const char* end = text.data() + text.size();
    const auto [next, error] = std::from_chars(text.data(), end, count);
    // Emptiness is tested first because front() needs a character. A number too large for 64 bits
    // is refused here too, through from_chars's error.
    if (text.empty() || text.front() == '+' || error != std::errc()) {
        return std::nullopt;
    }
    // Whatever follows the digits must be the unit exactly: "1.5s" leaves ".5s" and "25 s" leaves
    // " s", and both are refused.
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
    // Dividing the maximum, rather than multiplying the count, keeps a huge count from wrapping
    // round to a small limit. perUnit is 1 or 1000 by now.
    if (count > max / perUnit) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(count * perUnit));
}

CallLimits callLimitsFrom(const char* text, std::string* complaint) {
    complaint->clear();
    const CallLimits builtIn{kBuiltInCallTimeout, kBuiltInTokenQueryTimeout};
    // A variable set to nothing counts as unset, without a complaint.
    if (text == nullptr || *text == '\0') {
        return builtIn;
    }
    if (const std::optional<std::chrono::milliseconds> limit = parseCallTimeout(text)) {
        return {*limit, *limit};
    }
    *complaint = std::string(kCallTimeoutVariable) + "=\"" + text +
                 "\" is no time limit (a whole number with ms or s, such as 500ms or 25s, or 0 "
                 "for none): using " +
                 limitText(builtIn.call) + ", and " + limitText(builtIn.tokenQuery) +
                 " for token queries";
    return builtIn;
}

}  // namespace velorin::runtime

namespace velorin {

std::chrono::milliseconds defaultCallTimeout() {
    return runtime::processCallLimits().call;
}

std::chrono::milliseconds tokenQueryTimeout() {
    return runtime::processCallLimits().tokenQuery;
}

}  // namespace velorin
