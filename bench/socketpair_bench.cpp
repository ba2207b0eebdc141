// The floor under every round trip: the same bytes over a bare socketpair, with no runtime at
// all (no framing, no parcels, no event loop), between two threads and between two processes.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "echo_sizes.h"
#include "transport/frame.h"
#include "transport/socket.h"
#include "velorin/unique_fd.h"

namespace velorin::bench {
namespace {

// The frame header that a transaction of the same payload carries.
constexpr size_t kFrameHeaderBytes = sizeof(transport::FrameHeader);

// Moves `count` bytes with `transfer` (read or write), part by part; false at the peer's end or on
// an error.
template <typename Transfer, typename Byte>
bool transferAll(Transfer transfer, int fd, Byte* bytes, size_t count) {
    while (count > 0) {
        const ssize_t done = transfer(fd, bytes, count);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return false;
        }
        bytes += done;
        count -= static_cast<size_t>(done);
    }
    return true;
}

bool writeAll(int fd, const uint8_t* bytes, size_t count) {
    return transferAll(::write, fd, bytes, count);
}

bool readAll(int fd, uint8_t* bytes, size_t count) {
    return transferAll(::read, fd, bytes, count);
}

// Answers every message of buffer.size() bytes with the same bytes until the other end closes.
void echoUntilClosed(int fd, std::vector<uint8_t>& buffer) {
    while (readAll(fd, buffer.data(), buffer.size()) &&
           writeAll(fd, buffer.data(), buffer.size())) {
    }
}

void runRoundTrips(benchmark::State& state, int fd, size_t bytes) {
    std::vector<uint8_t> message(bytes, 0x5a);
    std::vector<uint8_t> answer(bytes);
    for (auto _ : state) {
        if (!writeAll(fd, message.data(), bytes) || !readAll(fd, answer.data(), bytes)) {
            state.SkipWithError("the echo end went away");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(2 * bytes));
}

// The socketpair of a bare round trip, and the echo end's buffer of one message.
struct BarePair {
    UniqueFd ours;
    UniqueFd echoEnd;
    std::vector<uint8_t> buffer;
};

// False, with the benchmark skipped, when there is no socketpair.
bool makePair(benchmark::State& state, BarePair* pair) {
    if (transport::makeSocketPair(&pair->ours, &pair->echoEnd) != kOk) {
        state.SkipWithError("socketpair failed");
        return false;
    }
    pair->buffer.resize(static_cast<size_t>(state.range(0)) + kFrameHeaderBytes);
    return true;
}

void BM_BareRoundTripThreads(benchmark::State& state) {
    BarePair pair;
    if (!makePair(state, &pair)) {
        return;
    }
    std::thread echo([&pair] { echoUntilClosed(pair.echoEnd.get(), pair.buffer); });
    runRoundTrips(state, pair.ours.get(), pair.buffer.size());
    pair.ours.reset();
    echo.join();
}

void BM_BareRoundTripProcesses(benchmark::State& state) {
    BarePair pair;
    if (!makePair(state, &pair)) {
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // Only close, read, write and _exit here (no allocation): the parent may have other
        // threads.
        pair.ours.reset();
        echoUntilClosed(pair.echoEnd.get(), pair.buffer);
        ::_exit(0);
    }
    pair.echoEnd.reset();
    if (child < 0) {
        state.SkipWithError("fork failed");
        return;
    }
    runRoundTrips(state, pair.ours.get(), pair.buffer.size());
    pair.ours.reset();
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Payload bytes of the matching transaction; each message is that plus a frame header.
BENCHMARK(BM_BareRoundTripThreads)->Apply(echoPayloadSizes)->UseRealTime();
BENCHMARK(BM_BareRoundTripProcesses)->Apply(echoPayloadSizes)->UseRealTime();

}  // namespace
}  // namespace velorin::bench
