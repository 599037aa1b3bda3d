// The abstract tree every serializer writes into and reads from: containers of
// tagged values, child containers and fixed-size arrays. The back end behind
// the interfaces decides the stored form (binary image, XML, JSON).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cctool::Serialization {

// Key of an entry. The in-memory tree looks up by id, the XML and JSON back
// ends by name; serializers keep the two in one-to-one correspondence.
struct Tag {
  std::uint32_t id;
  const wchar_t* name;
};

inline constexpr Tag VersionInfoTag{0xFF00, L"__VersionInfo"};

struct VersionInfo {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
};

using ByteVector = std::vector<std::uint8_t>;

class IArray;

class IContainer {
 public:
  virtual ~IContainer() = default;

  virtual bool Contains(const Tag& tag) const = 0;

  virtual void Put(const Tag& tag, const ByteVector& value) = 0;
  virtual void Put(const Tag& tag, bool value) = 0;
  virtual void Put(const Tag& tag, const std::wstring& value) = 0;
  virtual void Put(const Tag& tag, const std::string& value) = 0;
  virtual void Put(const Tag& tag, std::uint64_t value) = 0;
  virtual void Put(const Tag& tag, std::int64_t value) = 0;
  virtual void Put(const Tag& tag, std::uint32_t value) = 0;
  virtual void Put(const Tag& tag, std::int32_t value) = 0;
  virtual void Put(const Tag& tag, std::uint16_t value) = 0;
  virtual void Put(const Tag& tag, std::int16_t value) = 0;
  virtual void Put(const Tag& tag, char value) = 0;
  virtual void Put(const Tag& tag, std::uint8_t value) = 0;
  // Default form: a two-element array [major, minor] of unsigned 16-bit values.
  virtual void PutVersion(const Tag& tag, const VersionInfo& version);

  virtual void Get(const Tag& tag, ByteVector& value) const = 0;
  virtual void Get(const Tag& tag, bool& value) const = 0;
  virtual void Get(const Tag& tag, std::wstring& value) const = 0;
  virtual void Get(const Tag& tag, std::string& value) const = 0;
  virtual void Get(const Tag& tag, std::uint64_t& value) const = 0;
  virtual void Get(const Tag& tag, std::int64_t& value) const = 0;
  virtual void Get(const Tag& tag, std::uint32_t& value) const = 0;
  virtual void Get(const Tag& tag, std::int32_t& value) const = 0;
  virtual void Get(const Tag& tag, std::uint16_t& value) const = 0;
  virtual void Get(const Tag& tag, std::int16_t& value) const = 0;
  virtual void Get(const Tag& tag, char& value) const = 0;
  virtual void Get(const Tag& tag, std::uint8_t& value) const = 0;
  virtual void GetVersion(const Tag& tag, VersionInfo& version) const;
  // An optional entry in one look-up: true with the value when the entry is
  // present and reads as that kind; false, value untouched, when it is absent
  // or holds something else. Never throws for either. The default asks
  // Contains, then Get.
  virtual bool TryGet(const Tag& tag, bool& value) const;
  virtual bool TryGet(const Tag& tag, std::wstring& value) const;

  virtual std::shared_ptr<IArray> CreateArray(const Tag& tag, std::uint32_t count) = 0;
  virtual std::shared_ptr<IArray> GetArray(const Tag& tag) = 0;
  virtual std::shared_ptr<const IArray> GetArray(const Tag& tag) const = 0;
  virtual std::shared_ptr<IContainer> CreateContainer(const Tag& tag) = 0;
  virtual std::shared_ptr<IContainer> GetContainer(const Tag& tag) = 0;
  virtual std::shared_ptr<const IContainer> GetContainer(const Tag& tag) const = 0;
};

class IArray {
 public:
  virtual ~IArray() = default;

  virtual std::uint32_t Size() const = 0;

  virtual void Put(std::uint32_t index, const ByteVector& value) = 0;
  virtual void Put(std::uint32_t index, bool value) = 0;
  virtual void Put(std::uint32_t index, const std::wstring& value) = 0;
  virtual void Put(std::uint32_t index, const std::string& value) = 0;
  virtual void Put(std::uint32_t index, std::uint64_t value) = 0;
  virtual void Put(std::uint32_t index, std::int64_t value) = 0;
  virtual void Put(std::uint32_t index, std::uint32_t value) = 0;
  virtual void Put(std::uint32_t index, std::int32_t value) = 0;
  virtual void Put(std::uint32_t index, std::uint16_t value) = 0;
  virtual void Put(std::uint32_t index, std::int16_t value) = 0;
  virtual void Put(std::uint32_t index, char value) = 0;
  virtual void Put(std::uint32_t index, std::uint8_t value) = 0;

  virtual void Get(std::uint32_t index, ByteVector& value) const = 0;
  virtual void Get(std::uint32_t index, bool& value) const = 0;
  virtual void Get(std::uint32_t index, std::wstring& value) const = 0;
  virtual void Get(std::uint32_t index, std::string& value) const = 0;
  virtual void Get(std::uint32_t index, std::uint64_t& value) const = 0;
  virtual void Get(std::uint32_t index, std::int64_t& value) const = 0;
  virtual void Get(std::uint32_t index, std::uint32_t& value) const = 0;
  virtual void Get(std::uint32_t index, std::int32_t& value) const = 0;
  virtual void Get(std::uint32_t index, std::uint16_t& value) const = 0;
  virtual void Get(std::uint32_t index, std::int16_t& value) const = 0;
  virtual void Get(std::uint32_t index, char& value) const = 0;
  virtual void Get(std::uint32_t index, std::uint8_t& value) const = 0;

  virtual std::shared_ptr<IArray> CreateArray(std::uint32_t index, std::uint32_t count) = 0;
  virtual std::shared_ptr<IArray> GetArray(std::uint32_t index) = 0;
  virtual std::shared_ptr<const IArray> GetArray(std::uint32_t index) const = 0;
  virtual std::shared_ptr<IContainer> CreateContainer(std::uint32_t index) = 0;
  virtual std::shared_ptr<IContainer> GetContainer(std::uint32_t index) = 0;
  virtual std::shared_ptr<const IContainer> GetContainer(std::uint32_t index) const = 0;
};

class IGetBinarySupport {
 public:
  virtual ~IGetBinarySupport() = default;
  // The serialized image of the whole tree below this container; with append
  // the image follows the bytes already in out, otherwise it replaces them.
  virtual bool GetBinary(ByteVector& out, bool append) const = 0;
};

template <class Binary, class Container>
class IExtendedContainer : public Container, public Binary {};

using IContainerWithBinary = IExtendedContainer<IGetBinarySupport, IContainer>;

// GetBinary of a container whose back end offers it; false otherwise.
inline bool GetBinary(const IContainer& container, ByteVector& out, bool append) {
  const auto* binary = dynamic_cast<const IGetBinarySupport*>(&container);
  return binary && binary->GetBinary(out, append);
}

using IContainerPtr = std::shared_ptr<IContainer>;
using IConstContainerPtr = std::shared_ptr<const IContainer>;
using IArrayPtr = std::shared_ptr<IArray>;
using IConstArrayPtr = std::shared_ptr<const IArray>;

}  // namespace cctool::Serialization
