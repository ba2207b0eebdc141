// The daemon's handling of what one client connection sends. Each input gets a fresh daemon on
// this thread; the input is one client's stream, sent frame by frame as its headers declare (see
// FrameFeeder), and then the client's end. The daemon must answer every request it takes in order,
// close the connection once the stream is done, and leave no descriptor behind.
//
// A request can carry descriptors, which the harness makes: the frame's `status` field, which the
// daemon ignores in a request, picks the kind of each from 3 bits per descriptor (kinds below).
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "daemon.h"
#include "frame_feeder.h"
#include "fuzz_support.h"
#include "quotas.h"
#include "transport/frame.h"
#include "transport/frame_io.h"
#include "velorin/binder.h"

namespace velorin::fuzz {
namespace {

// A request needs one descriptor at most; a few more reach the daemon's count check.
constexpr size_t kMaxDescriptorsFed = 4;
constexpr unsigned kKindBits = 3;

enum class DescriptorKind : uint8_t {
    kLiveChannel,    // a stream socket pair; the harness holds the service's end
    kEndedChannel,   // the same, with the service's end closed already
    kChattyChannel,  // the same, with a byte from the service waiting on it
    kUnconnected,    // an AF_UNIX stream socket with no peer
    kDatagram,       // a datagram socket pair
    kFile,           // not a socket
};
constexpr unsigned kKindCount = 6;

// The daemon's listening socket, in the abstract namespace so that nothing is left behind.
class Address {
  public:
    Address() {
        const std::string name = "velorin-fuzz-servicemanager-" + std::to_string(::getpid());
        address_.sun_family = AF_UNIX;
        std::memcpy(address_.sun_path + 1, name.data(), name.size());
        length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        VELORIN_ASSERT(listener_.valid());
        VELORIN_ASSERT(::bind(listener_.get(), socketAddress(), length_) == 0);
        VELORIN_ASSERT(::listen(listener_.get(), servicemanager::kListenBacklog) == 0);
    }

    // A daemon owns its listener and closes it, so each gets a duplicate.
    UniqueFd listener() const { return UniqueFd(::fcntl(listener_.get(), F_DUPFD_CLOEXEC, 0)); }

    UniqueFd connect() const {
        UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        VELORIN_ASSERT(client.valid());
        VELORIN_ASSERT(::connect(client.get(), socketAddress(), length_) == 0);
        VELORIN_ASSERT(::fcntl(client.get(), F_SETFL, O_NONBLOCK) == 0);
        return client;
    }

  private:
    const sockaddr* socketAddress() const { return reinterpret_cast<const sockaddr*>(&address_); }

    sockaddr_un address_{};
    socklen_t length_ = 0;
    UniqueFd listener_;
};

const Address& address() {
    static const Address instance;
    return instance;
}

// The client: feeds the input, reads the replies, and stops the daemon's loop at the end of the
// connection.
class Client {
  public:
    Client(transport::EventLoop& loop, std::span<const uint8_t> input)
        : loop_(loop),
          socket_(address().connect()),
          feeder_(input, kMaxDescriptorsFed,
                  [this](const transport::FrameHeader& header, size_t index) {
                      return makeDescriptor(header, index);
                  }) {
        for (const Piece& piece : feeder_.pieces()) {
            if (piece.header.kind == static_cast<uint16_t>(transport::FrameKind::kTransaction) &&
                (piece.header.flags & kInvokeOneWay) == 0) {
                expectedCodes_.push_back(piece.header.code);
            }
        }
        VELORIN_ASSERT(loop_.add(socket_.get(), EPOLLIN | EPOLLOUT,
                                 [this](uint32_t events) { onEvent(events); }) == kOk);
    }
    ~Client() { loop_.remove(socket_.get()); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool ended() const { return ended_; }

  private:
    UniqueFd makeDescriptor(const transport::FrameHeader& header, size_t index) {
        const auto bits = static_cast<uint32_t>(header.status) >> (kKindBits * index);
        const auto kind =
            static_cast<DescriptorKind>((bits & ((1u << kKindBits) - 1)) % kKindCount);
        int pair[2] = {-1, -1};
        switch (kind) {
            case DescriptorKind::kUnconnected:
                return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            case DescriptorKind::kFile:
                return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            case DescriptorKind::kDatagram:
                VELORIN_ASSERT(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) == 0);
                serviceEnds_.emplace_back(pair[0]);
                return UniqueFd(pair[1]);
            default:
                break;
        }
        VELORIN_ASSERT(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
        UniqueFd serviceEnd(pair[0]);
        UniqueFd channel(pair[1]);
        if (kind == DescriptorKind::kChattyChannel) {
            const char byte = 0;
            VELORIN_ASSERT(::send(serviceEnd.get(), &byte, 1, MSG_NOSIGNAL) == 1);
        }
        if (kind != DescriptorKind::kEndedChannel) {
            serviceEnds_.push_back(std::move(serviceEnd));
        }
        return channel;
    }

    void onEvent(uint32_t events) {
        if (!inputDone_ && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) {
            // Anything but kWouldBlock ends the input: all sent, or the daemon has hung up.
            if (feeder_.send(socket_.get()) != kWouldBlock) {
                inputDone_ = true;
                ::shutdown(socket_.get(), SHUT_WR);
                VELORIN_ASSERT(loop_.modify(socket_.get(), EPOLLIN) == kOk);
            }
        }
        if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
            readReplies();
        }
    }

    void readReplies() {
        for (;;) {
            takeReplies();
            const status_t status = replies_.fill(socket_.get());
            if (status == kWouldBlock) {
                return;
            }
            if (status == kDeadObject) {
                takeReplies();
                ended_ = true;
                loop_.stop();
                return;
            }
            VELORIN_ASSERT(status == kOk);
        }
    }

    void takeReplies() {
        takeRepliesInOrder(replies_, expectedCodes_, [](const transport::Frame& frame) {
            VELORIN_ASSERT(frame.header.status == kOk || frame.payload.empty());
            // The daemon tells why it hangs up, whatever the request was.
            return frame.header.code != 0 || frame.header.status != kTooLarge;
        });
    }

    transport::EventLoop& loop_;
    UniqueFd socket_;
    FrameFeeder feeder_;
    std::vector<UniqueFd> serviceEnds_;
    std::deque<uint32_t> expectedCodes_;
    transport::FrameReader replies_;
    bool inputDone_ = false;
    bool ended_ = false;
};

void serve(std::span<const uint8_t> input) {
    servicemanager::Daemon daemon(address().listener());
    Client client(daemon.loop(), input);
    VELORIN_ASSERT(daemon.run() == kOk);
    VELORIN_ASSERT(client.ended());
}

}  // namespace
}  // namespace velorin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velorin::fuzz::address();  // its descriptor stays for the whole run
    const size_t descriptors = velorin::fuzz::countOpenDescriptors();
    velorin::fuzz::serve(std::span<const uint8_t>(data, size));
    VELORIN_ASSERT(velorin::fuzz::countOpenDescriptors() == descriptors);
    return 0;
}
