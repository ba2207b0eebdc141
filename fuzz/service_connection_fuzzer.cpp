// A service's handling of one connection: the input is a peer's stream to the process's service
// loop, sent frame by frame as its headers declare (see FrameFeeder), then the peer's end. Its
// first byte says whom the loop takes the peer for: a caller of an object (bit 0 clear) or the
// service manager on a registration channel (bit 0 set), which offers connections. Descriptors
// are made by the harness: each frame's `status` field picks the kind of each, 2 bits apiece, so
// that parcels carry object references (live or ended connections) and other descriptors, and
// offers bring connections. The loop must answer every transaction it takes, in order, close the
// connection at the end of the stream, and keep no descriptor of the input once its peers end.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <span>
#include <thread>
#include <vector>

#include "frame_feeder.h"
#include "fuzz_support.h"
#include "parcel/parcel_transport.h"
#include "runtime/service_loop.h"
#include "transport/frame.h"
#include "transport/frame_io.h"
#include "velorin/binder.h"
#include "velorin/service.h"

namespace velorin::fuzz {
namespace {

constexpr size_t kMaxDescriptorsFed = 4;
constexpr unsigned kKindBits = 2;
// Long enough for any input of the corpus on a loaded machine; a loop that stops answering
// shows as a failed check rather than as a hang.
constexpr int kAnswerGuardMs = 10000;

const String16 kToken("velorin.fuzz.IService");

enum class DescriptorKind : uint8_t {
    kLiveConnection,   // a stream socket pair; the harness holds the other end
    kEndedConnection,  // the same, with the other end closed already
    kFile,             // not a socket
    kDatagram,         // a datagram socket pair
};

// Reads what a handler may read: the token, then by code an echo, object references, raw
// connections, or a status of the caller's choosing.
class FuzzObject : public LocalObject {
  public:
    FuzzObject() : LocalObject(kToken) {}

  protected:
    status_t onInvoke(uint32_t code, const Parcel& data, Parcel* reply,
                      const CallContext& /*context*/) override {
        if (const status_t status = data.enforceInterfaceToken(kToken); status != kOk) {
            return status;
        }
        switch (code) {
            case 1: {
                for (int32_t value = 0; data.readInt32(&value) == kOk;) {
                    reply->writeInt32(value);
                }
                return kOk;
            }
            case 2: {
                int32_t count = 0;
                for (sp<IBinder> object; data.readStrongBinder(&object) == kOk; ++count) {
                    held_.push_back(object);
                }
                held_.clear();  // the references go with the call
                return reply->writeInt32(count);
            }
            case 3: {
                int32_t count = 0;
                for (UniqueFd connection; ParcelTransport::readConnection(data, &connection) == kOk;
                     ++count) {
                }
                return reply->writeInt32(count);
            }
            case 4:
                return data.readInt32();
            default:
                return kUnknownTransaction;
        }
    }

  private:
    std::vector<sp<IBinder>> held_;
};

// The process's service loop, on a thread of its own for the whole run.
void startServiceLoop() {
    static const bool started = [] {
        std::thread([] { joinServiceLoop(false); }).detach();
        return true;
    }();
    (void)started;
}

// Waits for `entry`'s events within the guard; false when none came. libFuzzer's timeout alarm
// interrupts the wait now and then, which then goes on for what is left of it.
bool peerReady(pollfd& entry) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerGuardMs);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready >= 0 || errno != EINTR) {
            return ready == 1;
        }
    }
}

// Waits until the loop has handled what was ready before: twice, so that a batch of events that
// held the first task has been handled whole.
void settleServiceLoop() {
    for (int round = 0; round < 2; ++round) {
        std::promise<void> ran;
        runtime::ServiceLoop::instance().schedule(std::chrono::milliseconds::zero(),
                                                  [&ran] { ran.set_value(); });
        VELORIN_ASSERT(ran.get_future().wait_for(std::chrono::milliseconds(kAnswerGuardMs)) ==
                       std::future_status::ready);
    }
}

class Peer {
  public:
    Peer(std::span<const uint8_t> input, bool registrationChannel)
        : feeder_(input, kMaxDescriptorsFed,
                  [this](const transport::FrameHeader& header, size_t index) {
                      return makeDescriptor(header, index);
                  }) {
        for (const Piece& piece : feeder_.pieces()) {
            if (piece.header.kind == static_cast<uint16_t>(transport::FrameKind::kTransaction) &&
                (piece.header.flags & kInvokeOneWay) == 0) {
                expectedCodes_.push_back(piece.header.code);
            }
        }
        int pair[2] = {-1, -1};
        VELORIN_ASSERT(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) ==
                       0);
        socket_ = UniqueFd(pair[0]);
        UniqueFd served(pair[1]);
        runtime::ServiceLoop& loop = runtime::ServiceLoop::instance();
        if (registrationChannel) {
            runtime::ServiceLoop::RegistrationChannel handlers;
            sp<LocalObject> object = object_;
            handlers.objectOf = [object](uint32_t tag) {
                return tag % 2 == 1 ? object : sp<LocalObject>();
            };
            handlers.onEnded = [](uint32_t) {};
            handlers.onClosed = [](bool) {};
            // A key, so that claims are checked as a service checks them (and refused: no input
            // knows it).
            handlers.ticketKey = protocol::ChannelKey{};
            handlers.ticketKey->fill(0x6b);
            loop.serveRegistration(std::move(served), std::move(handlers));
        } else {
            loop.serveConnection(std::move(served), object_, CallerInfo{1, 2, 3});
        }
    }

    // Feeds the input and reads the answers until the loop closes the connection.
    void run() {
        bool inputDone = false;
        for (;;) {
            pollfd entry{socket_.get(), static_cast<short>(inputDone ? POLLIN : POLLIN | POLLOUT),
                         0};
            VELORIN_ASSERT(peerReady(entry));
            if (!inputDone && (entry.revents & (POLLOUT | POLLHUP | POLLERR)) != 0 &&
                feeder_.send(socket_.get()) != kWouldBlock) {
                inputDone = true;
                ::shutdown(socket_.get(), SHUT_WR);
            }
            if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && readAnswers()) {
                return;
            }
        }
    }

    // The other ends of the connections that travelled; closing them ends those connections.
    void endPeers() { peerEnds_.clear(); }

  private:
    UniqueFd makeDescriptor(const transport::FrameHeader& header, size_t index) {
        const auto bits = static_cast<uint32_t>(header.status) >> (kKindBits * index);
        const auto kind = static_cast<DescriptorKind>(bits & ((1u << kKindBits) - 1));
        if (kind == DescriptorKind::kFile) {
            return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        }
        int pair[2] = {-1, -1};
        const int type = kind == DescriptorKind::kDatagram ? SOCK_DGRAM : SOCK_STREAM;
        VELORIN_ASSERT(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair) == 0);
        if (kind != DescriptorKind::kEndedConnection) {
            peerEnds_.emplace_back(pair[0]);
        } else {
            ::close(pair[0]);
        }
        return UniqueFd(pair[1]);
    }

    // True once the loop has closed the connection.
    bool readAnswers() {
        for (;;) {
            const status_t status = answers_.fill(socket_.get());
            takeRepliesInOrder(answers_, expectedCodes_);
            if (status == kWouldBlock) {
                return false;
            }
            if (status == kDeadObject) {
                return true;
            }
            VELORIN_ASSERT(status == kOk);
        }
    }

    sp<LocalObject> object_ = sp<LocalObject>(new FuzzObject);
    FrameFeeder feeder_;
    UniqueFd socket_;
    std::vector<UniqueFd> peerEnds_;
    std::deque<uint32_t> expectedCodes_;
    transport::FrameReader answers_;
};

}  // namespace
}  // namespace velorin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velorin::fuzz;
    if (size == 0) {
        return 0;
    }
    startServiceLoop();
    settleServiceLoop();
    const size_t descriptors = countOpenDescriptors();
    {
        Peer peer(std::span<const uint8_t>(data + 1, size - 1), (data[0] & 1) != 0);
        peer.run();
        peer.endPeers();
        settleServiceLoop();
    }
    settleServiceLoop();
    VELORIN_ASSERT(countOpenDescriptors() == descriptors);
    return 0;
}
