// Text streams and the console streams aout and aerr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velorin/export.h"

namespace velorin {

class String8;
class String16;

// A stream of text. writeText writes `length` bytes from `text`, in call order.
class VELORIN_API TextOutput {
  public:
    virtual ~TextOutput() = default;
    virtual void writeText(const char* text, size_t length) = 0;

  protected:
    TextOutput() = default;
};

// The console streams: aout writes to descriptor 1, aerr to descriptor 2. They share one buffer,
// so bytes reach the two descriptors in the order they were written across both streams. The
// buffer is flushed when it fills, after a line written to aerr, once a remote call has waited a
// few milliseconds for its peer (a quick call writes nothing: what a program prints between its
// calls leaves in one write), before the service loop waits for work, and at exit.
extern VELORIN_API TextOutput& aout;
extern VELORIN_API TextOutput& aerr;

// Writes out whatever the console streams hold. Safe to call from any thread.
VELORIN_API void flushConsole();

// The line end: exactly one byte, "\n".
VELORIN_API TextOutput& endl(TextOutput& out);

// strlen bytes; null writes nothing.
VELORIN_API TextOutput& operator<<(TextOutput& out, const char* text);
VELORIN_API TextOutput& operator<<(TextOutput& out, std::string_view text);
// Decimal; a negative value with a '-'. A bool, short or unsigned char prints as the int it
// promotes to.
VELORIN_API TextOutput& operator<<(TextOutput& out, unsigned int value);
VELORIN_API TextOutput& operator<<(TextOutput& out, int value);
VELORIN_API TextOutput& operator<<(TextOutput& out, unsigned long value);
VELORIN_API TextOutput& operator<<(TextOutput& out, long value);
VELORIN_API TextOutput& operator<<(TextOutput& out, unsigned long long value);
VELORIN_API TextOutput& operator<<(TextOutput& out, long long value);
// The character itself, as one byte (a signed or unsigned char prints as its number).
VELORIN_API TextOutput& operator<<(TextOutput& out, char character);
// The shortest decimal that reads back as the same value: 0.1, 2.5e-08, 1e+300; inf, -inf, nan.
VELORIN_API TextOutput& operator<<(TextOutput& out, double value);
VELORIN_API TextOutput& operator<<(TextOutput& out, float value);
VELORIN_API TextOutput& operator<<(TextOutput& out, const String8& text);
VELORIN_API TextOutput& operator<<(TextOutput& out, const String16& text);  // as UTF-8
inline TextOutput& operator<<(TextOutput& out, TextOutput& (*manipulator)(TextOutput&)) {
    return manipulator(out);
}

}  // namespace velorin
