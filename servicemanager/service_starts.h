// Starting declared services on their first lookup: one start at a time per service, however many
// lookups wait for it; each waiting lookup answered when its name is registered, or with the
// start's failure, within the start's limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "caller.h"
#include "process_launch.h"
#include "service_declaration.h"
#include "transport/event_loop.h"
#include "user_accounts.h"
#include "velorin/status.h"
#include "velorin/string16.h"

namespace velorin::servicemanager {

// Lookups that may wait for one service's start, whoever makes them: with the per-user bound
// (kMaxWaitingLookupsPerUser), four users' worth.
inline constexpr size_t kMaxWaitingLookupsPerService = 1024;
// Starts of one service within kStartWindow: a service that keeps failing is started again on
// lookups, but not more often than this; past it, lookups are answered kStartFailed at once.
inline constexpr size_t kMaxStartsPerWindow = 5;
inline constexpr std::chrono::seconds kStartWindow{10};

// A service that ends on its own goes from running to stopped, and the next lookup starts it
// again: so will one that the runtime stops once no one holds a reference to its objects, which
// its handle tables are to tell; a state of its own for that (idle, stopping) belongs here.
enum class ServiceState { kStopped, kStarting, kRunning, kFailed };
const char* serviceStateName(ServiceState state);

// What the statistics show of a declared service.
struct DeclaredServiceView {
    const ServiceDeclaration* declaration = nullptr;
    ServiceState state = ServiceState::kStopped;
    pid_t pid = 0;  // 0 when none runs that the daemon started
    std::string lastFailure;
    size_t waiting = 0;
    size_t starts = 0;
};

class ServiceStarts {
  public:
    using Clock = std::chrono::steady_clock;
    // A lookup waiting for a start, charged to its caller's account while it waits.
    struct Waiter {
        Caller caller;
        String16 name;
        Charge charge;
    };
    // Answers a waiting lookup: kOk when its name is registered now (the broker looks it up
    // again), else kStartFailed or kStartTimedOut. It runs on the loop, never inside a request.
    using Answer = std::function<void(Waiter& waiter, status_t status)>;

    ServiceStarts(transport::EventLoop& loop, UserAccounts& accounts, Answer answer);
    ~ServiceStarts();
    ServiceStarts(const ServiceStarts&) = delete;
    ServiceStarts& operator=(const ServiceStarts&) = delete;

    // The declarations in force from now on. A service that stays declared (by the same file
    // name) keeps its state; the lookups waiting for one that is no longer declared are answered
    // kStartFailed, and a process it started runs on, as one started by hand.
    void setDeclarations(std::vector<ServiceDeclaration> declarations);
    // The environment each service starts with ("NAME=VALUE" each), beside its user's HOME,
    // USER and LOGNAME.
    void setEnvironment(std::vector<std::string> environment) {
        environment_ = std::move(environment);
    }

    // The declaration that provides `name`, or none.
    const ServiceDeclaration* declarationOf(const String16& name) const;
    // Queues `caller`'s lookup of `name`, a declared name that no one holds, and starts its
    // service unless a start is under way. kOk when the lookup waits; kLimitExceeded past the
    // caller's or the service's waiting lookups; kNameNotFound when the service runs, started,
    // and has not registered the name; kStartFailed when it cannot be started now (it
    // could not be run, or it was started too often of late); both logged.
    status_t wait(const Caller& caller, const String16& name);
    // `name` is registered: the lookups waiting for it are answered.
    void onRegistered(const String16& name);
    // The client connection has ended: its waiting lookups go, unanswered.
    void onConnectionClosed(ConnectionId connection);

    // Calls `visit` with each declared service, in order of file name.
    void forEach(const std::function<void(const DeclaredServiceView& service)>& visit) const;

  private:
    struct Service;

    status_t start(Service& service);
    void onProcessEvent(const std::string& key);
    void onDeadline(const std::string& key, uint64_t generation);
    // Ends the start with `status` and the reason, logged once; the waiting lookups are answered.
    void fail(Service& service, status_t status, const std::string& reason);
    // Answers each of `waiters` on the loop, after the request under way.
    void answerLater(std::vector<Waiter> waiters, status_t status);
    // Stops following the service's process; one not reaped yet is reaped when it ends.
    void forgetProcess(Service& service, bool reaped);
    void reapRetired(pid_t pid);
    std::vector<std::string> environmentFor(const ServiceDeclaration& declaration) const;

    transport::EventLoop& loop_;
    UserAccounts& accounts_;
    Answer answer_;
    std::vector<std::string> environment_;
    std::map<std::string, std::unique_ptr<Service>> services_;  // by file name
    std::map<String16, Service*> byName_;
    std::map<pid_t, LaunchedProcess> retired_;  // processes ended or killed, to be reaped
    // Set while the object lives: tasks posted to the loop check it before they run.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velorin::servicemanager
