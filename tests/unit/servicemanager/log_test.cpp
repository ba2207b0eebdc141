/*
 * Checks the two text forms of a log level: the name read from a setting, which must match
 * exactly, and the prefix put on a written line.
 */
#include "log.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velorin::servicemanager {
namespace {

TEST(LogLevelTest, NamesAreReadWholeAndCaseSensitively) {
    // There is no trimming, case folding or abbreviation, and a priority number such as "6" is not
    // a name, although the journal form writes it.
    const struct {
        const char* name;
        std::optional<LogLevel> level;
    } cases[] = {
        {"error", LogLevel::kError},
        {"warning", LogLevel::kWarning},
        {"notice", LogLevel::kNotice},
        {"info", LogLevel::kInfo},
        {"", std::nullopt},
        {"Info", std::nullopt},
        {"debug", std::nullopt},
        {"warn", std::nullopt},
        {"info ", std::nullopt},
        {"6", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseLogLevel(c.name), c.level) << '"' << c.name << '"';
    }
}

TEST(LogLevelTest, ALineNamesTheProgramAndItsLevelOrItsPriorityForTheJournal) {
    // The journal form carries the syslog priority in angle brackets, 3 for an error up to 6 for
    // info, in place of the program and level names. Both forms end in one line feed.
    const struct {
        LogLevel level;
        bool journal;
        const char* written;
    } cases[] = {
        {LogLevel::kError, false, "velorin-servicemanager: error: it happened\n"},
        {LogLevel::kWarning, false, "velorin-servicemanager: warning: it happened\n"},
        {LogLevel::kNotice, false, "velorin-servicemanager: notice: it happened\n"},
        {LogLevel::kInfo, false, "velorin-servicemanager: info: it happened\n"},
        {LogLevel::kError, true, "<3>it happened\n"},
        {LogLevel::kWarning, true, "<4>it happened\n"},
        {LogLevel::kNotice, true, "<5>it happened\n"},
        {LogLevel::kInfo, true, "<6>it happened\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatLogLine(c.level, "it happened", c.journal), c.written);
    }
}

}  // namespace
}  // namespace velorin::servicemanager
