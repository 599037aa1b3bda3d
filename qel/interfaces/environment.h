// The environment services the cloud-client components find in their locator:
// text macros, security tokens, the machine id, MD5 digests, the key/value
// cache, the data cache with expiry and the P2P senders.
#pragma once

#include <cstdint>

#include "component/ozu/environment.h"
#include "component/ozu/io.h"
#include "component/ozu/memory.h"
#include "component/ozu/object.h"

namespace ozu {

using ByteVector = types::vector_t<std::uint8_t>;

}  // namespace ozu

namespace token {

using ozu::iid_t;
using ozu::result_t;

struct IToken : ozu::IObject {
  static constexpr iid_t kIid = 0x8A26F7B8u;
  // 0, or the Win32 error ORed with 0xA0000000.
  virtual result_t Impersonate() = 0;

 protected:
  ~IToken() = default;
};

struct ITokenProvider : ozu::IObject {
  static constexpr iid_t kIid = 0xE5DB9697u;
  virtual result_t GetCurrentToken(IToken** out) = 0;
  virtual result_t LogonUser(const ozu::types::wstring_t& user,
                             const ozu::types::wstring_t& password, IToken** out) = 0;
  virtual result_t GetImpersonationToken(IToken** out) = 0;
  virtual result_t GetRevertToSelfToken(IToken** out) = 0;

 protected:
  ~ITokenProvider() = default;
};

}  // namespace token

namespace qel::requirements {

struct IMachineIdProvider : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0xE619EE58u;
  virtual ozu::result_t GetMachineId(std::uint8_t (*id)[16]) = 0;
  virtual ~IMachineIdProvider() = default;
};

}  // namespace qel::requirements

namespace md5_cache {

struct IHashMD5 : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x9156751Bu;
  virtual ozu::result_t CalcMD5ByIO(ozu::IIO* stream, std::uint32_t flags,
                                    std::uint8_t (*digest)[16]) = 0;
  virtual ozu::result_t CalcMD5ByPath(const ozu::types::wstring_t& path, std::uint32_t flags,
                                      std::uint8_t (*digest)[16]) = 0;

 protected:
  ~IHashMD5() = default;
};

}  // namespace md5_cache

namespace data_storage {

struct IObjectsCache : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0xFD330CCEu;
  virtual ozu::result_t Put(const ozu::ByteVector& key, const ozu::ByteVector& value) = 0;
  // 0x8000004C for an absent key, `value` untouched.
  virtual ozu::result_t Get(const ozu::ByteVector& key, ozu::ByteVector* value) = 0;
  virtual ozu::result_t Reserved5() = 0;

 protected:
  ~IObjectsCache() = default;
};

}  // namespace data_storage

namespace qel {

struct IDataCache : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x605283F3u;
  virtual ozu::result_t Set(const ozu::ByteVector& key, const ozu::ByteVector& value,
                            std::uint32_t ttl_seconds) = 0;
  // 0 and the value; 0x49 for an entry found expired (removed); 0x8000004B
  // for an absent key.
  virtual ozu::result_t Get(const ozu::ByteVector& key, ozu::ByteVector* value,
                            std::uint32_t* remaining_seconds) = 0;
  virtual ozu::result_t Reserved5() = 0;
  virtual ~IDataCache() = default;
};

// The cloud client's file senders.
struct IP2PSender : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x00775386u;
  virtual ozu::result_t Send(ozu::IIO* stream, const char* upload_name, std::uint32_t mode) = 0;

 protected:
  ~IP2PSender() = default;
};

struct IP2PSenderAsync : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x187E3729u;
  virtual ozu::result_t Send(std::uint32_t a, std::uint32_t b, const std::uint8_t (*digest)[16],
                             ozu::IIO* stream, const char* upload_name, std::uint32_t c,
                             std::uint32_t d) = 0;

 protected:
  ~IP2PSenderAsync() = default;
};

}  // namespace qel
