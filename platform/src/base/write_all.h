// writeAll: every byte of a buffer to a descriptor.
#pragma once

#include <string_view>

#include "velorin/status.h"

namespace velorin {

// Writes all of `bytes` to `fd`, through partial writes and interruptions. Any other failure
// drops the rest and gives its status (statusFromErrno). errno is left as it was, so that a
// caller may write a message between a failed call and its report of errno.
status_t writeAll(int fd, std::string_view bytes);

}  // namespace velorin
