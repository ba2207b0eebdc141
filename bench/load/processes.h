// The processes of a load run: a private daemon, the serving process with its names, and the
// clients that look the names up and call them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "velorin/string16.h"

namespace velorin::load {

// A child process; ended with SIGTERM and reaped by stop() or the destructor.
class Child {
  public:
    Child() = default;
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    Child& operator=(Child&& other) noexcept;
    ~Child() { stop(); }

    pid_t pid() const { return pid_; }
    // SIGTERM and its wait status; 0 when there was no child.
    int stop();

  private:
    pid_t pid_ = -1;
};

// Forks a process that runs `body` with the descriptor on which it says it is ready (a line end,
// as VELORIN_READY_FD takes it; joinServiceLoop() writes it), and waits until it does. `body` must
// not return: the process ends with _exit. An invalid Child when it ends first.
Child startProcess(const std::function<void(int readyFd)>& body);

// Starts `binary` --socket `socketPath`, its log going to `logPath`, and waits until it says it
// is ready. An invalid Child when it ends first.
Child startServiceManager(const std::string& binary, const std::string& socketPath,
                          const std::string& logPath);

// Forks a process that registers each of `names` for one object and serves it: code 1 takes an
// int32 (after the interface token kLoadToken) and answers it plus one. Waits until it serves.
inline constexpr const char16_t* kLoadToken = u"velorin.load.ILoad";
inline constexpr uint32_t kIncrementCode = 1;
Child startServingProcess(const std::string& socketPath, const std::vector<String16>& names);

// What each client operation does.
enum class Operation {
    kLookUpAndCall,  // a lookup and one call on the object it found
    kLookUp,         // a lookup alone: the reference goes unused
};

// What the clients of a run measured.
struct RunResult {
    std::vector<uint64_t> latenciesNs;  // one per finished operation
    uint64_t errors = 0;                // failed operations, and all of a client that crashed
    double seconds = 0;                 // from the common start to the last client's end
};

// Runs `clients` processes, each doing `iterations` operations on a random name, started
// together once all have connected. With `sweep`, the clients first operate on every name once
// between them (each process keeps some memory per name it has served).
RunResult runClients(const std::string& socketPath, const std::vector<String16>& names,
                     size_t clients, size_t iterations, Operation operation, bool sweep = false);

}  // namespace velorin::load
