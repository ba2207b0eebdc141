// The daemon's listening socket: the one that socket activation hands over, or one it makes at a
// path of the file system, clearing a stale socket file a daemon that crashed left there.
#pragma once

#include <sys/types.h>

#include <string>

#include "velorin/status.h"
#include "velorin/unique_fd.h"

namespace velorin::servicemanager {

struct ListeningSocket {
    UniqueFd socket;      // listening and non-blocking
    std::string address;  // for the log, and the place of the names' state file
    // The path of the socket file the daemon made (empty for an activated socket), and which
    // file it is.
    std::string createdPath;
    dev_t device = 0;
    ino_t inode = 0;
};

// Takes the activated socket when there is one for this process (LISTEN_PID, LISTEN_FDS=1; the
// variables go either way, so that they cannot mislead anything this process starts), else
// listens at `path`, world-writable: who may use the daemon is decided by uid. kAlreadyExists when
// a live daemon listens there.
status_t openListener(const std::string& path, ListeningSocket* listening);

// Removes the socket file openListener made, unless another daemon has put its own there since.
void removeSocketFile(const ListeningSocket& listening);

}  // namespace velorin::servicemanager
