// The `service` tool running while the test acts: the test plays a peer it waits on, and looks at
// what the tool has written at each step, write by write.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "process.h"
#include "system.h"
#include "velorin/unique_fd.h"

namespace velorin::e2e {

class ToolRun {
  public:
    ToolRun(System& system, const std::vector<std::string>& arguments);

    // What the tool has written to standard output so far.
    const std::string& outSoFar();
    // Waits, at most `guard`, until the tool has written at least as many bytes as `expected`
    // holds (or has ended), and returns what it has written: a tool that must write `expected`
    // before it waits on the test shows it within a few milliseconds.
    const std::string& awaitOut(const std::string& expected,
                                std::chrono::milliseconds guard = std::chrono::seconds(5));
    // The writes that brought standard output so far, one string each: its descriptor is a
    // packet socket, which keeps each write's bytes apart.
    const std::vector<std::string>& writes() const { return writes_; }
    // Waits for the tool's end, at most `guard`; one that does not end is killed and reported
    // with exit code -1 and a line on its standard error.
    RunResult finish(std::chrono::seconds guard);

  private:
    // Takes the writes that have come, waiting for the first until `deadline` (now: none).
    // False at the end of the stream or once the deadline has passed.
    bool readBefore(std::chrono::steady_clock::time_point deadline);

    std::string errPath_;
    UniqueFd out_;
    std::string written_;
    std::vector<std::string> writes_;
    ChildProcess child_;
};

}  // namespace velorin::e2e
