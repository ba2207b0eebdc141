// Vector value.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace velorin {

// Wraps a std::vector and grows only at its end. Indexes are not checked, and add() may move the
// items, which leaves earlier references and iterators dangling unless reserve() made room.
// Iteration gives read-only items.
template <typename T>
class Vector {
  public:
    Vector() = default;

    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const T& operator[](size_t index) const { return items_[index]; }
    T& operator[](size_t index) { return items_[index]; }

    void add(const T& item) { items_.push_back(item); }
    void add(T&& item) { items_.push_back(std::move(item)); }
    void reserve(size_t count) { items_.reserve(count); }
    void clear() { items_.clear(); }

    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

  private:
    std::vector<T> items_;
};

}  // namespace velorin
