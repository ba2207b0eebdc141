// What the daemon and the serving process hold, before and after the load: descriptors and
// resident memory, read from /proc, once each process has caught up with its peers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "transport/frame_io.h"
#include "velorin/parcel.h"
#include "velorin/string16.h"
#include "velorin/unique_fd.h"

namespace velorin::load {

struct Footprint {
    size_t descriptors = 0;
    size_t residentKiB = 0;  // VmRSS
};

Footprint footprintOf(pid_t pid);

// A connection to a process of the runtime (the daemon or a service), for round trips of the
// token query, which every such process answers.
class Probe {
  public:
    Probe() = default;
    // Calls go to object `handle` of the peer.
    explicit Probe(UniqueFd connection, uint64_t handle = 0)
        : socket_(std::move(connection)), handle_(handle) {}

    bool valid() const { return socket_.valid(); }
    // A transaction and its reply, true when the reply's status is kOk.
    bool transact(uint32_t code, const Parcel& data, transport::Frame* reply);
    bool roundTrip();
    // The connection's peer as the kernel saw it connect.
    pid_t peerPid() const;

  private:
    UniqueFd socket_;
    transport::FrameReader reader_;
    uint64_t handle_ = 0;
    uint64_t lastCall_ = 0;
};

// Connects `daemon` to the service manager at `socketPath`, and `service` to the service that
// holds `name` there (through a lookup); each proven by a round trip.
bool connectProbes(const std::string& socketPath, const String16& name, Probe* daemon,
                   Probe* service);

// The footprint of `pid` once it has handled whatever its peers did before this call: returns as
// soon as it holds `expectedDescriptors`, else after a bounded number of round trips on `probe`.
Footprint settledFootprint(pid_t pid, size_t expectedDescriptors, Probe& probe);

}  // namespace velorin::load
