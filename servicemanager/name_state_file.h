// The names' state file: a line per held name and its user, which the daemon writes whenever
// the names held change and reads when it starts (name_reservations.h keeps them for a while).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "velorin/status.h"
#include "velorin/unique_fd.h"

namespace velorin::servicemanager {

// Bounds of the state file: a line per registration, each at most the longest name in hex.
inline constexpr size_t kMaxNameStateLineBytes = 16 + 4 * 255;
inline constexpr size_t kMaxNameStateEntries = 65536;  // kMaxRegistrations, see quotas.h

struct HeldName {
    std::u16string name;
    uid_t uid = 0;

    friend bool operator==(const HeldName&, const HeldName&) = default;
};

// The state file beside the daemon's socket, e.g. /run/velorin/servicemanager.socket.names.
std::string nameStatePath(std::string_view socketPath);

// Writes the state file at `path` so that a reader finds the old file or the new one, whole: a
// fresh temporary file beside it (never through a symbolic link), flushed to disk, renamed over
// it. The names go out through a buffer of kWriteBufferBytes, so that writing them costs the
// daemon no memory that grows with their number.
class NameStateWriter {
  public:
    static constexpr size_t kWriteBufferBytes = 64u << 10;

    explicit NameStateWriter(std::string path);
    ~NameStateWriter();  // a file not finished is removed

    void add(std::u16string_view name, uid_t uid);
    // Writes out the rest and puts the file in place; the first failure of the whole write.
    status_t finish();

  private:
    void flush();

    const std::string path_;
    const std::string temporary_;
    UniqueFd file_;
    std::string buffer_;
    status_t status_ = kOk;
};

// The state file at `path` holding `names`, written whole by a NameStateWriter.
status_t writeNameState(const std::string& path, const std::vector<HeldName>& names);

// Reads what NameStateWriter wrote. A file that is missing gives no names; one that is not a
// regular file of the daemon's user, or is malformed, gives kBadValue, no names, and in `why`
// the reason, for the log.
status_t readNameState(const std::string& path, std::vector<HeldName>* names,
                       std::string* why = nullptr);

}  // namespace velorin::servicemanager
