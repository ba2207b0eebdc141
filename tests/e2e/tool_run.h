// The `service` tool running while the test acts: the test plays a peer it waits on, and looks at
// what the tool has written at each step.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "process.h"
#include "system.h"

namespace velorin::e2e {

class ToolRun {
  public:
    ToolRun(System& system, const std::vector<std::string>& arguments);

    // What the tool has written to standard output so far.
    std::string outSoFar() const { return readFile(outPath_); }
    // Waits for the tool's end, at most `guard`; one that does not end is killed and reported
    // with exit code -1 and a line on its standard error.
    RunResult finish(std::chrono::seconds guard);

  private:
    std::string outPath_;
    std::string errPath_;
    ChildProcess child_;
};

}  // namespace velorin::e2e
