/*
 * Forks the processes of a load run and measures the clients. A daemon or serving child gets a
 * pipe end and counts as started only once a newline arrives on it; its handle then ends and reaps
 * it. Clients are forked per run, connect, block on a second pipe and are released together when
 * the parent closes it. They report through an anonymous shared mapping made before the forks, in
 * which each writes its own slots, so no lock is needed; the parent sums it up after reaping them.
 */
#include "processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "velorin/ipc.h"
#include "velorin/readiness.h"
#include "velorin/service.h"
#include "velorin/text.h"

namespace velorin::load {

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// On failure both ends are invalid, so callers test `read` alone.
Pipe makePipe() {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return {};
    }
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// The child `pid` (the fork's result) once it has said it is ready on `ready`: a line end that
// comes before the pipe's end. An invalid Child when there is no child or it ends first.
Child awaitReady(pid_t pid, Pipe ready) {
    // The parent's copy of the write end must go first: while it is open, a child that dies
    // silently would never produce end of file, and the read below would block forever.
    ready.write.reset();
    if (pid < 0) {
        return Child();
    }
    Child child(pid);
    char byte = 0;
    ssize_t got = 0;
    while ((got = ::read(ready.read.get(), &byte, 1)) < 0 && errno == EINTR) {
    }
    // When the byte is missing or wrong, the local `child` is still the owner, and its destructor
    // terminates and reaps the process.
    return got == 1 && byte == '\n' ? std::move(child) : Child();
}

class LoadObject : public LocalObject {
  public:
    LoadObject() : LocalObject(String16(std::u16string_view(kLoadToken))) {}

  protected:
    status_t onInvoke(uint32_t code, const Parcel& data, Parcel* reply,
                      const CallContext&) override {
        if (code != kIncrementCode) {
            return kUnknownTransaction;
        }
        int32_t value = 0;
        status_t status = data.enforceInterfaceToken(interfaceToken());
        if (status == kOk) {
            status = data.readInt32(&value);
        }
        if (status != kOk) {
            return status;
        }
        // Adds in unsigned arithmetic so the largest value wraps instead of overflowing a signed
        // int: 2147483647 answers -2147483648. operate() computes its expected answer the same
        // way.
        return reply->writeInt32(static_cast<int32_t>(static_cast<uint32_t>(value) + 1));
    }
};

[[noreturn]] void serve(const std::string& socketPath, const std::vector<String16>& names,
                        int readyFd) {
    ::setenv(kServiceManagerSocketVariable, socketPath.c_str(), 1);
    ::setenv(kReadyFdVariable, std::to_string(readyFd).c_str(), 1);
    const sp<ServiceManager> manager = defaultServiceManager();
    if (!manager) {
        std::fprintf(stderr, "velorin-load: the serving process finds no service manager\n");
        ::_exit(1);
    }
    const sp<IBinder> object = sp<LoadObject>::make();
    // One object serves all the names. A failed registration exits before readiness is signalled,
    // so the parent gets an invalid Child.
    for (const String16& name : names) {
        const status_t status = manager->registerService(name, object);
        if (status != kOk) {
            std::fprintf(stderr, "velorin-load: cannot register a name: %s\n", statusName(status));
            ::_exit(1);
        }
    }
    ::_exit(joinServiceLoop(true));
}

// One operation on `name`: a lookup, and a call on what it found unless it is a lookup alone.
// False on any failure.
bool operate(ServiceManager& manager, const String16& name, int32_t value, Operation operation) {
    // Built once per process, so that converting the token is not part of each timed call.
    static const String16 token{std::u16string_view(kLoadToken)};
    const sp<IBinder> object = manager.findService(name);
    if (!object) {
        return false;
    }
    if (operation == Operation::kLookUp) {
        return true;
    }
    Parcel request;
    request.writeInterfaceToken(token);
    request.writeInt32(value);
    Parcel reply;
    int32_t answer = 0;
    return object->invoke(kIncrementCode, request, &reply, 0) == kOk &&
           reply.readInt32(&answer) == kOk &&
           answer == static_cast<int32_t>(static_cast<uint32_t>(value) + 1);
}

// What the clients write and the parent reads after they end: per client its errors and the
// operations it finished, then every latency, client by client.
struct Shared {
    // Also the base address for munmap; null means the mapping failed.
    uint64_t* errors;
    uint64_t* finished;
    uint64_t* latenciesNs;
    size_t bytes;  // of the mapping, which starts at `errors`
};

Shared mapShared(size_t clients, size_t iterations) {
    Shared shared{};
    // Two counters per client, then the latencies. With 8 clients and 1000 iterations that is 16 +
    // 8000 = 8016 words, or 64128 bytes, and client 2's latencies start at word 16 + 2000.
    // Anonymous memory starts zeroed, so a client that never runs reads as zero finished.
    shared.bytes = (2 * clients + clients * iterations) * sizeof(uint64_t);
    void* base =
        ::mmap(nullptr, shared.bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        return shared;
    }
    shared.errors = static_cast<uint64_t*>(base);
    shared.finished = shared.errors + clients;
    shared.latenciesNs = shared.finished + clients;
    return shared;
}

struct ClientPlan {
    size_t index = 0;
    size_t clients = 0;
    size_t iterations = 0;
    Operation operation = Operation::kLookUpAndCall;
    bool sweep = false;
};

[[noreturn]] void clientMain(const std::string& socketPath, const std::vector<String16>& names,
                             const ClientPlan& plan, const Shared& shared, int connectedFd,
                             int startFd) {
    const size_t index = plan.index;
    const size_t iterations = plan.iterations;
    ::setenv(kServiceManagerSocketVariable, socketPath.c_str(), 1);
    const sp<ServiceManager> manager = defaultServiceManager();
    const char connected = 1;
    // The byte is sent even without a manager, because the parent counts one per client before it
    // starts the run. Such a client then exits with nothing finished, and all its iterations
    // become errors.
    if (::write(connectedFd, &connected, 1) != 1 || !manager) {
        ::_exit(1);
    }
    char byte = 0;
    // No byte is ever sent here: the read returns 0 when the last write end closes.
    while (::read(startFd, &byte, 1) < 0 && errno == EINTR) {
    }
    if (plan.sweep) {
        // Strides split the names without overlap: of 10 names, client 1 of 3 takes 1, 4 and 7.
        // Sweep failures count as errors, but sweep operations are neither timed nor counted as
        // finished.
        for (size_t name = index; name < names.size(); name += plan.clients) {
            if (!operate(*manager, names[name], static_cast<int32_t>(name), plan.operation)) {
                ++shared.errors[index];
            }
        }
    }
    // Seeds differ per client and repeat from run to run. The + 1 matters: this generator turns
    // seed 0 into 1, so clients 0 and 1 would otherwise draw the same names.
    std::minstd_rand random(static_cast<std::minstd_rand::result_type>(index + 1));
    // `names` must not be empty, or the upper bound wraps around.
    std::uniform_int_distribution<size_t> pick(0, names.size() - 1);
    uint64_t* latencies = shared.latenciesNs + index * iterations;
    for (size_t i = 0; i < iterations; ++i) {
        const auto start = Clock::now();
        if (!operate(*manager, names[pick(random)], static_cast<int32_t>(i), plan.operation)) {
            ++shared.errors[index];
        }
        latencies[i] = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        // Advanced only after the latency is stored, so a client that dies midway leaves
        // `finished` covering complete entries. Failed operations are timed and counted here too.
        shared.finished[index] = i + 1;
    }
    ::_exit(0);
}

}  // namespace

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // Ends and reaps the child held so far, which blocks until it exits.
        stop();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

int Child::stop() {
    // Guards kill() as well: a pid of 0 or -1 would signal a whole group of processes.
    if (pid_ <= 0) {
        return 0;
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
}

Child startServiceManager(const std::string& binary, const std::string& socketPath,
                          const std::string& logPath) {
    Pipe ready = makePipe();
    const UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!ready.read || !log) {
        return Child();
    }
    const std::string readyFd = std::to_string(ready.write.get());
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The readiness channel must survive exec: clear its close-on-exec flag.
        if (::dup2(log.get(), STDERR_FILENO) < 0 || ::fcntl(ready.write.get(), F_SETFD, 0) != 0) {
            ::_exit(127);
        }
        ::setenv(kReadyFdVariable, readyFd.c_str(), 1);
        ::execl(binary.c_str(), binary.c_str(), "--socket", socketPath.c_str(), nullptr);
        // Reached only if exec failed; stderr is the log by now, so the message lands there.
        std::fprintf(stderr, "velorin-load: cannot run %s\n", binary.c_str());
        ::_exit(127);
    }
    return awaitReady(pid, std::move(ready));
}

Child startProcess(const std::function<void(int readyFd)>& body) {
    Pipe ready = makePipe();
    if (!ready.read) {
        return Child();
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ready.read.reset();
        // Released so that the descriptor stays open for `body`, which receives a bare number.
        body(ready.write.release());
        ::_exit(1);
    }
    return awaitReady(pid, std::move(ready));
}

Child startServingProcess(const std::string& socketPath, const std::vector<String16>& names) {
    return startProcess([&](int readyFd) { serve(socketPath, names, readyFd); });
}

RunResult runClients(const std::string& socketPath, const std::vector<String16>& names,
                     size_t clients, size_t iterations, Operation operation, bool sweep) {
    RunResult result;
    const Shared shared = mapShared(clients, iterations);
    Pipe connected = makePipe();
    Pipe start = makePipe();
    if (shared.errors == nullptr || !connected.read || !start.read) {
        result.errors = clients * iterations;
        return result;
    }
    std::vector<pid_t> pids;
    for (size_t index = 0; index < clients; ++index) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Each client must drop its inherited write end, or its own copy would keep the start
            // pipe from ever reaching end of file.
            start.write.reset();
            clientMain(socketPath, names, ClientPlan{index, clients, iterations, operation, sweep},
                       shared, connected.write.get(), start.read.get());
        }
        if (pid > 0) {
            pids.push_back(pid);
        }
    }
    connected.write.reset();
    start.read.reset();
    // Every client has connected (or ended) before any starts.
    char byte = 0;
    for (size_t count = 0; count < pids.size() && ::read(connected.read.get(), &byte, 1) == 1;) {
        ++count;
    }
    const auto begin = Clock::now();
    // One close wakes all waiting clients at once; the clock is read just before, so no client's
    // work precedes `begin`.
    start.write.reset();
    for (const pid_t pid : pids) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    for (size_t index = 0; index < clients; ++index) {
        const uint64_t finished = shared.finished[index];
        // Unfinished operations count as failed: a client that dies after 400 of 1000 with 3
        // failures adds 3 + 600 = 603.
        result.errors += shared.errors[index] + (iterations - finished);
        const uint64_t* latencies = shared.latenciesNs + index * iterations;
        // Copies finished entries only; the zeros after them would pull the percentiles down.
        result.latenciesNs.insert(result.latenciesNs.end(), latencies, latencies + finished);
    }
    ::munmap(shared.errors, shared.bytes);
    return result;
}

}  // namespace velorin::load
