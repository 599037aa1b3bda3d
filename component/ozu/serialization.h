// Serialization descriptors of plain record structures: the contract by which a
// component serializes or reads a record it was handed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "component/ozu/memory.h"

namespace ozu {

namespace ser {
// Value type codes.
inline constexpr std::uint32_t kUInt8 = 0x0F;
inline constexpr std::uint32_t kUInt16 = 0x11;
inline constexpr std::uint32_t kUInt32 = 0x12;
inline constexpr std::uint32_t kUInt64 = 0x13;
inline constexpr std::uint32_t kWideString = 0x21;
inline constexpr std::uint32_t kBool = 0x26;
inline constexpr std::uint32_t kDateTime = 0x27;
inline constexpr std::uint32_t kNarrowString = 0x40;
// Field flags.
inline constexpr std::uint32_t kPlain = 0;
inline constexpr std::uint32_t kFixedArray = 0x4000;
inline constexpr std::uint32_t kVector = 0x2000;
inline constexpr std::uint32_t kRecordVector = 0x12000;
inline constexpr std::uint32_t kRecord = 0x20010000;
inline constexpr std::uint32_t kValueVector = 0x25;
inline constexpr std::uint32_t kRename = 0x20040080;
inline constexpr std::uint32_t kEndOfTable = 0xFFFFFFFF;
}  // namespace ser

struct SerObjDescriptor;

// Element access of a framework vector field, without knowing its type.
struct SerVectorHelper {
  virtual ~SerVectorHelper() = default;
  virtual std::size_t Size(const void* vector) const = 0;
  virtual void* At(void* vector, std::size_t index) const = 0;
  virtual void Resize(void* vector, std::size_t count) const = 0;
  virtual std::size_t ElementSize() const = 0;
  // The descriptor of a record element; 0x8000004C for plain values.
  virtual result_t GetElementDescriptor(const SerObjDescriptor** out) const {
    if (out) *out = nullptr;
    return result::kNotFound;
  }

  // Checked access: 0x80000046 for a null argument or an index out of range.
  result_t GetElement(void* vector, std::size_t index, void** out) const {
    if (vector == nullptr || out == nullptr || index >= Size(vector)) {
      return result::kInvalidArgument;
    }
    *out = At(vector, index);
    return result::kOk;
  }
};

template <class T>
struct SerVectorHelperImpl : SerVectorHelper {
  std::size_t Size(const void* v) const override {
    return static_cast<const types::vector_t<T>*>(v)->size();
  }
  void* At(void* v, std::size_t i) const override {
    return &(*static_cast<types::vector_t<T>*>(v))[i];
  }
  void Resize(void* v, std::size_t n) const override {
    static_cast<types::vector_t<T>*>(v)->resize(n);
  }
  std::size_t ElementSize() const override { return sizeof(T); }
  result_t GetElementDescriptor(const SerObjDescriptor** out) const override;
  static const SerVectorHelper* Instance() {
    static const SerVectorHelperImpl helper;
    return &helper;
  }
};

using GetSerObjDescriptorFn = const SerObjDescriptor* (*)();

// One field of a record, in table order.
struct SerFieldDescriptor {
  std::uint32_t type;  // a type code or the type id of an embedded record
  const char* name;
  std::uint32_t flags;
  std::uint32_t offset;  // in the structure
  std::uint32_t size;    // bytes
  std::uint32_t reserved20;
  std::uint32_t reserved24;
  const SerVectorHelper* vector_helper;  // vectors
  GetSerObjDescriptorFn descriptor;      // embedded records and value vectors
  std::uint32_t reserved32;
};

struct SerObjDescriptor {
  virtual ~SerObjDescriptor() = default;
  std::uint32_t type_id;
  const char* name;
  std::uint32_t size;
  const SerFieldDescriptor* fields;
  const SerObjDescriptor* self;

  SerObjDescriptor(std::uint32_t id, const char* n, std::uint32_t s, const SerFieldDescriptor* f)
      : type_id(id), name(n), size(s), fields(f), self(this) {}

  // A record's life in raw storage of `size` bytes: made, copied into,
  // assigned, ended.
  virtual void Construct(void* at) const = 0;
  virtual void CopyConstruct(void* at, const void* from) const = 0;
  virtual void Assign(void* to, const void* from) const = 0;
  virtual void Destroy(void* at) const = 0;
};

// The descriptor of a record type T, which names kTypeId, kName and kFields.
template <class T>
struct SerObjDescriptorImpl : SerObjDescriptor {
  SerObjDescriptorImpl() : SerObjDescriptor(T::kTypeId, T::kName, sizeof(T), T::kFields) {}
  void Construct(void* at) const override { ::new (at) T(); }
  void CopyConstruct(void* at, const void* from) const override {
    ::new (at) T(*static_cast<const T*>(from));
  }
  void Assign(void* to, const void* from) const override {
    *static_cast<T*>(to) = *static_cast<const T*>(from);
  }
  void Destroy(void* at) const override { static_cast<T*>(at)->~T(); }
};

// Function-local singleton per type: created on first use, thread-safe.
template <class T>
const SerObjDescriptor* GetSerObjDescriptor() {
  static const SerObjDescriptorImpl<T> descriptor;
  return &descriptor;
}

template <class T>
result_t SerVectorHelperImpl<T>::GetElementDescriptor(const SerObjDescriptor** out) const {
  if (out == nullptr) return result::kInvalidArgument;
  if constexpr (requires { T::kFields; }) {
    *out = GetSerObjDescriptor<T>();
    return result::kOk;
  } else {
    *out = nullptr;
    return result::kNotFound;
  }
}

// The descriptor of a plain unsigned 64-bit value, for value vectors.
struct SerUInt64Value {
  static constexpr std::uint32_t kTypeId = ser::kUInt64;
  static constexpr const char* kName = "uint64";
  static const SerFieldDescriptor kFields[];
  std::uint64_t value;
};

}  // namespace ozu
