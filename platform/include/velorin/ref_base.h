// Intrusive reference counting: RefBase and the strong reference sp<T>.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "velorin/export.h"

namespace velorin {

// Base of every reference-counted object. The object is deleted when its last strong reference
// goes. `id` names the reference that takes or drops the count (sp passes its own address); it
// is there for debugging and plays no part in the count.
class VELORIN_API RefBase {
  public:
    void incStrong(const void* id) const;
    void decStrong(const void* id) const;
    // Takes a strong reference only while the object still has one: false once its last one has
    // gone and it is being deleted. For a table that finds objects by key and must never bring
    // back one that is going.
    bool tryIncStrong(const void* id) const;
    int32_t strongCount() const { return strong_.load(std::memory_order_relaxed); }

  protected:
    RefBase() = default;
    virtual ~RefBase();
    // Called once, just before the object is deleted by its last decStrong.
    virtual void onLastStrongRef() {}

  public:
    RefBase(const RefBase&) = delete;
    RefBase& operator=(const RefBase&) = delete;

  private:
    mutable std::atomic<int32_t> strong_{0};
};

// A strong reference: the object's address or null. Copying a non-null reference calls
// incStrong(&copy) and destroying one calls decStrong(this); a null reference calls neither.
template <typename T>
class sp {
  public:
    sp() = default;
    sp(std::nullptr_t) {}                           // NOLINT(google-explicit-constructor)
    sp(T* object) : object_(object) { acquire(); }  // NOLINT(google-explicit-constructor)
    sp(const sp& other) : object_(other.object_) { acquire(); }
    sp(sp&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    sp(const sp<U>& other) : object_(other.get()) {  // NOLINT(google-explicit-constructor)
        acquire();
    }
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    sp(sp<U>&& other) noexcept : object_(other.release()) {}  // NOLINT
    ~sp() { drop(); }

    sp& operator=(sp other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }

    // Makes an object and returns the first strong reference to it.
    template <typename... Args>
    static sp make(Args&&... args) {
        return sp(new T(std::forward<Args>(args)...));
    }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }
    void clear() { *this = nullptr; }

    // Hands the count to the caller (used by converting moves).
    T* release() { return std::exchange(object_, nullptr); }

    friend bool operator==(const sp& a, const sp& b) { return a.object_ == b.object_; }
    friend bool operator==(const sp& a, std::nullptr_t) { return a.object_ == nullptr; }

  private:
    void acquire() {
        if (object_ != nullptr)
            object_->incStrong(this);
    }
    void drop() {
        if (object_ != nullptr)
            object_->decStrong(this);
    }

    T* object_ = nullptr;
};

}  // namespace velorin
