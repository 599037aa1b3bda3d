// Intrusive reference counting for objects that are handed along a chain
// (error contexts, database handles). Counts are plain integers: the objects
// belong to one thread at a time.
#pragma once

#include <cstdint>
#include <utility>

namespace cctool::util {

struct ref_counter_basic_strategy {
  static void increment(std::int32_t& count) { ++count; }
  static std::int32_t decrement(std::int32_t& count) { return --count; }
};

template <class Strategy>
class ref_counter_impl {
 public:
  virtual ~ref_counter_impl() = default;

  void add_ref() const { Strategy::increment(count_); }
  void release() const {
    if (Strategy::decrement(count_) == 0) delete this;
  }
  std::int32_t ref_count() const { return count_; }

 protected:
  ref_counter_impl() = default;
  ref_counter_impl(const ref_counter_impl&) : count_(0) {}
  ref_counter_impl& operator=(const ref_counter_impl&) { return *this; }

 private:
  mutable std::int32_t count_ = 0;
};

// Counted pointer over ref_counter_impl objects; taking a fresh object adds
// its first reference.
template <class T>
class ref_ptr {
 public:
  ref_ptr() = default;
  ref_ptr(T* p) : p_(p) {  // NOLINT(google-explicit-constructor)
    if (p_) p_->add_ref();
  }
  ref_ptr(const ref_ptr& other) : p_(other.p_) {
    if (p_) p_->add_ref();
  }
  ref_ptr(ref_ptr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ~ref_ptr() {
    if (p_) p_->release();
  }
  ref_ptr& operator=(ref_ptr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace cctool::util
