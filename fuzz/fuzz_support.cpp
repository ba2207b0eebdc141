#include "fuzz_support.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>

namespace velorin::fuzz {

void checkFailed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

size_t countOpenDescriptors() {
    DIR* directory = ::opendir("/proc/self/fd");
    VELORIN_FUZZ_CHECK(directory != nullptr);
    size_t count = 0;
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(directory);
    return count;  // the directory's own descriptor is counted on every call alike
}

}  // namespace velorin::fuzz
