// The process's descriptor limit.
#pragma once

#include <cstddef>

namespace velorin::base {

// The soft RLIMIT_NOFILE: the most descriptors the process may have open (SIZE_MAX for none).
size_t descriptorLimit();

// Raises the soft RLIMIT_NOFILE to the hard one: a process that serves others holds a descriptor
// for each of their connections, and the low soft default is only there for programs that select().
void raiseDescriptorLimit();

}  // namespace velorin::base
