// The daemon: accepts clients, reads their requests, hands them to the broker, writes replies.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "broker.h"
#include "client_connection.h"
#include "name_state_keeper.h"
#include "transport/event_loop.h"
#include "user_accounts.h"
#include "velorin/status.h"
#include "velorin/unique_fd.h"

namespace velorin::servicemanager {

// One event loop serves every peer, every socket non-blocking, with no wait on any peer or disk:
// the names' state is written on a thread of its own (NameStateKeeper). A peer that breaks the
// protocol, sends too much or stops reading is disconnected, alone; the daemon does not exit for
// anything a peer does.
class Daemon {
  public:
    // `listener` is a listening, non-blocking AF_UNIX stream socket.
    explicit Daemon(UniqueFd listener);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Serves until stop(). Returns kOk then, or the status that kept it from starting.
    status_t run();
    // Ends run(); safe from any thread and from a signal handler.
    void stop() { loop_.stop(); }

    // Who may register and look up which names (by default root and the daemon's own user may
    // register any name, and anyone may look any up).
    void setNamePolicy(NamePolicy policy) { broker_.setPolicy(std::move(policy)); }
    // How long a lookup's ticket stays good for its claim, from now on.
    void setTicketLife(std::chrono::milliseconds life) { broker_.setTicketLife(life); }

    // Keeps the names held in the state file at `path`: those it holds from the daemon's last
    // run are reserved for their users for kReservationGrace, and the names held from now on
    // are written there soon after each change, on a thread of their own (`write` writes them),
    // and when run() ends.
    void keepNames(std::string path, NameStateKeeper::WriteFunction write = writeNameState);

    // The declared services, started on the first lookup of one of their names, and the
    // environment they start with ("NAME=VALUE" each).
    void setDeclaredServices(std::vector<ServiceDeclaration> declarations) {
        broker_.setDeclaredServices(std::move(declarations));
    }
    void setStartEnvironment(std::vector<std::string> environment) {
        broker_.setStartEnvironment(std::move(environment));
    }

    // The loop the daemon runs on, for the caller's own descriptors (such as a signalfd).
    transport::EventLoop& loop() { return loop_; }

  private:
    void acceptConnections();
    // Takes one pending connection and closes it, when the daemon is out of descriptors: the
    // spare descriptor makes room for it. Returns 0 when it did, else the errno of its accept.
    int shedConnection();
    // Stops accepting for kAcceptRetryDelay after `error`, which accepting again would repeat.
    void pauseAccepting(int error);
    void resumeAccepting();
    void addClient(UniqueFd socket);

    // Answers a request that the broker answers later.
    void replyLater(const Caller& caller, status_t status, Parcel* reply);
    void onClientEvent(ConnectionId id, uint32_t events);
    // Answers the requests the client has sent, until one's reply has to wait.
    void serveRequests(ClientConnection& client);
    // Ends a connection whose stream cannot go on, telling the client why where it can.
    void hangUp(ClientConnection& client, status_t status);
    void dropClient(ConnectionId id, std::string_view reason);
    // Charges the client's user with what its connection holds now: false when that passes a
    // limit.
    bool charge(ClientConnection& client);
    // Hands the names held now to the keeper.
    void writeNames();
    std::vector<HeldName> heldNames() const;

    transport::EventLoop loop_;  // first in, last out: everything below is registered with it
    UniqueFd listener_;
    UniqueFd spare_;
    UserAccounts accounts_;
    Broker broker_;
    std::unordered_map<ConnectionId, std::unique_ptr<ClientConnection>> clients_;
    ConnectionId nextConnection_ = 1;
    std::unique_ptr<NameStateKeeper> names_;  // when names are kept; its thread posts to loop_
    bool namesWriteScheduled_ = false;
};

}  // namespace velorin::servicemanager
