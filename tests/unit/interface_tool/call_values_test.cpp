#include "idl/tool/call_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace velorin::idl::tool {
namespace {

// A double result as velorin-interface prints it for people and as JSON: its shortest exact
// digits, and a quoted word for what JSON has no number for.
TEST(InterfaceToolValuesTest, PrintsEachDoubleResult) {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        double value;
        const char* printed;
    } cases[] = {
        {"a fraction", 0.5, "0.5"},
        {"a whole number", 3, "3"},
        {"one with no exact binary form", 0.1, "0.10000000000000001"},
        {"a negative one", -2.25, "-2.25"},
        {"negative zero", -0.0, "-0"},
        {"a large one", 1e300, "1.0000000000000001e+300"},
        {"the smallest positive", std::numeric_limits<double>::denorm_min(),
         "4.9406564584124654e-324"},
        {"not a number", std::nan(""), "\"nan\""},
        {"infinity", kInfinity, "\"inf\""},
        {"negative infinity", -kInfinity, "\"-inf\""},
    };
    Type type;
    type.kind = TypeKind::kDouble;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parcel reply;
        ASSERT_EQ(reply.writeDouble(c.value), kOk);
        reply.setDataPosition(0);
        Value value;
        ASSERT_EQ(readResult(type, {}, reply, &value), kOk);
        EXPECT_EQ(formatForPeople({{"ratio", value}}), std::string("ratio: ") + c.printed + "\n");
        EXPECT_EQ(formatAsJson({{"ratio", value}}),
                  std::string("{\"ratio\": ") + c.printed + "}\n");
    }
}

}  // namespace
}  // namespace velorin::idl::tool
