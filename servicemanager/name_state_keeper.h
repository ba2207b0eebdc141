// Writing the names' state on a thread of its own, so that the daemon's loop never waits on a
// disk: a write to a slow or stalled file system holds up this thread alone.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "name_reservations.h"
#include "velorin/status.h"

namespace velorin::servicemanager {

// The loop hands over what the state file is to hold and goes on; the thread writes it. A state
// handed over while another is being written waits, and a newer one takes its place: a burst of
// changes costs one write after the one under way, and the names are held at most twice over.
class NameStateKeeper {
  public:
    // Writes `names` to the file at `path` whole, or not at all: its status.
    using WriteFunction =
        std::function<status_t(const std::string& path, const std::vector<HeldName>& names)>;
    // Told the status of each write, on the keeper's thread.
    using Report = std::function<void(status_t)>;

    NameStateKeeper(std::string path, Report report, WriteFunction write = writeNameState);
    ~NameStateKeeper();  // finish() with nothing more, when it was not called
    NameStateKeeper(const NameStateKeeper&) = delete;
    NameStateKeeper& operator=(const NameStateKeeper&) = delete;

    const std::string& path() const { return path_; }

    // Hands `names` to the thread; returns at once.
    void write(std::vector<HeldName> names);
    // Writes `names` after the write under way, in place of any that waits, and ends the thread
    // once it is written: the status of that last write. Later writes are dropped.
    status_t finish(std::vector<HeldName> names);

  private:
    void run();
    status_t end(std::optional<std::vector<HeldName>> last);

    const std::string path_;
    const Report report_;
    const WriteFunction write_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::vector<HeldName>> waiting_;  // under mutex_
    bool ending_ = false;                           // under mutex_
    status_t lastStatus_ = kOk;                     // under mutex_
    std::thread thread_;                            // last: it starts once the rest is ready
};

}  // namespace velorin::servicemanager
