#include "calculator_service.h"

#include <limits>

#include "request_items.h"

namespace samples {

using velorin::CallContext;
using velorin::Parcel;
using velorin::status_t;

namespace {

// Reads the two operands, computes with `operation` and writes its result. `operation` returns
// kOk with the result, or the status that explains why there is none.
template <typename Operation>
status_t calculate(const Parcel& data, Parcel* reply, Operation operation) {
    int32_t a = 0;
    int32_t b = 0;
    status_t status = data.readInt32(&a);
    if (status == velorin::kOk) {
        status = data.readInt32(&b);
    }
    status = expectEndAfter(data, status);
    int32_t result = 0;
    if (status == velorin::kOk) {
        status = operation(a, b, &result);
    }
    if (status != velorin::kOk) {
        return status;
    }
    return reply->writeInt32(result);
}

}  // namespace

const velorin::Method<CalculatorService> CalculatorService::kMethods[] = {
    {kAdd, "ADD", "i32 A, i32 B -> i32 A+B", &CalculatorService::add},
    {kSubtract, "SUBTRACT", "i32 A, i32 B -> i32 A-B", &CalculatorService::subtract},
    {kMultiply, "MULTIPLY", "i32 A, i32 B -> i32 A*B", &CalculatorService::multiply},
    {kDivide, "DIVIDE", "i32 A, i32 B -> i32 A/B, rounded toward zero", &CalculatorService::divide},
};

CalculatorService::CalculatorService() : MethodTableObject(kToken, kMethods) {}

status_t CalculatorService::add(const Parcel& data, Parcel* reply, const CallContext& /*context*/) {
    return calculate(data, reply, [](int32_t a, int32_t b, int32_t* result) {
        return __builtin_add_overflow(a, b, result) ? velorin::kOverflow : velorin::kOk;
    });
}

status_t CalculatorService::subtract(const Parcel& data, Parcel* reply,
                                     const CallContext& /*context*/) {
    return calculate(data, reply, [](int32_t a, int32_t b, int32_t* result) {
        return __builtin_sub_overflow(a, b, result) ? velorin::kOverflow : velorin::kOk;
    });
}

status_t CalculatorService::multiply(const Parcel& data, Parcel* reply,
                                     const CallContext& /*context*/) {
    return calculate(data, reply, [](int32_t a, int32_t b, int32_t* result) {
        return __builtin_mul_overflow(a, b, result) ? velorin::kOverflow : velorin::kOk;
    });
}

status_t CalculatorService::divide(const Parcel& data, Parcel* reply,
                                   const CallContext& /*context*/) {
    return calculate(data, reply, [](int32_t a, int32_t b, int32_t* result) {
        if (b == 0) {
            return velorin::kDivisionByZero;
        }
        // The one quotient of two int32 that int32 cannot hold: 2^31.
        if (a == std::numeric_limits<int32_t>::min() && b == -1) {
            return velorin::kOverflow;
        }
        *result = a / b;
        return velorin::kOk;
    });
}

}  // namespace samples
