// The daemon's log: one line on stderr per event worth an operator's attention.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "transport/socket.h"
#include "velorin/string16.h"

namespace velorin::servicemanager {

// Writes all of `text` to `fd`, through partial writes and interruptions; on any other error the
// rest is dropped, as there is no one to tell.
void writeAll(int fd, std::string_view text);

// Writes "velorin-servicemanager: LINE\n" to stderr with one write, so that lines of concurrent
// writers do not interleave, and never waits for it (log_output.h): a line that stderr cannot take
// at once is dropped, and the next line that goes out is preceded by a count of those left out.
void logLine(std::string_view line);

// A line about what user `uid` made the daemon do (a refusal, a disconnection): written as
// logLine does while the user is within its rate (kLogLinesPerUserPerSecond), else left out and
// counted.
void logLineAbout(uid_t uid, std::string_view line);

// A name between double quotes, safe to print: printable ASCII stays, '"' and '\' are escaped,
// other units below 0x80 become \xNN and the rest \uNNNN, so that no peer can forge a line or
// reach the terminal.
std::string quoteName(std::u16string_view name);

// "uid U pid P": who a peer is.
std::string describePeer(const transport::PeerCredentials& peer);

}  // namespace velorin::servicemanager
