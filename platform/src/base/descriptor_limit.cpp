/*
 * Reads and raises the soft descriptor limit; nothing is cached, so descriptorLimit() sees a limit
 * that was raised before it.
 */
#include "base/descriptor_limit.h"

#include <sys/resource.h>

#include <cstdint>

namespace velorin::base {

size_t descriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return SIZE_MAX;
    }
    return static_cast<size_t>(limit.rlim_cur);
}

void raiseDescriptorLimit() {
    rlimit limit{};
    // An unprivileged process may raise its soft limit up to the hard one.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace velorin::base
