#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "log_output.h"

namespace velorin::servicemanager {

namespace {

constexpr std::string_view kPrefix = "velorin-servicemanager: ";

UserLogRate& userRate() {
    static UserLogRate rate;
    return rate;
}

std::string formatLine(std::string_view line) {
    std::string text;
    text.reserve(kPrefix.size() + line.size() + 1);
    text.append(kPrefix).append(line).push_back('\n');
    return text;
}

void appendHex(std::string* out, unsigned value, int digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        out->push_back(kDigits[(value >> shift) & 0xF]);
    }
}

}  // namespace

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
}

void logLine(std::string_view line) {
    static LogOutput output(STDERR_FILENO);
    // Counted since the last notice that was written.
    static uint64_t dropped = 0;
    static uint64_t suppressed = 0;
    dropped += output.takeDropped();
    suppressed += userRate().takeSuppressed();
    if (dropped != 0 || suppressed != 0) {
        const std::string notice = formatLine(
            "left out " + std::to_string(dropped) + " lines the log could not take now and " +
            std::to_string(suppressed) + " lines about users past their rate");
        if (output.write(notice)) {
            dropped = 0;
            suppressed = 0;
        }
    }
    // Nowhere to log to is no reason to stop, nor to wait.
    output.write(formatLine(line));
}

void logLineAbout(uid_t uid, std::string_view line) {
    if (userRate().admit(uid, UserLogRate::Clock::now())) {
        logLine(line);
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
