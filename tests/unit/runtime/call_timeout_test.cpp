/*
 * Checks how the text of VELORIN_CALL_TIMEOUT becomes time limits. parseCallTimeout turns one text
 * into a limit or nullopt, and callLimitsFrom applies such a text to the call and token query
 * limits, falling back to the built-in pair with a complaint when the text is no limit.
 */
#include "runtime/call_timeout.h"

#include <gtest/gtest.h>

#include <string>

#include "velorin/binder.h"

namespace velorin::runtime::testing {
namespace {

using std::chrono::milliseconds;

TEST(CallTimeoutTest, ReadsTheLimitsOfItsGrammarAndNothingElse) {
    struct Case {
        const char* text;
        std::optional<milliseconds> limit;
    };
    // Zero means no limit with or without a unit, but other numbers need one, so "5" is refused.
    // The maximum is inclusive: 86400s is 86,400,000 ms, and one millisecond more is nullopt. The
    // twenty-digit number must be refused, not wrapped into range.
    const Case cases[] = {
        {"500ms", milliseconds(500)}, {"25s", milliseconds(25'000)},
        {"0", kNoTimeLimit},          {"0ms", kNoTimeLimit},
        {"0s", kNoTimeLimit},         {"007s", milliseconds(7'000)},
        {"86400s", kMaxCallTimeout},  {"86400001ms", std::nullopt},
        {"86401s", std::nullopt},     {"99999999999999999999s", std::nullopt},
        {"5", std::nullopt},          {"", std::nullopt},
        {"ms", std::nullopt},         {"-1s", std::nullopt},
        {"+1s", std::nullopt},        {"1.5s", std::nullopt},
        {"1 s", std::nullopt},        {" 1s", std::nullopt},
        {"1S", std::nullopt},         {"1m", std::nullopt},
        {"1sec", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseCallTimeout(c.text), c.limit);
    }
}

// The variable sets both limits; what names no limit leaves the built-in ones, and says so.
TEST(CallTimeoutTest, TheVariableSetsBothLimitsOrIsReported) {
    struct Case {
        const char* text;
        milliseconds call;
        milliseconds tokenQuery;
        std::string complaint;
    };
    const std::string noLimit =
        "\" is no time limit (a whole number with ms or s, such as 500ms or 25s, or 0 for none): "
        "using 25s, and 2s for token queries";
    // An unset and an empty variable both keep the built-in limits silently. A valid value
    // replaces both limits, even the shorter one for token queries.
    const Case cases[] = {
        {nullptr, kBuiltInCallTimeout, kBuiltInTokenQueryTimeout, ""},
        {"", kBuiltInCallTimeout, kBuiltInTokenQueryTimeout, ""},
        {"500ms", milliseconds(500), milliseconds(500), ""},
        {"40s", milliseconds(40'000), milliseconds(40'000), ""},
        {"0", kNoTimeLimit, kNoTimeLimit, ""},
        {"1.5s", kBuiltInCallTimeout, kBuiltInTokenQueryTimeout,
         "VELORIN_CALL_TIMEOUT=\"1.5s" + noLimit},
        {"200", kBuiltInCallTimeout, kBuiltInTokenQueryTimeout,
         "VELORIN_CALL_TIMEOUT=\"200" + noLimit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text == nullptr ? "(unset)" : c.text);
        // The old text shows that callLimitsFrom clears the complaint when there is nothing to
        // report.
        std::string complaint = "left over";
        const CallLimits limits = callLimitsFrom(c.text, &complaint);
        EXPECT_EQ(limits.call, c.call);
        EXPECT_EQ(limits.tokenQuery, c.tokenQuery);
        EXPECT_EQ(complaint, c.complaint);
    }
}

}  // namespace
}  // namespace velorin::runtime::testing
