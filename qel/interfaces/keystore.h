// The key store's records and interfaces, shared with the components that
// read the cloud network's keys.
#pragma once

#include <cstddef>
#include <cstdint>

#include "component/ozu/memory.h"
#include "component/ozu/serialization.h"

namespace crypto {

struct KeyData {
  static constexpr std::uint32_t kTypeId = 0x01CD69EDu;
  static constexpr const char* kName = "KeyData";
  static const ozu::SerFieldDescriptor kFields[];
  std::uint32_t format = 0;
  ozu::types::vector_t<std::uint8_t> data;
  bool operator==(const KeyData&) const = default;
};

}  // namespace crypto

namespace qel::secman {

using ozu::iid_t;
using ozu::result_t;

struct CryptoKeyInfo {
  static constexpr std::uint32_t kTypeId = 0x4AB6F487u;
  static constexpr const char* kName = "CryptoKeyInfo";
  static const ozu::SerFieldDescriptor kFields[];
  std::uint32_t type = 0;
  std::uint32_t keyId = 0;
  std::uint32_t ctime = 0;
  std::uint32_t ttl = 0;
  ozu::types::vector_t<crypto::KeyData> pubKeys;
  ozu::types::vector_t<crypto::KeyData> privKeys;
  bool operator==(const CryptoKeyInfo&) const = default;
};

struct IKeyVisitor {
  virtual ~IKeyVisitor() = default;
  virtual void Reserved0() {}
  virtual void Reserved1() {}
  virtual void Reserved2() {}
  virtual result_t Visit(const CryptoKeyInfo& key) = 0;  // slot 3
};

struct IKeyStore : ozu::IObject {
  static constexpr iid_t kIid = 0xEDD8C06Cu;
  // A pointer into the store, valid until it changes; 0x8000004C when absent.
  virtual result_t FindKey(std::uint32_t key_id, const CryptoKeyInfo** out) = 0;
  virtual result_t EnumKeys(IKeyVisitor* visitor) = 0;
  virtual result_t Load(const ozu::types::wstring_t& path) = 0;

 protected:
  ~IKeyStore() = default;
};

struct IKeyStoreWriter : ozu::IObject {
  static constexpr iid_t kIid = 0x797E8D55u;
  virtual result_t AddKey(const CryptoKeyInfo& key) = 0;
  virtual result_t Save(const ozu::types::wstring_t& path) = 0;
  virtual result_t RemoveKey(std::uint32_t key_id) = 0;

 protected:
  ~IKeyStoreWriter() = default;
};

}  // namespace qel::secman

// offsetof on records with framework vectors is conditionally supported; GCC
// and Clang give the layout offset.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

inline const ozu::SerFieldDescriptor crypto::KeyData::kFields[] = {
    {ozu::ser::kUInt32, "format", ozu::ser::kPlain, offsetof(crypto::KeyData, format),
     sizeof(std::uint32_t), 0, 0, nullptr, nullptr, 0},
    {ozu::ser::kUInt8, "data", ozu::ser::kVector, offsetof(crypto::KeyData, data),
     sizeof(crypto::KeyData::data), 0, 0, ozu::SerVectorHelperImpl<std::uint8_t>::Instance(),
     nullptr, 0},
    {0, nullptr, ozu::ser::kEndOfTable, 0, 0, 0, 0, nullptr, nullptr, 0},
};

inline const ozu::SerFieldDescriptor qel::secman::CryptoKeyInfo::kFields[] = {
    {ozu::ser::kUInt32, "type", ozu::ser::kPlain, offsetof(CryptoKeyInfo, type),
     sizeof(std::uint32_t), 0, 0, nullptr, nullptr, 0},
    {ozu::ser::kUInt32, "keyId", ozu::ser::kPlain, offsetof(CryptoKeyInfo, keyId),
     sizeof(std::uint32_t), 0, 0, nullptr, nullptr, 0},
    {ozu::ser::kUInt32, "ctime", ozu::ser::kPlain, offsetof(CryptoKeyInfo, ctime),
     sizeof(std::uint32_t), 0, 0, nullptr, nullptr, 0},
    {ozu::ser::kUInt32, "ttl", ozu::ser::kPlain, offsetof(CryptoKeyInfo, ttl),
     sizeof(std::uint32_t), 0, 0, nullptr, nullptr, 0},
    {crypto::KeyData::kTypeId, "pubKeys", ozu::ser::kRecordVector, offsetof(CryptoKeyInfo, pubKeys),
     sizeof(CryptoKeyInfo::pubKeys), 0, 0, ozu::SerVectorHelperImpl<crypto::KeyData>::Instance(),
     &ozu::GetSerObjDescriptor<crypto::KeyData>, 0},
    {crypto::KeyData::kTypeId, "privKeys", ozu::ser::kRecordVector,
     offsetof(CryptoKeyInfo, privKeys), sizeof(CryptoKeyInfo::privKeys), 0, 0,
     ozu::SerVectorHelperImpl<crypto::KeyData>::Instance(),
     &ozu::GetSerObjDescriptor<crypto::KeyData>, 0},
    {0, nullptr, ozu::ser::kEndOfTable, 0, 0, 0, 0, nullptr, nullptr, 0},
};

#pragma GCC diagnostic pop
