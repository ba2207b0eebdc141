// What the fuzz targets share: VELORIN_ASSERT, which stops the run where an invariant breaks in
// every build, a count of the process's open descriptors to find leaks, and the check that a
// peer answers requests in their order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "base/invariant.h"
#include "transport/frame_io.h"

namespace velorin::fuzz {

// Descriptors open in this process now.
size_t countOpenDescriptors();

// Takes the frames that `reader` holds: each must be a reply, to the next code of `expected`,
// which it takes off, one for each request that asks for an answer, in their order, or a release
// of objects that the requests passed. `inspect`
// checks a reply further and says whether it answers a request: a peer may send one that answers
// none (the daemon's word on why it hangs up).
void takeRepliesInOrder(transport::FrameReader& reader, std::deque<uint32_t>& expected,
                        const std::function<bool(const transport::Frame&)>& inspect = {});

}  // namespace velorin::fuzz
