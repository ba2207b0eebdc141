/*
 * Runs a table of callables through tryAllocate(), expecting kOk when one returns and kNoMemory
 * when one throws. That covers std::bad_alloc and also the std::length_error that reserve() throws
 * for one element more than max_size().
 */
#include "base/allocation.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <vector>

namespace velorin {
namespace {

TEST(TryAllocateTest, TurnsWantOfMemoryIntoAStatus) {
    const struct {
        const char* name;
        std::function<void()> allocate;
        status_t status;
    } cases[] = {
        {"allocates", [] { std::vector<int>(16).push_back(1); }, kOk},
        {"no memory", [] { throw std::bad_alloc(); }, kNoMemory},
        {"past what a container holds",
         [] { std::vector<int>().reserve(std::vector<int>().max_size() + 1); }, kNoMemory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tryAllocate(c.allocate), c.status);
    }
}

}  // namespace
}  // namespace velorin
