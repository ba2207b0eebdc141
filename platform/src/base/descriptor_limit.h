// The process's descriptor limit.
#pragma once

namespace velorin::base {

// Raises the soft RLIMIT_NOFILE to the hard one: a process that serves others holds a descriptor
// for each of their connections, and the low soft default is only there for programs that select().
void raiseDescriptorLimit();

}  // namespace velorin::base
