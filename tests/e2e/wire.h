// Reaching processes over the wire, and reading their footprints once they have settled.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "peer_wait.h"
#include "process.h"
#include "protocol/service_manager_protocol.h"
#include "wire_client.h"

namespace velorin::e2e {

// The e2e tests' peer that speaks the protocol frame by frame.
using WireConnection = wire::WireClient;
using wire::serviceManagerRequest;
using wire::transactionBytes;

// Resident memory a process may keep after work whose allocations it has all freed: the allocator
// keeps freed pages for reuse. Tests compare footprints after a first round of the same work, so
// this covers page granularity and the allocator's bookkeeping, not a working set.
inline constexpr size_t kResidentToleranceKiB = 1024;

// Under AddressSanitizer freed memory waits in a quarantine instead of being reused, so resident
// memory tells nothing about leaks; LeakSanitizer looks for them at each process's exit instead.
// Under ThreadSanitizer every address a process touches brings shadow memory of its own, which
// stays.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentMemoryComparable = false;
#else
inline constexpr bool kResidentMemoryComparable = true;
#endif

// The sanitizers' runtime checks that memory is readable through a pipe of its own: in a process
// whose descriptor table is full it takes every object for an invalid one and stops the process.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kRunsOutOfDescriptorsCleanly = false;
#else
inline constexpr bool kRunsOutOfDescriptorsCleanly = true;
#endif

// The descriptors of process `pid` once it has handled whatever its peers did before this call:
// `probe` is a connection to it. Returns as soon as the count is `expected`, else the last count.
size_t settledDescriptors(pid_t pid, size_t expected, WireConnection& probe);

// The footprint of process `pid` once it has handled what came before this call (one round trip
// on `probe`, a connection to it): a baseline that later settled counts can be held against.
Footprint settledFootprint(pid_t pid, WireConnection& probe);

// Success when `fd`'s peer closes its end (after whatever it sent first) within the wait limit.
inline ::testing::AssertionResult endOfStream(int fd) {
    return wire::streamEnds(fd, wire::BeforeEnd::kAnything);
}

}  // namespace velorin::e2e
