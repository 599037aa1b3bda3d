// Shared inside platform/crypto: CryptoAPI's flat output structures, laid out
// in the caller's buffer with every pointer pointing into that buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/crypto/cryptmsg.h"

namespace platform::crypto::detail {

// Lays a flat structure out in the caller's buffer: a first pass counts, a
// second pass (with a buffer that is large enough) writes.
class Flat {
 public:
  explicit Flat(BYTE* base) : base_(base) {}
  void* Take(std::size_t size, std::size_t align = alignof(std::max_align_t)) {
    used_ = (used_ + align - 1) / align * align;
    void* p = base_ == nullptr ? nullptr : base_ + used_;
    used_ += size;
    return p;
  }
  template <class T>
  T* New(std::size_t count = 1) {
    auto* p = static_cast<T*>(Take(sizeof(T) * count, alignof(T)));
    if (p != nullptr) {
      for (std::size_t i = 0; i < count; ++i) new (p + i) T();
    }
    return p;
  }
  BYTE* Copy(const std::vector<std::uint8_t>& b) {
    auto* p = static_cast<BYTE*>(Take(b.size(), 1));
    if (p != nullptr && !b.empty()) std::memcpy(p, b.data(), b.size());
    return p;
  }
  CRYPTOAPI_BLOB CopyBlob(const std::vector<std::uint8_t>& b) {
    return CRYPTOAPI_BLOB{static_cast<DWORD>(b.size()), b.empty() ? nullptr : Copy(b)};
  }
  char* Text(const std::string& s) {
    auto* p = static_cast<char*>(Take(s.size() + 1, 1));
    if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
  }
  wchar_t* Wide(const std::wstring& s) {
    auto* p = static_cast<wchar_t*>(Take((s.size() + 1) * sizeof(wchar_t), alignof(wchar_t)));
    if (p != nullptr) std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
    return p;
  }
  std::size_t used() const { return used_; }

 private:
  BYTE* base_;
  std::size_t used_ = 0;
};

// Runs a two-pass layout: size query (null `out`), short buffer
// (ERROR_MORE_DATA with the size needed), or the data.
template <class Fill>
BOOL Produce(void* out, DWORD* out_size, Fill fill) {
  if (out_size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Flat counter(nullptr);
  fill(counter);
  const std::size_t needed = counter.used();
  if (out == nullptr) {
    *out_size = static_cast<DWORD>(needed);
    return 1;
  }
  if (*out_size < needed) {
    *out_size = static_cast<DWORD>(needed);
    SetLastError(ERROR_MORE_DATA);
    return 0;
  }
  std::memset(out, 0, needed);
  Flat writer(static_cast<BYTE*>(out));
  fill(writer);
  *out_size = static_cast<DWORD>(needed);
  return 1;
}

// Plain bytes out through the same size-query protocol.
inline BOOL ProduceBytes(BYTE* out, DWORD* out_size, const std::vector<std::uint8_t>& bytes) {
  return Produce(out, out_size, [&](Flat& flat) { flat.Copy(bytes); });
}

}  // namespace platform::crypto::detail
