#include "process_key.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "velorin/unique_fd.h"

namespace velorin::servicemanager {
namespace {

// Pids stay below 2^22 (the kernel's PID_MAX_LIMIT), so the start time takes the bits above them.
constexpr unsigned kPidBits = 22;
constexpr protocol::ProcessKey kRandomKeyBit = protocol::ProcessKey{1} << 63;

// The 22nd field of /proc/PID/stat: the start time. The second field, the command name, is in
// parentheses and may hold spaces and parentheses of its own, so fields are counted from the last
// ')'.
bool readStartTime(pid_t pid, uint64_t* startTime) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) {
        return false;
    }
    std::array<char, 1024> buffer{};
    ssize_t length = -1;
    do {
        length = ::read(file.get(), buffer.data(), buffer.size());
    } while (length < 0 && errno == EINTR);
    if (length <= 0) {
        return false;
    }
    const std::string_view text(buffer.data(), static_cast<size_t>(length));
    const size_t commandEnd = text.rfind(')');
    if (commandEnd == std::string_view::npos) {
        return false;
    }
    // After ") " come field 3 (the state) and on; the start time is field 22.
    size_t position = commandEnd + 1;
    for (int field = 3; field < 22; ++field) {
        position = text.find(' ', position + 1);
        if (position == std::string_view::npos) {
            return false;
        }
    }
    const char* begin = text.data() + position + 1;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(begin, end, *startTime);
    return error == std::errc() && stop != begin;
}

}  // namespace

protocol::ProcessKey processKeyOf(pid_t pid) {
    uint64_t startTime = 0;
    if (pid > 0 && static_cast<uint64_t>(pid) < (uint64_t{1} << kPidBits) &&
        readStartTime(pid, &startTime) && startTime < (kRandomKeyBit >> kPidBits)) {
        return (startTime << kPidBits) | static_cast<uint64_t>(pid);
    }
    protocol::ProcessKey key = 0;
    while (::getrandom(&key, sizeof key, 0) != static_cast<ssize_t>(sizeof key)) {
        if (errno != EINTR) {
            break;  // no randomness at all: the bit alone still keeps it apart from every pid's
        }
    }
    return key | kRandomKeyBit;
}

}  // namespace velorin::servicemanager
