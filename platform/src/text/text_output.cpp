#include "velorin/text_output.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "base/write_all.h"
#include "velorin/string16.h"
#include "velorin/string8.h"

namespace velorin {
namespace {

// Bytes the console holds before it writes them out; larger writes go straight through.
constexpr size_t kConsoleBufferBytes = 64 * 1024;

// Holds a T that is never destroyed, so that it stays usable while static objects of other
// translation units are destroyed at exit.
template <typename T>
union Immortal {
    template <typename... Args>
    constexpr explicit Immortal(Args... args) : value(args...) {}
    ~Immortal() {}
    T value;
};

void flushAtExit();

// The buffer that aout and aerr share. It holds bytes for one descriptor at a time, so bytes
// reach the descriptors in the order they were written across both streams. Bytes that a
// descriptor refuses are dropped, as stdio does: there is no one to tell that the console is gone.
class Console {
  public:
    constexpr Console() = default;

    void write(int fd, const char* text, size_t length) {
        if (length == 0)
            return;
        std::lock_guard lock(mutex_);
        if (!exitHookRegistered_) {
            exitHookRegistered_ = true;
            std::atexit(flushAtExit);
        }
        if (pending_ > 0 && pendingFd_ != fd)
            flushLocked();
        if (length > kConsoleBufferBytes - pending_) {
            flushLocked();
            if (length > kConsoleBufferBytes) {
                writeAll(fd, std::string_view(text, length));
                return;
            }
        }
        std::memcpy(buffer_ + pending_, text, length);
        pending_ += length;
        pendingFd_ = fd;
        // Diagnostics must not wait for more output; after the exit flush nothing else would
        // write the buffer out.
        const bool diagnosticLine = fd == STDERR_FILENO && text[length - 1] == '\n';
        if (diagnosticLine || exited_)
            flushLocked();
    }

    void flush() {
        std::lock_guard lock(mutex_);
        flushLocked();
    }

    void flushForExit() {
        std::lock_guard lock(mutex_);
        exited_ = true;
        flushLocked();
    }

  private:
    void flushLocked() {
        if (pending_ == 0)
            return;
        writeAll(pendingFd_, std::string_view(buffer_, pending_));
        pending_ = 0;
    }

    std::mutex mutex_;
    int pendingFd_ = -1;
    size_t pending_ = 0;
    bool exitHookRegistered_ = false;
    bool exited_ = false;
    char buffer_[kConsoleBufferBytes] = {};
};

class ConsoleStream final : public TextOutput {
  public:
    constexpr explicit ConsoleStream(int fd) : fd_(fd) {}
    void writeText(const char* text, size_t length) override;

  private:
    int fd_;
};

// Constant-initialised: usable from any static constructor or destructor, before and after
// main, with no construction order to get wrong.
constinit Immortal<Console> gConsole;
constinit Immortal<ConsoleStream> gOut(STDOUT_FILENO);
constinit Immortal<ConsoleStream> gErr(STDERR_FILENO);

void ConsoleStream::writeText(const char* text, size_t length) {
    gConsole.value.write(fd_, text, length);
}

void flushAtExit() {
    gConsole.value.flushForExit();
}

template <typename Integer>
TextOutput& writeDecimal(TextOutput& out, Integer value) {
    char digits[std::numeric_limits<Integer>::digits10 + 2];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.writeText(digits, static_cast<size_t>(result.ptr - digits));
    return out;
}

// The shortest text that reads back as the same value ("0.1", "1e+300"); "inf", "-inf" and
// "nan" for the values that have no digits.
template <typename Floating>
TextOutput& writeFloating(TextOutput& out, Floating value) {
    char text[32];  // the longest shortest form of a double is 24 characters
    const std::to_chars_result result = std::to_chars(text, text + sizeof text, value);
    out.writeText(text, static_cast<size_t>(result.ptr - text));
    return out;
}

}  // namespace

constinit TextOutput& aout = gOut.value;
constinit TextOutput& aerr = gErr.value;

void flushConsole() {
    gConsole.value.flush();
}

TextOutput& endl(TextOutput& out) {
    out.writeText("\n", 1);
    return out;
}

TextOutput& operator<<(TextOutput& out, const char* text) {
    if (text != nullptr)
        out.writeText(text, std::strlen(text));
    return out;
}

TextOutput& operator<<(TextOutput& out, std::string_view text) {
    out.writeText(text.data(), text.size());
    return out;
}

TextOutput& operator<<(TextOutput& out, unsigned int value) {
    return writeDecimal(out, value);
}
TextOutput& operator<<(TextOutput& out, int value) {
    return writeDecimal(out, value);
}
TextOutput& operator<<(TextOutput& out, unsigned long value) {
    return writeDecimal(out, value);
}
TextOutput& operator<<(TextOutput& out, long value) {
    return writeDecimal(out, value);
}
TextOutput& operator<<(TextOutput& out, unsigned long long value) {
    return writeDecimal(out, value);
}
TextOutput& operator<<(TextOutput& out, long long value) {
    return writeDecimal(out, value);
}

TextOutput& operator<<(TextOutput& out, char character) {
    out.writeText(&character, 1);
    return out;
}

TextOutput& operator<<(TextOutput& out, double value) {
    return writeFloating(out, value);
}
TextOutput& operator<<(TextOutput& out, float value) {
    return writeFloating(out, value);
}

TextOutput& operator<<(TextOutput& out, const String8& text) {
    out.writeText(text.c_str(), text.size());
    return out;
}

TextOutput& operator<<(TextOutput& out, const String16& text) {
    return out << String8(text);
}

}  // namespace velorin
