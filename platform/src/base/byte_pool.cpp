#include "base/byte_pool.h"

#include <array>
#include <utility>

namespace velorin::base {
namespace {

// Set once the thread's pool is destroyed at its exit: what lets go of a buffer after that (a
// static object at the process's exit) frees it.
thread_local bool tPoolGone = false;

struct Pool {
    ~Pool() { tPoolGone = true; }
    std::array<std::vector<uint8_t>, kPooledBuffersPerThread> buffers;
    size_t count = 0;
};

thread_local Pool tPool;

}  // namespace

std::vector<uint8_t> takeBytes(size_t bytes) {
    if (tPoolGone) {
        return {};
    }
    Pool& pool = tPool;
    // The smallest that fits, so that a small frame does not take the room a large one needs.
    size_t best = pool.count;
    for (size_t i = 0; i < pool.count; ++i) {
        if (pool.buffers[i].capacity() >= bytes &&
            (best == pool.count || pool.buffers[i].capacity() < pool.buffers[best].capacity())) {
            best = i;
        }
    }
    if (best == pool.count) {
        return {};
    }
    std::vector<uint8_t> taken = std::move(pool.buffers[best]);
    pool.buffers[best] = std::move(pool.buffers[--pool.count]);
    return taken;
}

void giveBytes(std::vector<uint8_t>&& bytes) {
    const size_t room = bytes.capacity();
    if (room < kMinPooledBytes || room > kMaxPooledBytes || tPoolGone) {
        std::vector<uint8_t>().swap(bytes);
        return;
    }
    Pool& pool = tPool;
    if (pool.count < pool.buffers.size()) {
        pool.buffers[pool.count++] = std::move(bytes);
        return;
    }
    // Full: the larger one stays, which serves more of what may come.
    size_t smallest = 0;
    for (size_t i = 1; i < pool.count; ++i) {
        if (pool.buffers[i].capacity() < pool.buffers[smallest].capacity()) {
            smallest = i;
        }
    }
    if (pool.buffers[smallest].capacity() < room) {
        std::swap(pool.buffers[smallest], bytes);
    }
    std::vector<uint8_t>().swap(bytes);
}

}  // namespace velorin::base
