// tryAllocate: an allocation whose size a peer or a caller chose, as a status.
#pragma once

#include <new>
#include <stdexcept>
#include <utility>

#include "velorin/status.h"

namespace velorin {

// Runs `allocate` (a resize, reserve or copy) and gives kNoMemory when the memory is not there,
// kOk otherwise. Every allocation whose size a peer or a caller chooses goes through here, after
// the size was checked against its limit; the rest follow the policy in velorin/status.h.
template <typename Allocate>
[[nodiscard]] status_t tryAllocate(Allocate&& allocate) noexcept {
    try {
        std::forward<Allocate>(allocate)();
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    } catch (const std::length_error&) {
        return kNoMemory;  // more than the container can hold: no memory could hold it either
    }
    return kOk;
}

}  // namespace velorin
