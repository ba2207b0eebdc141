#include "velorin/ref_base.h"

namespace velorin {

RefBase::~RefBase() = default;

void RefBase::incStrong(const void* /*id*/) const {
    // A new reference is always made from an existing one, which keeps the object alive, so the
    // increment needs no ordering.
    strong_.fetch_add(1, std::memory_order_relaxed);
}

bool RefBase::tryIncStrong(const void* /*id*/) const {
    int32_t count = strong_.load(std::memory_order_relaxed);
    while (count > 0) {
        if (strong_.compare_exchange_weak(count, count + 1, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

void RefBase::decStrong(const void* /*id*/) const {
    // acq_rel: every use of the object through other references happens before its deletion.
    if (strong_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        auto* self = const_cast<RefBase*>(this);
        self->onLastStrongRef();
        delete self;
    }
}

}  // namespace velorin
