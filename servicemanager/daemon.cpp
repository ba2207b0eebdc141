#include "daemon.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "account_rules.h"
#include "base/descriptor_limit.h"
#include "log.h"
#include "parcel/parcel_transport.h"
#include "quotas.h"
#include "transport/frame.h"
#include "velorin/binder.h"
#include "velorin/parcel.h"

namespace velorin::servicemanager {

namespace {

// When accepting fails for want of memory or descriptors system-wide, the daemon waits this long
// before it tries again rather than spin on a listener that stays readable.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

// How long after a change of the names the daemon writes them down: a burst of registrations
// costs one write, and a daemon that crashes loses only the changes of its last moment.
constexpr std::chrono::milliseconds kNamesWriteDelay{500};

UniqueFd openSpare() {
    return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// What a disconnection log line says for the status that caused it.
constexpr std::string_view kClosedReason = "closed";
constexpr std::string_view kOneWayReason = "a one-way request, which the service manager refuses";

std::string_view reasonOf(status_t status) {
    return status == kDeadObject ? kClosedReason : statusName(status);
}

UniqueFd acceptOne(int listener) {
    return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
}

// Tells a client whose connection is refused why, before it is closed: a reply frame with the
// status, which the client reads as the answer to its first request. It fits in the buffer of a
// fresh connection; if not, only the word is lost.
void tellRefusal(int socket, status_t status) {
    transport::FrameHeader header;
    header.kind = static_cast<uint16_t>(transport::FrameKind::kReply);
    header.status = status;
    (void)::send(socket, &header, sizeof(header), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

Daemon::Daemon(UniqueFd listener)
    : listener_(std::move(listener)),
      accounts_(daemonAccountRules(base::descriptorLimit())),
      broker_(loop_, accounts_) {
    broker_.answerLater([this](const Caller& caller, status_t status, Parcel* reply) {
        replyLater(caller, status, reply);
    });
}

void Daemon::replyLater(const Caller& caller, status_t status, Parcel* reply) {
    const auto found = clients_.find(caller.connection);
    if (found == clients_.end()) {
        broker_.flushOffers();
        return;  // the caller has gone: what the lookup queued for it goes to no one
    }
    ClientConnection& client = *found->second;
    const status_t sent = client.reply(caller.request, status, status == kOk ? reply : nullptr);
    broker_.flushOffers();
    if (sent != kOk && sent != kWouldBlock) {
        dropClient(client.id(), reasonOf(sent));
        return;
    }
    serveRequests(client);  // what waited behind the reply, and the loop's interest
}

Daemon::~Daemon() {
    for (const auto& [id, client] : clients_) {
        loop_.remove(client->fd());
    }
}

status_t Daemon::run() {
    status_t status = loop_.valid();
    if (status != kOk) {
        return status;
    }
    spare_ = openSpare();
    status = loop_.add(listener_.get(), EPOLLIN, [this](uint32_t) { acceptConnections(); });
    if (status != kOk) {
        return status;
    }
    status = loop_.run();
    loop_.remove(listener_.get());
    if (names_) {
        // The last state, written before the daemon ends; whatever its thread was writing first.
        if (const status_t written = names_->finish(heldNames()); written != kOk) {
            logLine("cannot keep the names in " + names_->path() + ": " + statusName(written));
        }
    }
    return status;
}

void Daemon::keepNames(std::string path, NameStateKeeper::WriteFunction write) {
    std::vector<HeldName> held;
    if (std::string why; readNameState(path, &held, &why) != kOk) {
        logLine("ignored the names in " + path + ": " + why);
    } else if (!held.empty()) {
        logAt(LogLevel::kNotice, "reserved " + std::to_string(held.size()) + " names from " + path +
                                     " for their users for " +
                                     std::to_string(kReservationGrace.count()) + " s");
    }
    broker_.reserveNames(
        NameReservations(held, NameReservations::Clock::now() + kReservationGrace));
    // The log is the loop's: a failure to write is told there.
    names_ = std::make_unique<NameStateKeeper>(
        path,
        [this, path](status_t status) {
            if (status != kOk) {
                loop_.post([path, status] {
                    logLine("cannot keep the names in " + path + ": " + statusName(status));
                });
            }
        },
        std::move(write));
    broker_.watchNames([this] {
        if (!namesWriteScheduled_) {
            namesWriteScheduled_ = true;
            loop_.schedule(kNamesWriteDelay, [this] { writeNames(); });
        }
    });
}

bool Daemon::charge(ClientConnection& client) {
    const uid_t uid = client.peer().uid;
    return accounts_.recharge(uid, Holding::kConnectionDescriptors, &client.chargedDescriptors,
                              client.heldDescriptors()) &&
           accounts_.recharge(uid, Holding::kBufferedBytes, &client.chargedBytes,
                              client.bufferedBytes());
}

void Daemon::writeNames() {
    namesWriteScheduled_ = false;
    if (names_) {
        names_->write(heldNames());
    }
}

std::vector<HeldName> Daemon::heldNames() const {
    std::vector<HeldName> names;
    broker_.forEachHeldName([&](std::u16string_view name, uid_t uid) {
        names.push_back(HeldName{std::u16string(name), uid});
    });
    return names;
}

void Daemon::acceptConnections() {
    for (;;) {
        UniqueFd socket = acceptOne(listener_.get());
        int error = socket ? 0 : errno;
        if (error == EMFILE || error == ENFILE) {
            error = shedConnection();
        }
        if (socket) {
            addClient(std::move(socket));
        } else if (error == EAGAIN || error == EWOULDBLOCK) {
            return;
        } else if (error != 0 && error != EINTR && error != ECONNABORTED && error != EPROTO) {
            pauseAccepting(error);
            return;
        }
    }
}

int Daemon::shedConnection() {
    if (!spare_) {
        spare_ = openSpare();  // a descriptor may have come free since the last attempt
        return EMFILE;
    }
    spare_.reset();
    UniqueFd socket = acceptOne(listener_.get());
    const int error = socket ? 0 : errno;
    if (socket) {
        transport::PeerCredentials peer;
        const std::string who = transport::peerCredentials(socket.get(), &peer) == kOk
                                    ? " from " + describePeer(peer)
                                    : std::string();
        tellRefusal(socket.get(), kNoMemory);
        socket.reset();
        const std::string line = "refused connection" + who + ": out of file descriptors";
        who.empty() ? logLine(line) : logLineAbout(peer.uid, line);
    }
    spare_ = openSpare();
    return error;
}

void Daemon::pauseAccepting(int error) {
    logLine(std::string("cannot accept connections for now: ") + std::strerror(error));
    // Should the loop refuse the pause, accepting goes on at once, only busier.
    if (loop_.modify(listener_.get(), 0) == kOk) {
        loop_.schedule(kAcceptRetryDelay, [this] { resumeAccepting(); });
    }
}

void Daemon::resumeAccepting() {
    if (loop_.modify(listener_.get(), EPOLLIN) != kOk) {
        // Only a want of kernel memory refuses it: try again rather than stop accepting for good.
        loop_.schedule(kAcceptRetryDelay, [this] { resumeAccepting(); });
    }
}

void Daemon::addClient(UniqueFd socket) {
    transport::PeerCredentials peer;
    if (transport::peerCredentials(socket.get(), &peer) != kOk) {
        logLine("refused connection: no peer credentials");
        return;
    }
    if (!accounts_.mayTake(peer.uid, Holding::kConnections)) {
        tellRefusal(socket.get(), kLimitExceeded);
        const bool own = accounts_.held(peer.uid, Holding::kConnections) >= kMaxConnectionsPerUser;
        logLineAbout(peer.uid, "refused connection from " + describePeer(peer) +
                                   (own ? ": too many connections of this user"
                                        : ": the descriptors left are root's"));
        return;
    }
    const ConnectionId id = nextConnection_++;
    auto client = std::make_unique<ClientConnection>(id, std::move(socket), peer);
    const status_t status = loop_.add(client->fd(), EPOLLIN,
                                      [this, id](uint32_t events) { onClientEvent(id, events); });
    if (status != kOk) {
        logLineAbout(peer.uid,
                     "refused connection from " + describePeer(peer) + ": " + statusName(status));
        return;
    }
    client->registeredEvents = EPOLLIN;
    accounts_.take(peer.uid, Holding::kConnections);
    clients_.emplace(id, std::move(client));
}

void Daemon::onClientEvent(ConnectionId id, uint32_t events) {
    const auto found = clients_.find(id);
    if (found == clients_.end()) {
        return;
    }
    ClientConnection& client = *found->second;
    if ((client.registeredEvents & EPOLLOUT) != 0) {
        // Writing is all this connection waits for; a hang-up shows as a failed send.
        const status_t status = client.flush();
        if (status != kOk && status != kWouldBlock) {
            dropClient(id, reasonOf(status));
            return;
        }
    } else if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        const status_t status = client.receive();
        if (status != kOk && status != kWouldBlock && status != kDeadObject) {
            hangUp(client, status);
            return;
        }
        if (!charge(client)) {
            hangUp(client, kLimitExceeded);
            return;
        }
    }
    serveRequests(client);
}

void Daemon::serveRequests(ClientConnection& client) {
    const ConnectionId id = client.id();
    for (;;) {
        transport::Frame frame;
        status_t status = client.nextRequest(&frame);
        if (status == kWouldBlock) {
            break;
        }
        if (status != kOk) {
            hangUp(client, status);
            return;
        }
        if ((frame.header.flags & kInvokeOneWay) != 0) {
            // Every request has an answer. One that asks for none would still cost the daemon
            // its work (a lookup makes a connection and an offer) from a client that need never
            // read: refused, with its connection.
            dropClient(id, kOneWayReason);
            return;
        }
        Parcel data;
        Parcel reply;
        // Nothing in the protocol passes objects to the service manager, which serves none.
        status = frame.header.objectCount != 0
                     ? kBadValue
                     : ParcelTransport::setData(data, frame.payload, std::move(frame.descriptors));
        if (status == kOk) {
            status = broker_.handle(Caller{id, client.peer(), frame.header}, frame.header.code,
                                    data, &reply);
        }
        if (status == kWouldBlock) {
            continue;  // answered later (replyLater), while the connection's other requests go on
        }
        const status_t sent = client.reply(frame.header, status, &reply);
        // The reply goes first: its caller can write to its new connections at once, while the
        // services are still being offered their ends.
        broker_.flushOffers();
        if (sent != kOk && sent != kWouldBlock) {
            dropClient(id, reasonOf(sent));
            return;
        }
    }
    if (!charge(client)) {
        hangUp(client, kLimitExceeded);
        return;
    }
    const uint32_t wanted = client.wantedEvents();
    if (wanted == 0) {
        dropClient(id, kClosedReason);  // the client has ended and has every reply it asked for
        return;
    }
    if (wanted != client.registeredEvents) {
        if (const status_t status = loop_.modify(client.fd(), wanted); status != kOk) {
            dropClient(id, reasonOf(status));  // a connection the loop cannot follow is lost
            return;
        }
        client.registeredEvents = wanted;
    }
}

void Daemon::hangUp(ClientConnection& client, status_t status) {
    if (status == kTooLarge || status == kLimitExceeded) {
        // Say why before hanging up; the rest of the stream cannot be followed.
        client.reply(transport::FrameHeader{}, status, nullptr);
    }
    std::string reason(reasonOf(status));
    if (const std::optional<Holding> refused = accounts_.takeRefusal();
        refused && status == kLimitExceeded) {
        const UserAccounts::Rule& rule = accounts_.rule(*refused);
        reason += std::string(" (the user's limit of ") + rule.name + ", " +
                  std::to_string(rule.perUser) + ")";
    }
    dropClient(client.id(), reason);
}

void Daemon::dropClient(ConnectionId id, std::string_view reason) {
    const auto found = clients_.find(id);
    if (found == clients_.end()) {
        return;
    }
    const std::unique_ptr<ClientConnection> client = std::move(found->second);
    clients_.erase(found);
    loop_.remove(client->fd());
    broker_.onConnectionClosed(id);
    const uid_t uid = client->peer().uid;
    accounts_.give(uid, Holding::kConnections);
    accounts_.give(uid, Holding::kConnectionDescriptors, client->chargedDescriptors);
    accounts_.give(uid, Holding::kBufferedBytes, client->chargedBytes);
    // A client that hangs up is the normal end of a connection; only the others are refusals.
    if (reason != kClosedReason) {
        logLineAbout(client->peer().uid,
                     "disconnected " + describePeer(client->peer()) + ": " + std::string(reason));
    }
}

}  // namespace velorin::servicemanager
