// The runtime's log lines, on aerr, and a bound on those that a peer can cause again and again.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>

#include "velorin/text_output.h"

namespace velorin::runtime {

// Starts a line of the runtime's log: the program's name, then the text that follows.
TextOutput& logLine();

// Admits at most kLinesPerWindow lines per kWindow and counts the ones it holds back, so that a
// caller who repeats what makes a line cannot flood the log, yet the next line says how many
// were not written.
class LogRateLimit {
  public:
    static constexpr size_t kLinesPerWindow = 10;
    static constexpr std::chrono::seconds kWindow{10};

    // True when a line may be written now; `*heldBack` is then the number held back before it.
    bool admit(size_t* heldBack);

  private:
    std::mutex mutex_;
    std::chrono::steady_clock::time_point windowStart_{};
    size_t linesInWindow_ = 0;
    size_t heldBack_ = 0;
};

}  // namespace velorin::runtime
