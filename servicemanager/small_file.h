// Reading the daemon's own small files (its policy, its state) without being led elsewhere.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace velorin::servicemanager {

// Reads the file at `path` whole into `text`, with its fstat in `info`. It must be a regular file
// of at most `maxBytes`: a symbolic link as its last component is refused, and a FIFO in its place
// cannot hang the daemon. 0, or the errno of what failed (EINVAL for a file that is not regular,
// EFBIG for one that is too large).
int readSmallFile(const std::string& path, size_t maxBytes, struct stat* info, std::string* text);

// Why readSmallFile failed with `error`, in words for the log.
std::string readFailureReason(int error, size_t maxBytes);

}  // namespace velorin::servicemanager
