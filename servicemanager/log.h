// The daemon's log: one line on stderr per event, each with a level; by default only the events
// worth an operator's attention.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "transport/socket.h"
#include "velorin/string16.h"

namespace velorin::servicemanager {

// A line's level, as a syslog priority, which is also the journal's prefix for it.
enum class LogLevel : int {
    kError = 3,    // the daemon cannot start or go on
    kWarning = 4,  // needs attention: refusals, disconnections, lack of resources
    kNotice = 5,   // a change an operator made: a policy taken
    kInfo = 6,     // normal work: start, stop, registrations that end with their service
};

// What needs an operator's attention, and what an operator changed.
inline constexpr LogLevel kDefaultLogLevel = LogLevel::kNotice;

// "error", "warning", "notice" or "info"; anything else is no level.
std::optional<LogLevel> parseLogLevel(std::string_view name);

// Where the lines go: the lines below `threshold` are dropped, and with `journal` each line is
// "<PRIORITY>LINE", which the journal files at that priority, and the journal names the program
// itself. Set in main before the first line; the log is the process's stderr, one per process, so
// this is the process's setting too.
void configureLog(LogLevel threshold, bool journal);

// True when JOURNAL_STREAM names (as "DEVICE:INODE") the stream that is our stderr, which is how
// systemd says that stderr goes to the journal.
bool stderrIsJournal();

// One line of the log as written: "velorin-servicemanager: LEVEL: LINE\n" (LEVEL the word that
// --log-level takes), or "<N>LINE\n" for the journal.
std::string formatLogLine(LogLevel level, std::string_view line, bool journal);

// Writes a line at `level` to stderr with one write, so that lines of concurrent writers do not
// interleave, and never waits for it (log_output.h): a line that stderr cannot take at once is
// dropped, and the next line that goes out is preceded by a count of those left out.
void logAt(LogLevel level, std::string_view line);

// A line that needs attention (kWarning).
void logLine(std::string_view line);

// A line of normal work (kInfo).
void logDetail(std::string_view line);

// A line about what user `uid` made the daemon do (a refusal, a disconnection, the end of its
// registration): written as logAt does while the user is within its rate
// (kLogLinesPerUserPerSecond), else left out and counted.
void logLineAbout(uid_t uid, std::string_view line, LogLevel level = LogLevel::kWarning);

// A name between double quotes, safe to print: printable ASCII stays, '"' and '\' are escaped,
// other units below 0x80 become \xNN and the rest \uNNNN, so that no peer can forge a line or
// reach the terminal.
std::string quoteName(std::u16string_view name);

// "uid U pid P": who a peer is.
std::string describePeer(const transport::PeerCredentials& peer);

}  // namespace velorin::servicemanager
