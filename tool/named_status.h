// How the tool's diagnostics name a failed status.
#pragma once

#include <velorin/ipc.h>
#include <velorin/text.h>

namespace service_tool {

// Written as the status's name for people and its value: "dead object (-3)".
struct NamedStatus {
    velorin::status_t status;
};

velorin::TextOutput& operator<<(velorin::TextOutput& out, NamedStatus named);

}  // namespace service_tool
