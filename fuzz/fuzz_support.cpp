#include "fuzz_support.h"

#include <dirent.h>

namespace velorin::fuzz {

size_t countOpenDescriptors() {
    DIR* directory = ::opendir("/proc/self/fd");
    VELORIN_ASSERT(directory != nullptr);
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
