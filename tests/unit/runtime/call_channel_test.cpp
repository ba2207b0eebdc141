// CallChannel under many threads: each reply reaches the call it answers whatever the order the
// peer answers in, calls past their limits end alone, and the end of the connection ends every
// wait, for the write turn too.
#include "runtime/call_channel.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "parcel/parcel_transport.h"
#include "peer_wait.h"
#include "runtime_test_support.h"
#include "transport/frame_io.h"

namespace velorin::runtime::testing {
namespace {

// Answers every request with its own first int32, in an order of its own: the requests of each
// read are answered last first. Liveness probes are answered as they come.
void shuffledEcho(int fd, std::atomic<bool>* stop) {
    transport::FrameReader reader;
    std::vector<transport::Frame> batch;
    while (!*stop) {
        transport::Frame frame;
        const status_t status =
            reader.receiveFrame(fd, &frame, std::chrono::steady_clock::now() + kPeerWaitLimit);
        if (status != kOk) {
            return;
        }
        batch.push_back(std::move(frame));
        transport::Frame more;
        while (reader.next(&more) == kOk) {
            batch.push_back(std::move(more));
        }
        for (auto request = batch.rbegin(); request != batch.rend(); ++request) {
            if (request->header.kind != static_cast<uint16_t>(transport::FrameKind::kTransaction)) {
                continue;  // a release
            }
            transport::FrameHeader answer;
            answer.kind = static_cast<uint16_t>(transport::FrameKind::kReply);
            answer.call = request->header.call;
            std::vector<uint8_t> payload;
            if (request->header.code != kLivenessProbeCode) {
                Parcel data;
                ASSERT_EQ(ParcelTransport::setData(data, request->payload, {}), kOk);
                ASSERT_EQ(data.enforceInterfaceToken(String16(kTestToken)), kOk);
                const int32_t value = data.readInt32();
                payload.assign(reinterpret_cast<const uint8_t*>(&value),
                               reinterpret_cast<const uint8_t*>(&value) + sizeof value);
            }
            if (transport::sendFrame(fd, answer, payload, {}) != kOk) {
                return;
            }
        }
        batch.clear();
    }
}

TEST(CallChannelTest, ManyThreadsCallingAtOnceEachGetTheirOwnRepliesWhileLimitsExpire) {
    SocketPair pair = makeSocketPair();
    auto channel = std::make_shared<CallChannel>(std::move(pair.first));
    std::atomic<bool> stop{false};
    std::thread peer([fd = pair.second.get(), &stop] { shuffledEcho(fd, &stop); });
    constexpr int kThreads = 8;
    constexpr int kCalls = 300;
    std::atomic<int> answered{0};
    std::atomic<int> timedOut{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int thread = 0; thread < kThreads; ++thread) {
        callers.emplace_back([&, thread] {
            std::minstd_rand random(static_cast<unsigned>(thread));
            for (int i = 0; i < kCalls; ++i) {
                const int32_t value = thread * 100000 + i;
                // Some limits so short that they expire before the reply, at random.
                const auto limit = std::chrono::microseconds(random() % 4 == 0 ? 50 : 2'000'000);
                CallChannel::Started started;
                const transport::Deadline deadline = std::chrono::steady_clock::now() + limit;
                status_t status = channel->start(0, TestObject::kEchoInt, request({value}), 0,
                                                 deadline, nullptr, &started);
                Parcel reply;
                if (status == kOk) {
                    status = channel->await(started.call, deadline, &reply);
                }
                if (status == kOk) {
                    ++answered;
                    if (reply.readInt32() != value) {
                        ++wrong;
                    }
                } else if (status == kTimedOut) {
                    ++timedOut;
                } else {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(wrong, 0) << "a call got another's reply, or failed other than by its limit";
    EXPECT_EQ(answered + timedOut, kThreads * kCalls);
    EXPECT_GT(answered, 0);
    EXPECT_FALSE(channel->dead());
    stop = true;
    pair.second.reset();
    ::shutdown(channel->fd(), SHUT_RDWR);
    peer.join();
}

// A caller waiting for the write turn, with a limit or without, learns of the connection's end at
// once: the turn a writer holds is never waited for past the end.
TEST(CallChannelTest, TheEndOfTheConnectionEndsTheWaitForTheWriteTurn) {
    SocketPair pair = makeSocketPair();
    auto channel = std::make_shared<CallChannel>(std::move(pair.first));
    // A call larger than the socket takes holds the write turn while the peer reads nothing.
    Parcel large;
    large.writeInterfaceToken(String16(kTestToken));
    large.writeByteArray(std::vector<uint8_t>(4u << 20, 0x42));
    std::thread writer([&] {
        CallChannel::Started started;
        EXPECT_NE(
            channel->start(0, TestObject::kEchoInt, large, 0, std::nullopt, nullptr, &started),
            kOk);
    });
    // Once the writer is stuck, the others wait for the turn.
    int queued = 0;
    const auto until = std::chrono::steady_clock::now() + kPeerWaitLimit;
    while ((::ioctl(channel->fd(), TIOCOUTQ, &queued) != 0 || queued == 0) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    ASSERT_GT(queued, 0) << "the large call never began";
    std::vector<std::thread> waiters;
    std::atomic<int> dead{0};
    for (const bool limited : {false, true}) {
        waiters.emplace_back([&, limited] {
            CallChannel::Started started;
            const transport::Deadline deadline =
                limited ? transport::Deadline(std::chrono::steady_clock::now() + kPeerWaitLimit)
                        : std::nullopt;
            if (channel->start(0, TestObject::kEchoInt, request({1}), 0, deadline, nullptr,
                               &started) == kDeadObject) {
                ++dead;
            }
        });
    }
    pair.second.reset();  // the peer goes
    writer.join();
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(dead, 2);
    EXPECT_TRUE(channel->dead());
}

}  // namespace
}  // namespace velorin::runtime::testing
