// Starting a declared service's process without waiting for it: the daemon's thread never waits
// on a child; the child's end shows on a pidfd that the loop watches.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "service_declaration.h"
#include "velorin/status.h"
#include "velorin/unique_fd.h"

namespace velorin::servicemanager {

struct LaunchedProcess {
    pid_t pid = 0;
    UniqueFd pidfd;  // readable once the process has ended
    // The read end of a pipe closed on exec: a child that cannot become the service writes why
    // there (the step and its errno) before it exits, so that its failure has words.
    UniqueFd failure;
};

// Runs `declaration`'s command in a new session, as its user, group and the user's groups, with
// only `environment` ("NAME=VALUE" each), stdin and stdout on /dev/null and stderr on the
// daemon's. Nothing of the daemon's comes with it: every other descriptor is closed on exec, the
// signal mask is empty and SIGPIPE back to its default. Each change of identity is checked; a
// child that cannot make one exits without running the command.
status_t launchProcess(const ServiceDeclaration& declaration,
                       const std::vector<std::string>& environment, LaunchedProcess* launched);

// Why a child that has ended could not run its command, read from its failure pipe: empty when it
// ran it (the pipe closed on exec).
std::string launchFailure(const LaunchedProcess& launched);

// Reaps a child whose pidfd is readable; its wait status in `status`. False when it has not ended.
bool reapProcess(const LaunchedProcess& launched, int* status);

// "exited with status N" or "killed by signal N".
std::string describeWaitStatus(int status);

}  // namespace velorin::servicemanager
