/*
 * Reads a bounded regular file through a single descriptor: the checks and the read concern the
 * same open file, even if the path is pointed elsewhere meanwhile. Results are errno values, which
 * the other function turns into words.
 */
#include "small_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "velorin/unique_fd.h"

namespace velorin::servicemanager {

std::string readFailureReason(int error, size_t maxBytes) {
    if (error == EINVAL) {
        return "not a regular file";
    }
    if (error == EFBIG) {
        return "larger than " + std::to_string(maxBytes) + " bytes";
    }
    return std::strerror(error);
}

int readSmallFile(const std::string& path, size_t maxBytes, struct stat* info, std::string* text) {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the type check
    // below can refuse it.
    const UniqueFd file(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!file) {
        return errno;
    }
    if (::fstat(file.get(), info) != 0) {
        return errno;
    }
    if (!S_ISREG(info->st_mode)) {
        return EINVAL;
    }
    if (static_cast<uint64_t>(info->st_size) > maxBytes) {
        return EFBIG;
    }
    // Room for what fstat saw, not for the limit (the names' state may be allowed megabytes), and
    // one byte more, to see a file that grew since.
    text->assign(static_cast<size_t>(info->st_size) + 1, '\0');
    // A read may return less than asked, so the loop runs until end of file or a full buffer.
    size_t filled = 0;
    while (filled < text->size()) {
        const ssize_t got = ::read(file.get(), text->data() + filled, text->size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return errno;
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<size_t>(got);
    }
    // If fstat saw 10 bytes, the buffer has 11; filling the last one proves growth. A file that
    // shrank is cut to what was read.
    if (filled > static_cast<size_t>(info->st_size)) {
        return EFBIG;
    }
    text->resize(filled);
    return 0;
}

}  // namespace velorin::servicemanager
