/*
 * Decides which of the daemon's events become stderr lines and writes them. A line passes the
 * level threshold first, then, if it concerns one user, that user's rate, and is then formatted
 * and handed to a LogOutput. logLine, logDetail and logLineAbout all end in logAt, which reports
 * earlier losses before its own line. Settings, rates and output live in function-local statics,
 * one set per process, so configureLog has to run before the first line.
 */
#include "log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "hex_digits.h"
#include "log_output.h"

namespace velorin::servicemanager {

namespace {

constexpr std::string_view kPrefix = "velorin-servicemanager: ";

struct LogSettings {
    LogLevel threshold = kDefaultLogLevel;
    bool journal = false;
};

LogSettings& settings() {
    static LogSettings current;
    return current;
}

// Read in both directions, by levelName and parseLogLevel, so the word printed in a line is the
// word the option accepts.
constexpr struct {
    std::string_view name;
    LogLevel level;
} kLevels[] = {
    {"error", LogLevel::kError},
    {"warning", LogLevel::kWarning},
    {"notice", LogLevel::kNotice},
    {"info", LogLevel::kInfo},
};

std::string_view levelName(LogLevel level) {
    for (const auto& known : kLevels) {
        if (known.level == level) {
            return known.name;
        }
    }
    return "info";
}

bool kept(LogLevel level) {
    // A lower number is more severe: with the threshold at kNotice (5), kWarning (4) is kept and
    // kInfo (6) is not.
    return static_cast<int>(level) <= static_cast<int>(settings().threshold);
}

UserLogRate& userRate() {
    static UserLogRate rate;
    return rate;
}

// Reads the decimal number at the start of `text` and moves past it; false when there is none.
bool takeNumber(std::string_view* text, unsigned long long* value) {
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), *value);
    if (error != std::errc()) {
        return false;
    }
    text->remove_prefix(static_cast<size_t>(end - text->data()));
    return true;
}

}  // namespace

std::optional<LogLevel> parseLogLevel(std::string_view name) {
    for (const auto& known : kLevels) {
        if (known.name == name) {
            return known.level;
        }
    }
    return std::nullopt;
}

void configureLog(LogLevel threshold, bool journal) {
    settings() = LogSettings{threshold, journal};
}

// The variable is inherited even when stderr has since been redirected, so its numbers are
// compared with what fstat reports. For "8:1234", takeNumber reads 8 and leaves ":1234"; past the
// colon it reads 1234 and must leave nothing.
bool stderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat info {};
    if (stream == nullptr || ::fstat(STDERR_FILENO, &info) != 0) {
        return false;
    }
    std::string_view text = stream;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (!takeNumber(&text, &device) || !text.starts_with(':')) {
        return false;
    }
    text.remove_prefix(1);
    return takeNumber(&text, &inode) && text.empty() && device == info.st_dev &&
           inode == info.st_ino;
}

std::string formatLogLine(LogLevel level, std::string_view line, bool journal) {
    std::string text;
    const std::string_view word = levelName(level);
    text.reserve(kPrefix.size() + word.size() + 2 + line.size() + 1);
    if (journal) {
        text.append("<").append(std::to_string(static_cast<int>(level))).append(">");
    } else {
        text.append(kPrefix).append(word).append(": ");
    }
    text.append(line).push_back('\n');
    return text;
}

void logAt(LogLevel level, std::string_view line) {
    if (!kept(level)) {
        return;
    }
    const bool journal = settings().journal;
    // Built at the first line that is kept, and its constructor looks at the kind of descriptor
    // once, so stderr must not change kind after that.
    static LogOutput output(STDERR_FILENO);
    // Counted since the last notice that was written.
    static uint64_t dropped = 0;
    static uint64_t suppressed = 0;
    // Taking a count resets it at its source, so the totals stay here until a notice is accepted;
    // a notice that fails loses none of them.
    dropped += output.takeDropped();
    suppressed += userRate().takeSuppressed();
    if (dropped != 0 || suppressed != 0) {
        const std::string notice = formatLogLine(
            LogLevel::kWarning,
            "left out " + std::to_string(dropped) + " lines the log could not take now and " +
                std::to_string(suppressed) + " lines about users past their rate",
            journal);
        if (output.write(notice)) {
            dropped = 0;
            suppressed = 0;
        }
    }
    // Nowhere to log to is no reason to stop, nor to wait.
    output.write(formatLogLine(level, line, journal));
}

void logLine(std::string_view line) {
    logAt(LogLevel::kWarning, line);
}

void logDetail(std::string_view line) {
    logAt(LogLevel::kInfo, line);
}

// A suppressed line does not reach logAt, so its count shows up in the notice before a later line
// that does.
void logLineAbout(uid_t uid, std::string_view line, LogLevel level) {
    // A line that would not be written takes nothing of the user's rate.
    if (kept(level) && userRate().admit(uid, UserLogRate::Clock::now())) {
        logAt(level, line);
    }
}

std::string quoteName(std::u16string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out.push_back('"');
    for (const char16_t unit : name) {
        if (unit == u'"' || unit == u'\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(unit));
        } else if (unit >= 0x20 && unit < 0x7F) {
            out.push_back(static_cast<char>(unit));
        } else if (unit < 0x80) {
            out.append("\\x");
            appendHex(&out, unit, 2);
        } else {
            out.append("\\u");
            appendHex(&out, unit, 4);
        }
    }
    out.push_back('"');
    return out;
}

std::string describePeer(const transport::PeerCredentials& peer) {
    return "uid " + std::to_string(peer.uid) + " pid " + std::to_string(peer.pid);
}

}  // namespace velorin::servicemanager
