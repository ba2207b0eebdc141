// sample.calculator: arithmetic on 32-bit signed integers that says when a result does not fit,
// on the code generated from calculator.vif.
//
// Interface token: velorin.sample.ICalculator
//
//   code  name       request items (after the token)  reply items
//   1     add        int32 a, int32 b                 int32 a + b
//   2     subtract   int32 a, int32 b                 int32 a - b
//   3     multiply   int32 a, int32 b                 int32 a * b
//   4     divide     int32 a, int32 b                 int32 a / b, rounded toward zero
//
// A result outside int32 is kOverflow (INT32_MIN / -1 included), a division by 0 is
// kDivisionByZero; both leave the reply empty. A missing operand is kNotEnoughData, a third
// item kBadValue.
#pragma once

#include <cstdint>

#include "calculator.h"

namespace samples {

class CalculatorService : public interfaces::CalculatorService {
  public:
    static constexpr const char* kName = "sample.calculator";
    using interfaces::CalculatorService::kToken;

    static constexpr uint32_t kAdd = interfaces::CalculatorProxy::kAddCode;
    static constexpr uint32_t kSubtract = interfaces::CalculatorProxy::kSubtractCode;
    static constexpr uint32_t kMultiply = interfaces::CalculatorProxy::kMultiplyCode;
    static constexpr uint32_t kDivide = interfaces::CalculatorProxy::kDivideCode;

  private:
    velorin::status_t add(const velorin::CallerInfo& caller, int32_t a, int32_t b,
                          int32_t* sum) override;
    velorin::status_t subtract(const velorin::CallerInfo& caller, int32_t a, int32_t b,
                               int32_t* difference) override;
    velorin::status_t multiply(const velorin::CallerInfo& caller, int32_t a, int32_t b,
                               int32_t* product) override;
    velorin::status_t divide(const velorin::CallerInfo& caller, int32_t a, int32_t b,
                             int32_t* quotient) override;
};

}  // namespace samples
