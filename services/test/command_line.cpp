/*
 * Walks the arguments once from left to right and fills the options as it goes. Flags are matched
 * first, then options that take a value, then unknown options, and what remains is the name. The
 * walk stops at the first error or at --help, leaving the options seen so far already stored, so
 * the caller should use them only on kRun.
 */
#include "command_line.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "velorin/service.h"

namespace test_service {
namespace {

// A signed 32-bit decimal, nothing before or after it.
bool parseStatus(std::string_view text, velorin::status_t* value) {
    int32_t parsed = 0;
    const char* end = text.data() + text.size();
    const auto [next, error] = std::from_chars(text.data(), end, parsed);
    // from_chars stops at the first character it cannot use, so "12x" is caught by next != end. It
    // sets an error for "+5", as it accepts no plus sign, and for 2147483648, which is out of
    // range. The output is written only on success, so a default survives a bad value.
    if (text.empty() || error != std::errc() || next != end) {
        return false;
    }
    *value = parsed;
    return true;
}

}  // namespace

ParseResult parseCommandLine(int argc, const char* const* argv, Options* options,
                             std::string* error) {
    // A separate flag, because an empty argument counts as a NAME and an empty options->name would
    // not show that one was given.
    bool haveName = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help") {
            // Whichever comes first decides: --help before an unknown option gives help, after it
            // a usage error.
            return ParseResult::kHelp;
        }
        if (argument == "--echo") {
            options->echo = true;
            continue;
        }
        if (argument == "--hang") {
            options->hang = true;
            continue;
        }
        if (argument == "--print-calls") {
            options->printCalls = true;
            continue;
        }
        if (argument == "--token-on-failure") {
            options->tokenOnFailure = true;
            continue;
        }
        const bool takesValue = argument == "--token" || argument == "--token-status" ||
                                argument == "--status" || argument == "--record" ||
                                argument == "--handler-threads";
        if (takesValue) {
            if (i + 1 >= argc) {
                *error = std::string(argument) + " needs a value";
                return ParseResult::kUsageError;
            }
            // The next argument is taken as the value whatever it looks like, so --status -5 works
            // and --token --echo sets the token to "--echo". Advancing i keeps it from being
            // parsed again as an option or a name.
            const std::string_view value = argv[++i];
            if (argument == "--token") {
                options->token = value;
            } else if (argument == "--record") {
                if (value.empty()) {
                    *error = "--record needs a file name";
                    return ParseResult::kUsageError;
                }
                options->recordPath = value;
            } else if (argument == "--handler-threads") {
                velorin::status_t count = 0;
                // count < 1 is tested before the cast to size_t, so only positive counts are
                // converted.
                if (!parseStatus(value, &count) || count < 1 ||
                    static_cast<size_t>(count) > velorin::kMaxHandlerThreads) {
                    *error = "--handler-threads needs a count from 1 to " +
                             std::to_string(velorin::kMaxHandlerThreads) + ", not '" +
                             std::string(value) + "'";
                    return ParseResult::kUsageError;
                }
                options->handlerThreads = static_cast<size_t>(count);
            } else if (!parseStatus(value, argument == "--status" ? &options->status
                                                                  : &options->tokenStatus)) {
                *error = std::string(argument) + " needs a signed 32-bit decimal, not '" +
                         std::string(value) + "'";
                // Only --status and --token-status get this far; the parse in the condition has
                // already stored a good value in the matching field.
                return ParseResult::kUsageError;
            }
            continue;
        }
        // A lone "-" is too short to be an option and is taken as the name.
        if (argument.size() > 1 && argument[0] == '-') {
            *error = "unknown option " + std::string(argument);
            return ParseResult::kUsageError;
        }
        if (haveName) {
            *error = "more than one NAME";
            return ParseResult::kUsageError;
        }
        options->name = argument;
        haveName = true;
    }
    if (!haveName) {
        *error = "no NAME";
        return ParseResult::kUsageError;
    }
    return ParseResult::kRun;
}

}  // namespace test_service
