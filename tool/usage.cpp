/*
 * Writes the constant usage text to the stream the caller passes.
 */
#include "usage.h"

namespace service_tool {

void writeUsage(velorin::TextOutput& out) {
    out.writeText(kUsageText.data(), kUsageText.size());
}

}  // namespace service_tool
