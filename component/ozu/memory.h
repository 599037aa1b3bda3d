// Framework memory: allocator objects, and the strings and vectors that carry
// the allocator their buffer came from across component boundaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "component/ozu/object.h"

namespace ozu {

struct IAllocator : IObject {
  static constexpr iid_t kIid = 0x9CCA5603u;
  virtual result_t Alloc(std::size_t size, void** block) = 0;               // slot 3
  virtual result_t Realloc(void* block, std::size_t size, void** out) = 0;  // slot 4
  virtual void Free(void* block) = 0;                                       // slot 5

 protected:
  ~IAllocator() = default;
};

namespace memory {
// A null allocator means the process heap.
void* Allocate(IAllocator* allocator, std::size_t size);  // null on failure
void Deallocate(IAllocator* allocator, void* block);
}  // namespace memory

// The allocator handle that strings and vectors carry: one reference held.
class abi_v1_allocator {
 public:
  abi_v1_allocator() = default;
  explicit abi_v1_allocator(IAllocator* allocator) : allocator_(allocator) {
    if (allocator_) allocator_->AddRef();
  }
  abi_v1_allocator(const abi_v1_allocator& other) : abi_v1_allocator(other.allocator_) {}
  abi_v1_allocator(abi_v1_allocator&& other) noexcept
      : allocator_(std::exchange(other.allocator_, nullptr)) {}
  abi_v1_allocator& operator=(abi_v1_allocator other) noexcept {
    std::swap(allocator_, other.allocator_);
    return *this;
  }
  ~abi_v1_allocator() {
    if (allocator_) allocator_->Release();
  }

  IAllocator* get() const { return allocator_; }
  void* allocate(std::size_t size) const { return memory::Allocate(allocator_, size); }
  void deallocate(void* block) const { memory::Deallocate(allocator_, block); }
  void swap(abi_v1_allocator& other) noexcept { std::swap(allocator_, other.allocator_); }
  friend bool operator==(const abi_v1_allocator& a, const abi_v1_allocator& b) {
    return a.allocator_ == b.allocator_;
  }

 private:
  IAllocator* allocator_ = nullptr;
};

namespace types {

template <class CharT>
struct string_limits;
template <>
struct string_limits<char> {
  static constexpr std::size_t kMax = 0xFFFFFFFDu;
};
template <>
struct string_limits<char16_t> {
  static constexpr std::size_t kMax = 0x7FFFFFFEu;
};

// A terminated string whose buffer belongs to its allocator. Short texts stay in
// a 16-byte inline buffer (15 narrow or 7 wide characters).
template <class CharT>
class basic_string_t {
 public:
  static constexpr std::size_t kInlineCapacity = 16 / sizeof(CharT) - 1;
  using value_type = CharT;
  using size_type = std::size_t;
  using view_type = std::basic_string_view<CharT>;

  basic_string_t() { inline_[0] = 0; }
  explicit basic_string_t(const abi_v1_allocator& allocator) : allocator_(allocator) {
    inline_[0] = 0;
  }
  basic_string_t(const CharT* first, std::size_t count, const abi_v1_allocator& allocator = {})
      : allocator_(allocator) {
    inline_[0] = 0;
    append(first, count);
  }
  basic_string_t(view_type text,
                 const abi_v1_allocator& allocator = {})  // NOLINT: implicit on purpose
      : basic_string_t(text.data(), text.size(), allocator) {}
  basic_string_t(const CharT* text)  // NOLINT
      : basic_string_t(view_type(text)) {}
  basic_string_t(const basic_string_t& other) : basic_string_t(other.view(), other.allocator_) {}
  basic_string_t(basic_string_t&& other) noexcept : allocator_(other.allocator_) {
    inline_[0] = 0;
    swap(other);
  }
  basic_string_t& operator=(const basic_string_t& other) {
    if (this != &other) {
      basic_string_t copy(other);
      swap(copy);
    }
    return *this;
  }
  basic_string_t& operator=(basic_string_t&& other) noexcept {
    basic_string_t moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~basic_string_t() { release(); }

  const CharT* c_str() const { return data_; }
  const CharT* data() const { return data_; }
  CharT* data() { return data_; }
  std::size_t size() const { return length_; }
  std::size_t length() const { return length_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return length_ == 0; }
  bool is_inline() const { return data_ == inline_; }
  const abi_v1_allocator& get_allocator() const { return allocator_; }
  view_type view() const { return view_type(data_, length_); }
  operator view_type() const { return view(); }  // NOLINT
  const CharT* begin() const { return data_; }
  const CharT* end() const { return data_ + length_; }
  CharT operator[](std::size_t i) const { return data_[i]; }
  CharT& operator[](std::size_t i) { return data_[i]; }

  void clear() {
    length_ = 0;
    data_[0] = 0;
  }

  void reserve(std::size_t count) {
    if (count <= capacity_) return;
    if (count > string_limits<CharT>::kMax) throw std::length_error("ozu::basic_string_t::reserve");
    reallocate(count);
  }

  // Opens room for `count` characters at `pos` (contents undefined there).
  void resize_extra_at(std::size_t pos, std::size_t count) {
    if (pos > length_) pos = length_;
    if (capacity_ - length_ >= count) {
      std::memmove(data_ + pos + count, data_ + pos, (length_ - pos) * sizeof(CharT));
      length_ += count;
      data_[length_] = 0;
      return;
    }
    if (count > string_limits<CharT>::kMax - length_) {
      throw std::length_error("ozu::basic_string_t::resize_extra_at");
    }
    const std::size_t new_length = length_ + count;
    std::size_t new_capacity = capacity_ * 2;
    if (new_capacity < new_length) new_capacity = new_length;
    if (new_capacity > string_limits<CharT>::kMax) new_capacity = string_limits<CharT>::kMax;
    auto* block = static_cast<CharT*>(allocator_.allocate((new_capacity + 1) * sizeof(CharT)));
    if (block == nullptr) throw std::bad_alloc();
    std::memcpy(block, data_, pos * sizeof(CharT));
    std::memcpy(block + pos + count, data_ + pos, (length_ - pos) * sizeof(CharT));
    block[new_length] = 0;
    if (!is_inline()) allocator_.deallocate(data_);
    data_ = block;
    length_ = new_length;
    capacity_ = new_capacity;
  }

  basic_string_t& append(const CharT* first, std::size_t count) {
    if (count == 0) return *this;
    // The source may lie inside this string; copy it aside when it does.
    if (first >= data_ && first < data_ + length_ + 1) {
      basic_string_t copy(first, count, allocator_);
      return append(copy.data_, count);
    }
    const std::size_t at = length_;
    resize_extra_at(at, count);
    std::memcpy(data_ + at, first, count * sizeof(CharT));
    return *this;
  }
  basic_string_t& append(view_type text) { return append(text.data(), text.size()); }
  basic_string_t& operator+=(view_type text) { return append(text); }
  basic_string_t& operator+=(CharT c) { return append(&c, 1); }
  void push_back(CharT c) { append(&c, 1); }

  basic_string_t& insert(std::size_t pos, view_type text) {
    basic_string_t copy(text, allocator_);
    if (pos > length_) pos = length_;
    resize_extra_at(pos, copy.size());
    std::memcpy(data_ + pos, copy.data_, copy.size() * sizeof(CharT));
    return *this;
  }

  void swap(basic_string_t& other) noexcept {
    // Inline buffers move by value; heap buffers by pointer.
    CharT tmp[kInlineCapacity + 1];
    const bool this_inline = is_inline();
    const bool other_inline = other.is_inline();
    std::memcpy(tmp, inline_, sizeof(inline_));
    std::memcpy(inline_, other.inline_, sizeof(inline_));
    std::memcpy(other.inline_, tmp, sizeof(inline_));
    CharT* this_data = data_;
    data_ = other_inline ? inline_ : other.data_;
    other.data_ = this_inline ? other.inline_ : this_data;
    std::swap(length_, other.length_);
    std::swap(capacity_, other.capacity_);
    allocator_.swap(other.allocator_);
  }

  friend bool operator==(const basic_string_t& a, const basic_string_t& b) {
    return a.view() == b.view();
  }
  friend bool operator==(const basic_string_t& a, view_type b) { return a.view() == b; }

 private:
  void reallocate(std::size_t new_capacity) {
    auto* block = static_cast<CharT*>(allocator_.allocate((new_capacity + 1) * sizeof(CharT)));
    if (block == nullptr) throw std::bad_alloc();
    std::memcpy(block, data_, (length_ + 1) * sizeof(CharT));
    if (!is_inline()) allocator_.deallocate(data_);
    data_ = block;
    capacity_ = new_capacity;
  }
  void release() {
    if (!is_inline()) allocator_.deallocate(data_);
    data_ = inline_;
    capacity_ = kInlineCapacity;
    length_ = 0;
  }

  CharT* data_ = inline_;
  std::size_t length_ = 0;
  std::size_t capacity_ = kInlineCapacity;
  abi_v1_allocator allocator_;
  CharT inline_[kInlineCapacity + 1];
};

using string_t = basic_string_t<char>;
using wstring_t = basic_string_t<char16_t>;  // UTF-16, as the framework carries wide text

// A vector whose storage comes from its allocator.
template <class T>
class vector_t {
 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  vector_t() = default;
  explicit vector_t(const abi_v1_allocator& allocator) : allocator_(allocator) {}
  vector_t(std::initializer_list<T> items) {
    reserve(items.size());
    for (const T& item : items) push_back(item);
  }
  vector_t(const vector_t& other) : allocator_(other.allocator_) {
    reserve(other.size());
    for (const T& item : other) push_back(item);
  }
  vector_t(vector_t&& other) noexcept { swap(other); }
  vector_t& operator=(vector_t other) noexcept {
    swap(other);
    return *this;
  }
  ~vector_t() {
    clear();
    if (begin_) allocator_.deallocate(begin_);
  }

  static constexpr std::size_t max_size() {
    return static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T);
  }

  T* begin() { return begin_; }
  T* end() { return end_; }
  const T* begin() const { return begin_; }
  const T* end() const { return end_; }
  T* data() { return begin_; }
  const T* data() const { return begin_; }
  std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }
  std::size_t capacity() const { return static_cast<std::size_t>(cap_ - begin_); }
  bool empty() const { return begin_ == end_; }
  T& operator[](std::size_t i) { return begin_[i]; }
  const T& operator[](std::size_t i) const { return begin_[i]; }
  T& back() { return end_[-1]; }
  const abi_v1_allocator& get_allocator() const { return allocator_; }

  void reserve(std::size_t count) {
    if (count > max_size()) throw std::length_error("vector::reserve");
    if (count <= capacity()) return;
    T* block = static_cast<T*>(allocator_.allocate(count * sizeof(T)));
    if (block == nullptr) throw std::bad_alloc();
    const std::size_t n = size();
    if constexpr (std::is_nothrow_move_constructible_v<T>) {
      std::uninitialized_move(begin_, end_, block);
    } else {
      try {
        std::uninitialized_copy(begin_, end_, block);
      } catch (...) {
        allocator_.deallocate(block);
        throw;
      }
    }
    std::destroy(begin_, end_);
    if (begin_) allocator_.deallocate(begin_);
    begin_ = block;
    end_ = block + n;
    cap_ = block + count;
  }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (end_ == cap_) grow(size() + 1);
    ::new (static_cast<void*>(end_)) T(std::forward<Args>(args)...);
    return *end_++;
  }
  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  void pop_back() { std::destroy_at(--end_); }

  void resize(std::size_t count) {
    if (count < size()) {
      std::destroy(begin_ + count, end_);
      end_ = begin_ + count;
      return;
    }
    reserve(count);
    while (size() < count) emplace_back();
  }

  void clear() {
    std::destroy(begin_, end_);
    end_ = begin_;
  }

  void swap(vector_t& other) noexcept {
    std::swap(begin_, other.begin_);
    std::swap(end_, other.end_);
    std::swap(cap_, other.cap_);
    allocator_.swap(other.allocator_);
  }

  friend bool operator==(const vector_t& a, const vector_t& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }

 private:
  void grow(std::size_t needed) {
    if (needed > max_size()) throw std::length_error("vector::reserve");
    std::size_t next = capacity() * 2;
    if (next < needed) next = needed;
    if (next > max_size()) next = max_size();
    reserve(next);
  }

  T* begin_ = nullptr;
  T* end_ = nullptr;
  T* cap_ = nullptr;
  abi_v1_allocator allocator_;
};

}  // namespace types
}  // namespace ozu
