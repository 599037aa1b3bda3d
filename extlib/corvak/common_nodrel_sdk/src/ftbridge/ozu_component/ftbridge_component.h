// The file-transfer bridge as a framework component: the bridge object over
// one core, its factory and the generic object factory the component's
// entry function hands to the update engine's locator.
#pragma once

#include <cstdint>

#include "component/ozu/factory.h"
#include "component/ozu/memory.h"

namespace file_transfer_bridge {

// The framework's file record: createTime in 100 ns since 1601-01-01 UTC.
struct FileInfo {
  bool isDirectory = false;
  bool readPermission = false;
  std::int64_t createTime = 0;
  std::uint32_t fullFileSize = 0;
};

struct IFileTransferBridge : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0xF6AD18B7u;
  virtual ozu::result_t Connect() = 0;
  virtual ozu::result_t ConnectToMasterServer() = 0;
  virtual ozu::result_t ConnectUsingOnlyUA() = 0;
  virtual ozu::result_t GetRemoteLocation(ozu::types::wstring_t& location) = 0;
  virtual ozu::result_t GetFileInfo(const ozu::types::wstring_t& path, FileInfo& info) = 0;
  virtual ozu::result_t GetNextFileChunk(const ozu::types::wstring_t& path, std::int32_t start,
                                         void* buffer, std::int32_t needed,
                                         std::uint32_t& received) = 0;
  virtual ozu::result_t Disconnect() = 0;

 protected:
  ~IFileTransferBridge() = default;
};

struct IFileTransferBridgeFactory : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x1566C4E1u;
  virtual ozu::result_t CreateFileTransferBridge(IFileTransferBridge** bridge) = 0;

 protected:
  ~IFileTransferBridgeFactory() = default;
};

// The class id the factory service is registered under, with the interface
// list {IFileTransferBridgeFactory::kIid}.
inline constexpr std::uint32_t kFactoryClassId = 0x5260F5C4u;

// Result codes of the component.
namespace result {
inline constexpr ozu::result_t kNoSession = 0xA0430002u;
inline constexpr ozu::result_t kBusy = 0xA0430003u;
inline constexpr ozu::result_t kNoMemory = 0xA0430004u;
inline constexpr ozu::result_t kNoConnection = 0xA0430005u;
inline constexpr ozu::result_t kConnectFailed = 0xA0430006u;
inline constexpr ozu::result_t kExchangeFailed = 0xA0430010u;
inline constexpr ozu::result_t kPartial = 0x20430001u;
inline constexpr ozu::result_t kCancelled = 0x80000051u;
inline constexpr ozu::result_t kTimeout = 0x80000221u;
inline constexpr ozu::result_t kFileNotFound = 0x80010102u;
inline constexpr ozu::result_t kPlatformError = 0x80010100u;
}  // namespace result

// Core codes as framework result codes.
ozu::result_t ConnectResultCode(int core);
ozu::result_t FileResultCode(int core);

// The component's entry function: the generic object factory of the factory
// service for kFactoryClassId; 0x80000043 and no object for any other id.
ozu::result_t GetObjectFactory(ozu::IServiceLocator* locator, std::uint32_t class_id,
                               ozu::IObjectFactory** factory);

}  // namespace file_transfer_bridge
