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

}  // namespace
}  // namespace velorin::runtime::testing
