#include "service_starts.h"

#include <signal.h>
#include <sys/epoll.h>

#include <algorithm>
#include <utility>

#include "log.h"

namespace velorin::servicemanager {

struct ServiceStarts::Service {
    ServiceDeclaration declaration;
    ServiceState state = ServiceState::kStopped;
    LaunchedProcess process;  // pid 0 when none runs that the daemon started
    uint64_t generation = 0;  // of the start under way, so that an old deadline finds it gone
    std::deque<Clock::time_point> recentStarts;
    size_t starts = 0;
    std::string lastFailure;
    std::vector<Waiter> waiters;
};

const char* serviceStateName(ServiceState state) {
    switch (state) {
        case ServiceState::kStopped:
            return "stopped";
        case ServiceState::kStarting:
            return "starting";
        case ServiceState::kRunning:
            return "running";
        case ServiceState::kFailed:
            return "failed";
    }
    return "unknown";
}

ServiceStarts::ServiceStarts(transport::EventLoop& loop, UserAccounts& accounts, Answer answer)
    : loop_(loop), accounts_(accounts), answer_(std::move(answer)) {}

ServiceStarts::~ServiceStarts() {
    *alive_ = false;
    for (const auto& [key, service] : services_) {
        if (service->process.pidfd) {
            loop_.remove(service->process.pidfd.get());
        }
    }
    for (const auto& [pid, process] : retired_) {
        loop_.remove(process.pidfd.get());
    }
}

void ServiceStarts::setDeclarations(std::vector<ServiceDeclaration> declarations) {
    std::map<std::string, std::unique_ptr<Service>> kept;
    for (ServiceDeclaration& declaration : declarations) {
        auto found = services_.find(declaration.key);
        std::unique_ptr<Service> service =
            found != services_.end() ? std::move(found->second) : std::make_unique<Service>();
        if (found != services_.end()) {
            services_.erase(found);
        }
        service->declaration = std::move(declaration);
        kept.emplace(service->declaration.key, std::move(service));
    }
    // What is no longer declared: its lookups are answered, its process forgotten.
    for (auto& [key, service] : services_) {
        answerLater(std::move(service->waiters), kStartFailed);
        forgetProcess(*service, false);
    }
    services_ = std::move(kept);
    byName_.clear();
    for (const auto& [key, service] : services_) {
        for (const String16& name : service->declaration.names) {
            byName_.emplace(name, service.get());
        }
    }
}

const ServiceDeclaration* ServiceStarts::declarationOf(const String16& name) const {
    const auto found = byName_.find(name);
    return found == byName_.end() ? nullptr : &found->second->declaration;
}

status_t ServiceStarts::wait(const Caller& caller, const String16& name) {
    Service& service = *byName_.at(name);
    if (service.state == ServiceState::kRunning) {
        return kNameNotFound;  // it runs, and has not registered this name (yet, or any more)
    }
    const std::string what = quoteName(name.view()) + " for " + describePeer(caller.peer);
    if (service.waiters.size() >= kMaxWaitingLookupsPerService) {
        logLineAbout(caller.peer.uid, "refused a lookup of " + what + ": the limit of " +
                                          std::to_string(kMaxWaitingLookupsPerService) +
                                          " lookups waiting for one start");
        return kLimitExceeded;
    }
    Charge charge;
    if (!Charge::take(accounts_, caller.peer.uid, Holding::kWaitingLookups, 1, &charge)) {
        logLineAbout(caller.peer.uid,
                     "refused a lookup of " + what + ": the user's limit of " +
                         accounts_.rule(Holding::kWaitingLookups).name + " (" +
                         std::to_string(accounts_.rule(Holding::kWaitingLookups).perUser) + ")");
        return kLimitExceeded;
    }
    if (service.state != ServiceState::kStarting) {
        if (const status_t status = start(service); status != kOk) {
            return status;
        }
        logLineAbout(caller.peer.uid,
                     "starting " + service.declaration.file + " for a lookup of " + what,
                     LogLevel::kInfo);
    }
    service.waiters.push_back(Waiter{caller, name, std::move(charge)});
    return kOk;
}

status_t ServiceStarts::start(Service& service) {
    const Clock::time_point now = Clock::now();
    while (!service.recentStarts.empty() && now - service.recentStarts.front() >= kStartWindow) {
        service.recentStarts.pop_front();
    }
    if (service.recentStarts.size() >= kMaxStartsPerWindow) {
        // Said once for each start refused in a row, not once per lookup.
        if (service.state != ServiceState::kFailed ||
            !service.lastFailure.starts_with("started too often")) {
            service.lastFailure = "started too often: " + std::to_string(kMaxStartsPerWindow) +
                                  " starts within " + std::to_string(kStartWindow.count()) + " s";
            logLine("not starting " + service.declaration.file + ": " + service.lastFailure);
        }
        service.state = ServiceState::kFailed;
        return kStartFailed;
    }
    forgetProcess(service, false);  // one killed at its deadline, perhaps not reaped yet
    LaunchedProcess launched;
    if (const status_t status =
            launchProcess(service.declaration, environmentFor(service.declaration), &launched);
        status != kOk) {
        service.state = ServiceState::kFailed;
        service.lastFailure = std::string("cannot start a process: ") + statusName(status);
        logLine("failed to start " + service.declaration.file + ": " + service.lastFailure);
        return kStartFailed;
    }
    const std::string key = service.declaration.key;
    if (const status_t watched = loop_.add(launched.pidfd.get(), EPOLLIN,
                                           [this, key](uint32_t) { onProcessEvent(key); });
        watched != kOk) {
        ::kill(-launched.pid, SIGKILL);  // a process the loop cannot follow is not left to run
        service.state = ServiceState::kFailed;
        service.lastFailure = std::string("cannot watch its process: ") + statusName(watched);
        logLine("failed to start " + service.declaration.file + ": " + service.lastFailure);
        return kStartFailed;
    }
    service.process = std::move(launched);
    service.state = ServiceState::kStarting;
    service.recentStarts.push_back(now);
    ++service.starts;
    const uint64_t generation = ++service.generation;
    std::weak_ptr<bool> alive = alive_;
    loop_.schedule(service.declaration.startLimit, [this, alive, key, generation] {
        if (!alive.expired()) {
            onDeadline(key, generation);
        }
    });
    return kOk;
}

void ServiceStarts::onRegistered(const String16& name) {
    const auto found = byName_.find(name);
    if (found == byName_.end()) {
        return;
    }
    Service& service = *found->second;
    if (service.state == ServiceState::kStarting) {
        service.state = ServiceState::kRunning;
    }
    std::vector<Waiter> ready;
    std::erase_if(service.waiters, [&](Waiter& waiter) {
        if (waiter.name != name) {
            return false;
        }
        ready.push_back(std::move(waiter));
        return true;
    });
    answerLater(std::move(ready), kOk);
}

void ServiceStarts::onConnectionClosed(ConnectionId connection) {
    for (const auto& [key, service] : services_) {
        std::erase_if(service->waiters,
                      [&](const Waiter& waiter) { return waiter.caller.connection == connection; });
    }
}

void ServiceStarts::onProcessEvent(const std::string& key) {
    const auto found = services_.find(key);
    int status = 0;
    if (found == services_.end() || !reapProcess(found->second->process, &status)) {
        return;
    }
    Service& service = *found->second;
    const std::string failure = launchFailure(service.process);
    forgetProcess(service, true);
    if (service.state == ServiceState::kRunning) {
        service.state = ServiceState::kStopped;  // its names end with its registration channel
        return;
    }
    if (service.state != ServiceState::kStarting) {
        return;  // one that failed already, killed at its deadline
    }
    if (service.declaration.unit && failure.empty() && WIFEXITED(status) &&
        WEXITSTATUS(status) == 0) {
        return;  // the init system was asked; the service registers when it is up
    }
    fail(service, kStartFailed,
         failure.empty() ? describeWaitStatus(status) + " before it registered" : failure);
}

void ServiceStarts::onDeadline(const std::string& key, uint64_t generation) {
    const auto found = services_.find(key);
    if (found == services_.end() || found->second->generation != generation) {
        return;
    }
    Service& service = *found->second;
    if (service.state == ServiceState::kRunning) {
        // It registered some of its names: the lookups of the others are answered, it runs on.
        answerLater(std::move(service.waiters), kStartTimedOut);
        service.waiters.clear();
        return;
    }
    if (service.state != ServiceState::kStarting) {
        return;
    }
    if (service.process.pid != 0) {
        // Its session, so that what it started goes with it; and itself, should it not have
        // made its session yet.
        ::kill(-service.process.pid, SIGKILL);
        ::kill(service.process.pid, SIGKILL);
    }
    fail(service, kStartTimedOut,
         "did not register within " + std::to_string(service.declaration.startLimit.count()) +
             " ms");
}

void ServiceStarts::fail(Service& service, status_t status, const std::string& reason) {
    service.state = ServiceState::kFailed;
    service.lastFailure = reason;
    logLine("failed to start " + service.declaration.file + ": " + reason + "; answered " +
            std::to_string(service.waiters.size()) + " lookups " + statusName(status));
    answerLater(std::move(service.waiters), status);
    service.waiters.clear();
}

void ServiceStarts::answerLater(std::vector<Waiter> waiters, status_t status) {
    if (waiters.empty()) {
        return;
    }
    auto answering = std::make_shared<std::vector<Waiter>>(std::move(waiters));
    std::weak_ptr<bool> alive = alive_;
    loop_.post([this, alive, answering, status] {
        if (alive.expired()) {
            return;
        }
        for (Waiter& waiter : *answering) {
            answer_(waiter, status);
        }
    });
}

void ServiceStarts::forgetProcess(Service& service, bool reaped) {
    if (service.process.pidfd) {
        loop_.remove(service.process.pidfd.get());
    }
    LaunchedProcess process = std::exchange(service.process, LaunchedProcess{});
    if (reaped || process.pid == 0) {
        return;
    }
    // Still to end, or to be reaped: watched on its own until it is, so that no child is left a
    // zombie.
    const pid_t pid = process.pid;
    const int fd = process.pidfd.get();
    if (loop_.add(fd, EPOLLIN, [this, pid](uint32_t) { reapRetired(pid); }) == kOk) {
        retired_.emplace(pid, std::move(process));
    }
}

void ServiceStarts::reapRetired(pid_t pid) {
    const auto found = retired_.find(pid);
    int status = 0;
    if (found != retired_.end() && reapProcess(found->second, &status)) {
        loop_.remove(found->second.pidfd.get());
        retired_.erase(found);
    }
}

std::vector<std::string> ServiceStarts::environmentFor(
    const ServiceDeclaration& declaration) const {
    std::vector<std::string> environment = environment_;
    environment.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    if (!declaration.user.name.empty()) {
        environment.push_back("HOME=" + declaration.user.home);
        environment.push_back("USER=" + declaration.user.name);
        environment.push_back("LOGNAME=" + declaration.user.name);
    }
    return environment;
}

void ServiceStarts::forEach(const std::function<void(const DeclaredServiceView&)>& visit) const {
    for (const auto& [key, service] : services_) {
        visit(DeclaredServiceView{&service->declaration, service->state, service->process.pid,
                                  service->lastFailure, service->waiters.size(), service->starts});
    }
}

}  // namespace velorin::servicemanager
