#include "config_words.h"

#include <algorithm>
#include <charconv>

#include "hex_digits.h"

namespace velorin::servicemanager {

std::optional<uint32_t> parseNumber(std::string_view text) {
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::string quoted(std::string_view word) {
    std::string out = "\"";
    for (const char c : word) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') {
            out.append("\\x");
            appendHex(&out, byte, 2);
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

std::vector<std::string_view> splitWords(std::string_view line) {
    if (const size_t comment = line.find('#'); comment != std::string_view::npos) {
        line = line.substr(0, comment);
    }
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < line.size()) {
        const size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) {
            break;
        }
        const size_t end = std::min(line.find_first_of(" \t", start), line.size());
        words.push_back(line.substr(start, end - start));
        at = end;
    }
    return words;
}

std::optional<LineError> forEachLine(std::string_view text, size_t maxLineBytes,
                                     const TakeLine& take) {
    size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.size() > maxLineBytes) {
            return LineError{lineNumber, "longer than " + std::to_string(maxLineBytes) + " bytes"};
        }
        if (line.find('\0') != std::string_view::npos) {
            return LineError{lineNumber, "a NUL byte"};
        }
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        const std::vector<std::string_view> words = splitWords(line);
        if (words.empty()) {
            continue;
        }
        if (std::optional<std::string> reason = take(lineNumber, words)) {
            return LineError{lineNumber, std::move(*reason)};
        }
    }
    return std::nullopt;
}

}  // namespace velorin::servicemanager
