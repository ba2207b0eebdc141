// What a fresh connection costs beyond the messages it carries, on one thread and with nothing to
// wait for: the parts that every lookup adds at its three ends (the daemon makes a socket pair and
// hands out its ends, the service watches its end and forgets it, the two ends close).
#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <span>

#include "transport/event_loop.h"
#include "transport/frame.h"
#include "transport/frame_io.h"
#include "transport/socket.h"
#include "velorin/unique_fd.h"

namespace velorin::bench {
namespace {

// A socket pair made and both of its ends closed.
void BM_ConnectionMakeAndClose(benchmark::State& state) {
    for (auto _ : state) {
        UniqueFd first;
        UniqueFd second;
        if (transport::makeSocketPair(&first, &second) != kOk) {
            state.SkipWithError("socketpair failed");
            return;
        }
    }
}

// One frame with an offer's payload size sent and read back over a socket pair, carrying one
// descriptor (argument 1), which the reader then closes, or none (argument 0).
void BM_FrameWithDescriptor(benchmark::State& state) {
    const bool withDescriptor = state.range(0) != 0;
    UniqueFd writer;
    UniqueFd reader;
    UniqueFd passed;
    UniqueFd passedPeer;
    if (transport::makeSocketPair(&writer, &reader) != kOk ||
        transport::makeSocketPair(&passed, &passedPeer) != kOk) {
        state.SkipWithError("socketpair failed");
        return;
    }
    const std::array<uint8_t, transport::kConnectionOfferBytes> payload{};
    const std::array<int, 1> descriptor{passed.get()};
    const std::span<const int> descriptors =
        withDescriptor ? std::span<const int>(descriptor) : std::span<const int>();
    transport::FrameHeader header;
    header.kind = static_cast<uint16_t>(transport::FrameKind::kTransaction);
    transport::FrameReader frames;
    for (auto _ : state) {
        transport::Frame frame;
        if (transport::sendFrame(writer.get(), header, payload, descriptors) != kOk ||
            frames.receiveFrame(reader.get(), &frame) != kOk) {
            state.SkipWithError("the frame did not travel");
            return;
        }
        benchmark::DoNotOptimize(frame.descriptors.data());
    }
}

// A connection's end watched by an event loop and forgotten again, as a service does with each
// connection it is offered.
void BM_WatchAndForget(benchmark::State& state) {
    transport::EventLoop loop;
    UniqueFd watched;
    UniqueFd peer;
    if (loop.valid() != kOk || transport::makeSocketPair(&watched, &peer) != kOk) {
        state.SkipWithError("no event loop or socketpair");
        return;
    }
    for (auto _ : state) {
        if (loop.add(watched.get(), EPOLLIN | EPOLLRDHUP, [](uint32_t) {}) != kOk) {
            state.SkipWithError("the loop refused the socket");
            return;
        }
        loop.remove(watched.get());
    }
}

}  // namespace

BENCHMARK(BM_ConnectionMakeAndClose);
BENCHMARK(BM_FrameWithDescriptor)->Arg(0)->Arg(1);
BENCHMARK(BM_WatchAndForget);

}  // namespace velorin::bench
