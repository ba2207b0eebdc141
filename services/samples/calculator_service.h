// sample.calculator: arithmetic on 32-bit signed integers that says when a result does not fit.
//
// Interface token: velorin.sample.ICalculator
//
//   code  name       request items (after the token)  reply items
//   1     ADD        int32 a, int32 b                 int32 a + b
//   2     SUBTRACT   int32 a, int32 b                 int32 a - b
//   3     MULTIPLY   int32 a, int32 b                 int32 a * b
//   4     DIVIDE     int32 a, int32 b                 int32 a / b, rounded toward zero
//
// A result outside int32 is kOverflow (INT32_MIN / -1 included), a division by 0 is
// kDivisionByZero; both leave the reply empty. A missing operand is kNotEnoughData, a third
// item kBadValue.
#pragma once

#include <cstdint>

#include "velorin/method_table.h"

namespace samples {

class CalculatorService : public velorin::MethodTableObject<CalculatorService> {
  public:
    CalculatorService();

    static constexpr const char* kName = "sample.calculator";
    static constexpr const char* kToken = "velorin.sample.ICalculator";

    static constexpr uint32_t kAdd = 1;
    static constexpr uint32_t kSubtract = 2;
    static constexpr uint32_t kMultiply = 3;
    static constexpr uint32_t kDivide = 4;

  private:
    velorin::status_t add(const velorin::Parcel& data, velorin::Parcel* reply,
                          const velorin::CallContext& context);
    velorin::status_t subtract(const velorin::Parcel& data, velorin::Parcel* reply,
                               const velorin::CallContext& context);
    velorin::status_t multiply(const velorin::Parcel& data, velorin::Parcel* reply,
                               const velorin::CallContext& context);
    velorin::status_t divide(const velorin::Parcel& data, velorin::Parcel* reply,
                             const velorin::CallContext& context);

    static const velorin::Method<CalculatorService> kMethods[];
};

}  // namespace samples
