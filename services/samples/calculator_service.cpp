/*
 * Reports results that do not fit in int32 as a status. Addition, subtraction and multiplication
 * leave the check to the compiler's overflow builtins, while division rules out its two failing
 * cases before it divides.
 */
#include "calculator_service.h"

#include <limits>

namespace samples {

using velorin::CallerInfo;
using velorin::status_t;

status_t CalculatorService::add(const CallerInfo& /*caller*/, int32_t a, int32_t b, int32_t* sum) {
    // The builtin stores the wrapped result even when it reports overflow: INT32_MAX + 1 leaves
    // INT32_MIN in *sum, so the output counts only with kOk.
    return __builtin_add_overflow(a, b, sum) ? velorin::kOverflow : velorin::kOk;
}

status_t CalculatorService::subtract(const CallerInfo& /*caller*/, int32_t a, int32_t b,
                                     int32_t* difference) {
    return __builtin_sub_overflow(a, b, difference) ? velorin::kOverflow : velorin::kOk;
}

status_t CalculatorService::multiply(const CallerInfo& /*caller*/, int32_t a, int32_t b,
                                     int32_t* product) {
    return __builtin_mul_overflow(a, b, product) ? velorin::kOverflow : velorin::kOk;
}

status_t CalculatorService::divide(const CallerInfo& /*caller*/, int32_t a, int32_t b,
                                   int32_t* quotient) {
    if (b == 0) {
        return velorin::kDivisionByZero;
    }
    // The one quotient of two int32 that int32 cannot hold: 2^31.
    if (a == std::numeric_limits<int32_t>::min() && b == -1) {
        return velorin::kOverflow;
    }
    *quotient = a / b;
    return velorin::kOk;
}

}  // namespace samples
