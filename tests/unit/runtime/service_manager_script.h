// A service manager that answers each request with the next step of a script, on a socket of its
// own: the proxy under test meets replies that no real service manager gives.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "transport/frame.h"
#include "velorin/parcel.h"
#include "velorin/status.h"
#include "velorin/unique_fd.h"

namespace velorin::runtime::testing {

// The bytes of one frame of `kind` that carries `payload` (no descriptors).
std::vector<uint8_t> frameBytes(const Parcel& payload, status_t status = kOk,
                                transport::FrameKind kind = transport::FrameKind::kReply);

class ServiceManagerScript {
  public:
    // What one request gets: `bytes` as they are (a frame, part of one, several), then the end of
    // the connection when `thenEnd`.
    struct Step {
        std::vector<uint8_t> bytes;
        bool thenEnd = false;
    };
    struct Request {
        uint32_t code = 0;
        std::vector<uint8_t> data;
    };

    // Listens at once, and serves each connection that comes, one after the other, until the
    // script has run out: then it hangs up and stops listening, as a service manager that ended.
    // Each wait of its own is bounded (kPeerWaitLimit).
    explicit ServiceManagerScript(std::vector<Step> script);
    ~ServiceManagerScript();
    ServiceManagerScript(const ServiceManagerScript&) = delete;
    ServiceManagerScript& operator=(const ServiceManagerScript&) = delete;

    const std::string& socketPath() const { return socketPath_; }

    // Stops serving, and gives the requests that came, in order.
    std::vector<Request> finish();

  private:
    void serve();
    // True when `fd` is readable; false when finish() was called or nothing came in time.
    bool awaitInput(int fd);

    std::string directory_;
    std::string socketPath_;
    std::vector<Step> script_;
    UniqueFd listener_;
    UniqueFd stopRead_;
    UniqueFd stopWrite_;
    std::vector<Request> requests_;  // the serving thread's until finish() joins it
    std::thread thread_;
};

}  // namespace velorin::runtime::testing
