/*
 * Checks the calculator sample's arithmetic at the edges of int32 and its refusal of requests with
 * the wrong number of operands. Each table of calls runs through expectCalls on a new service,
 * which compares the status and the exact bytes of the reply.
 */
#include "calculator_service.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "sample_test_util.h"

namespace samples::testing {
namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

constexpr uint32_t kAdd = CalculatorService::kAdd;
constexpr uint32_t kSubtract = CalculatorService::kSubtract;
constexpr uint32_t kMultiply = CalculatorService::kMultiply;
constexpr uint32_t kDivide = CalculatorService::kDivide;

TEST(CalculatorServiceTest, ComputesOrSaysWhyNot) {
    // The pairs sit on both sides of the limits: -65536 * 32768 is -2147483648, which fits, while
    // 65536 * 32768 is 2147483648, one more than kMax. A row without a reply list expects an empty
    // reply.
    const Call calls[] = {
        {"2 + 3", kAdd, {i32(2), i32(3)}, kOk, {i32(5)}},
        {"max + min", kAdd, {i32(kMax), i32(kMin)}, kOk, {i32(-1)}},
        {"max + 1", kAdd, {i32(kMax), i32(1)}, kOverflow},
        {"min + -1", kAdd, {i32(kMin), i32(-1)}, kOverflow},
        {"2 - 3", kSubtract, {i32(2), i32(3)}, kOk, {i32(-1)}},
        {"-1 - max", kSubtract, {i32(-1), i32(kMax)}, kOk, {i32(kMin)}},
        {"min - 1", kSubtract, {i32(kMin), i32(1)}, kOverflow},
        {"0 - min", kSubtract, {i32(0), i32(kMin)}, kOverflow},
        {"-7 * 6", kMultiply, {i32(-7), i32(6)}, kOk, {i32(-42)}},
        {"-65536 * 32768", kMultiply, {i32(-65536), i32(32768)}, kOk, {i32(kMin)}},
        {"65536 * 32768", kMultiply, {i32(65536), i32(32768)}, kOverflow},
        {"min * -1", kMultiply, {i32(kMin), i32(-1)}, kOverflow},
        {"7 / 2", kDivide, {i32(7), i32(2)}, kOk, {i32(3)}},
        {"-7 / 2 rounds toward zero", kDivide, {i32(-7), i32(2)}, kOk, {i32(-3)}},
        {"min / 1", kDivide, {i32(kMin), i32(1)}, kOk, {i32(kMin)}},
        {"max / -1", kDivide, {i32(kMax), i32(-1)}, kOk, {i32(-kMax)}},
        {"1 / 0", kDivide, {i32(1), i32(0)}, kDivisionByZero},
        {"0 / 0", kDivide, {i32(0), i32(0)}, kDivisionByZero},
        {"min / -1", kDivide, {i32(kMin), i32(-1)}, kOverflow},
    };
    expectCalls(*sp<CalculatorService>::make(), calls);
}

TEST(CalculatorServiceTest, TakesExactlyTwoOperands) {
    for (const uint32_t code : {kAdd, kSubtract, kMultiply, kDivide}) {
        SCOPED_TRACE(::testing::Message() << "code " << code);
        // The operands are 1 throughout, which none of the four operations refuses, so the status
        // can come from the count alone. A missing operand is kNotEnoughData; an item after the
        // second is kBadValue, whether number or string.
        const Call calls[] = {
            {"no operand", code, {}, kNotEnoughData},
            {"one operand", code, {i32(1)}, kNotEnoughData},
            {"three operands", code, {i32(1), i32(1), i32(1)}, kBadValue},
            {"a string after them", code, {i32(1), i32(1), s16(u"x")}, kBadValue},
        };
        expectCalls(*sp<CalculatorService>::make(), calls);
    }
}

}  // namespace
}  // namespace samples::testing
