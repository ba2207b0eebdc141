#include "base/invariant.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/write_all.h"

namespace velorin {

void assertionFailed(const char* condition, const char* file, int line) {
    // Put together on the stack, as the heap may be what broke, and written at once, so that the
    // line does not mix with another thread's output. A longer one is cut short.
    char message[512];
    size_t length = 0;
    const auto append = [&message, &length](std::string_view part) {
        const size_t taken = std::min(part.size(), sizeof message - 1 - length);
        std::memcpy(message + length, part.data(), taken);
        length += taken;
    };
    char number[16];
    const auto digits = std::to_chars(number, number + sizeof number, line);
    append(file);
    append(":");
    append(std::string_view(number, digits.ptr));
    append(": assertion failed: ");
    append(condition);
    message[length++] = '\n';
    writeAll(STDERR_FILENO, std::string_view(message, length));
    std::abort();
}

}  // namespace velorin
