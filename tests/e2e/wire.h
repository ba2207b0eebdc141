// A peer that speaks the protocol frame by frame, without the runtime: to see the exact status of
// a refusal, to hold connections open, and to send what the runtime never would.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "process.h"
#include "transport/frame.h"
#include "transport/frame_io.h"
#include "velorin/binder.h"
#include "velorin/parcel.h"
#include "velorin/status.h"
#include "velorin/unique_fd.h"

namespace velorin::e2e {

// A request to the service manager as it starts: the service manager's token.
Parcel serviceManagerRequest();

// The bytes of a transaction frame carrying `data` (its descriptors travel apart).
std::vector<uint8_t> transactionBytes(uint32_t code, const Parcel& data, uint32_t flags = 0);

class WireConnection {
  public:
    WireConnection() = default;
    explicit WireConnection(UniqueFd socket) : socket_(std::move(socket)) {}
    // Connects to the socket at `path`; invalid() when that fails.
    static WireConnection to(const std::string& path);

    bool valid() const { return socket_.valid(); }
    int fd() const { return socket_.get(); }
    void close() { socket_.reset(); }

    // Sends raw bytes, with `descriptors` beside the first one. kOk when all were sent.
    status_t sendBytes(std::span<const uint8_t> bytes, std::span<const int> descriptors = {});
    status_t send(uint32_t code, const Parcel& data, uint32_t flags = 0);
    // The next frame from the peer; kDeadObject at its end.
    status_t receive(transport::Frame* frame);
    // The reply's status with its data in `reply`, or the transport's status.
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply);

    // Requests to the service manager.
    status_t tokenQuery();
    // kOk with the new connection, or kOk with none when the name is not registered.
    status_t find(const std::string& name, UniqueFd* connection);
    // The same, as a remote object of the runtime (null when the name is not registered).
    status_t find(const std::string& name, sp<IBinder>* object);
    // Registers `name` over a fresh channel, whose service end lands in `serviceEnd`.
    status_t registerName(const std::string& name, UniqueFd* serviceEnd);

    // True when the peer has closed the connection: a read (after any frames still on their way)
    // ends the stream.
    bool peerClosed();

  private:
    UniqueFd socket_;
    transport::FrameReader reader_;
};

// Resident memory a process may keep after work whose allocations it has all freed: the allocator
// keeps freed pages for reuse. Tests compare footprints after a first round of the same work, so
// this covers page granularity and the allocator's bookkeeping, not a working set.
inline constexpr size_t kResidentToleranceKiB = 1024;

// Under AddressSanitizer freed memory waits in a quarantine instead of being reused, so resident
// memory tells nothing about leaks; LeakSanitizer looks for them at each process's exit instead.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentMemoryComparable = false;
#else
inline constexpr bool kResidentMemoryComparable = true;
#endif

// The descriptors of process `pid` once it has handled whatever its peers did before this call:
// `probe` is a connection to it. Returns as soon as the count is `expected`, else the last count.
size_t settledDescriptors(pid_t pid, size_t expected, WireConnection& probe);

// The footprint of process `pid` once it has handled what came before this call (one round trip
// on `probe`, a connection to it): a baseline that later settled counts can be held against.
Footprint settledFootprint(pid_t pid, WireConnection& probe);

// True when `fd`'s peer has closed its end (after whatever it sent first). Blocks until then.
bool endOfStream(int fd);

}  // namespace velorin::e2e
