// Who sent a request, and the request's frame header, which a reply given later answers.
#pragma once

#include "registry.h"
#include "transport/frame.h"
#include "transport/socket.h"

namespace velorin::servicemanager {

// As the kernel told the daemon when the client connected.
struct Caller {
    ConnectionId connection = 0;
    transport::PeerCredentials peer;
    transport::FrameHeader request{};
};

}  // namespace velorin::servicemanager
