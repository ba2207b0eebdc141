/*
 * Checks what the stream operators hand to a text sink, and in what order the buffered console
 * streams reach their descriptors. The operator test records each write in memory. The console
 * test forks a child that mixes console output with direct writes into one pipe and then exits;
 * the parent reads the pipe to its end and compares it with the exact expected bytes.
 */
#include "velorin/text_output.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "velorin/string16.h"
#include "velorin/string8.h"

namespace velorin {
namespace {

using namespace std::literals;

// Keeps one element per call, so a value written in two pieces would show up as two strings.
class Recorder : public TextOutput {
  public:
    void writeText(const char* text, size_t length) override { writes.emplace_back(text, length); }
    std::vector<std::string> writes;
};

TEST(TextOutputTest, EachOperatorWritesOnce) {
    const struct {
        const char* name;
        std::function<void(TextOutput&)> write;
        // One string per operator applied, in order; the null C string expects no write at all.
        // The rows for long expect it to have 64 bits.
        std::vector<std::string> expected;
    } cases[] = {
        {"C string", [](TextOutput& out) { out << "abc"; }, {"abc"}},
        {"null C string", [](TextOutput& out) { out << static_cast<const char*>(nullptr); }, {}},
        {"string_view with NUL", [](TextOutput& out) { out << "a\0b"sv; }, {"a\0b"s}},
        {"int",
         [](TextOutput& out) { out << 0 << -1 << INT_MIN << INT_MAX; },
         {"0", "-1", "-2147483648", "2147483647"}},
        {"unsigned int", [](TextOutput& out) { out << UINT_MAX; }, {"4294967295"}},
        {"long", [](TextOutput& out) { out << LONG_MIN; }, {"-9223372036854775808"}},
        {"unsigned long", [](TextOutput& out) { out << ULONG_MAX; }, {"18446744073709551615"}},
        {"long long", [](TextOutput& out) { out << LLONG_MIN; }, {"-9223372036854775808"}},
        {"unsigned long long",
         [](TextOutput& out) { out << ULLONG_MAX; },
         {"18446744073709551615"}},
        {"the integers that promote to int",
         [](TextOutput& out) {
             out << static_cast<short>(-3) << static_cast<unsigned char>(200) << true;
         },
         {"-3", "200", "1"}},
        {"char", [](TextOutput& out) { out << 'x' << '\0'; }, {"x", "\0"s}},
        // The shortest decimal that reads back as the same value.
        {"double",
         [](TextOutput& out) {
             // 5e-324 is the smallest positive double, and 1.0 / 3 needs sixteen digits to read
             // back unchanged.
             out << 0.1 << -2.5 << 1e300 << 5e-324 << 0.0 << 1.0 / 3 << 123456789.0;
         },
         {"0.1", "-2.5", "1e+300", "5e-324", "0", "0.3333333333333333", "123456789"}},
        {"double without digits",
         [](TextOutput& out) {
             out << std::numeric_limits<double>::infinity()
                 << -std::numeric_limits<double>::infinity()
                 << std::numeric_limits<double>::quiet_NaN();
         },
         {"inf", "-inf", "nan"}},
        {"float", [](TextOutput& out) { out << 0.1f << 16777216.0f; }, {"0.1", "16777216"}},
        {"String8", [](TextOutput& out) { out << String8("text"sv); }, {"text"}},
        {"String16 as UTF-8",
         [](TextOutput& out) { out << String16(u"\u00E9\U0001F600"sv); },
         {"\xC3\xA9\xF0\x9F\x98\x80"}},
        {"line end", [](TextOutput& out) { out << endl; }, {"\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        c.write(recorder);
        EXPECT_EQ(recorder.writes, c.expected);
    }
}

// Written by the child's static destruction, after the console's exit flush may have run.
struct WritesWhenDestroyed {
    ~WritesWhenDestroyed() { aout << "[destroyed]"; }
};

[[noreturn]] void exitWithoutFlushing() {
    // Unlike _exit, this runs static destructors and exit handlers, which the buffered tail and
    // the destructor's text depend on.
    std::exit(0);
}

// Runs in a child whose descriptors 1 and 2 are one pipe. The raw writes show when the console
// writes its buffer out.
[[noreturn]] void writeInterleaved(std::string_view large, std::string_view line, int lines) {
    // Being static, it is destroyed by std::exit; an automatic object would not be, as this
    // function never returns.
    static WritesWhenDestroyed writer;
    // Goes straight to the descriptor, past the console's buffer, so each marker lands after
    // exactly what the console has already written out.
    auto raw = [](std::string_view text) {
        if (::write(STDOUT_FILENO, text.data(), text.size()) < 0)
            ::_exit(3);
    };
    aout << "a1 ";
    raw("[1]");
    // Switching streams pushes out the pending "a1 ", which therefore precedes [2]. "e1 " itself
    // stays buffered until the line end below, and so follows [2].
    aerr << "e1 ";
    raw("[2]");
    aerr << "e2" << endl;
    raw("[3]");
    aout << "a2";
    // Without this, "a2" would still be buffered when [4] is written.
    flushConsole();
    raw("[4]");
    aout << large;
    for (int i = 0; i < lines; ++i)
        aout << line;
    // Another switch: the lines still pending must come out before "e3", and "e3" before "tail".
    aerr << "e3";
    aout << "tail";
    exitWithoutFlushing();
}

std::string readAll(int fd) {
    std::string text;
    char chunk[4096];
    ssize_t got;
    // Read returns 0 only once every write end of the pipe is closed, so the caller must close its
    // own first.
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(got));
    return text;
}

TEST(ConsoleTest, KeepsOrderAcrossStreamsAndLosesNothingAtExit) {
    const std::string large(200 * 1024, 'L');
    const std::string line = std::string(99, 'x') + "\n";
    constexpr int kLines = 1500;  // more than the buffer holds, in small writes

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    flushConsole();  // nothing of ours may be pending in the child's copy of the buffer
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        // Both streams share one pipe, so the order of bytes in it is the order of the writes.
        if (::dup2(fds[1], STDOUT_FILENO) < 0 || ::dup2(fds[1], STDERR_FILENO) < 0)
            ::_exit(2);
        ::close(fds[1]);
        writeInterleaved(large, line, kLines);
    }
    ::close(fds[1]);
    // Read before waiting: the child writes over 350,000 bytes, and would block on a full pipe
    // while the parent waited for it.
    const std::string output = readAll(fds[0]);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Status 2 means the descriptors could not be set up, 3 that a direct write failed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::string expected = "[1]a1 [2]e1 e2\n[3]a2[4]" + large;
    for (int i = 0; i < kLines; ++i)
        expected += line;
    expected += "e3tail[destroyed]";
    EXPECT_EQ(output.size(), expected.size());
    // Compared as a bool so that a failure reports an offset instead of printing both long
    // strings.
    EXPECT_TRUE(output == expected)
        << "first difference at byte "
        << std::mismatch(output.begin(), output.end(), expected.begin(), expected.end()).first -
               output.begin();
}

}  // namespace
}  // namespace velorin
