#include "extlib/corvak/common_nodrel_sdk/src/ftbridge/ozu_component/ftbridge_component.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "component/ozu/exception.h"
#include "component/ozu/text.h"
#include "component/ozu_utils/services.h"
#include "extlib/corvak/common_nodrel_sdk/src/ftbridge/ozu_component/ftbridge_core.h"

namespace file_transfer_bridge {

namespace {

constexpr std::int64_t kUnixEpochIn1601Seconds = 11644473600;

// A framework path as a wide string; false for text that is no UTF-16 (a
// lone surrogate).
bool ToWide(const ozu::types::wstring_t& text, std::wstring& out) {
  out.clear();
  const char16_t* p = text.data();
  const char16_t* end = p + text.size();
  while (p < end) {
    std::uint32_t cp = 0;
    const std::size_t units = ozu::text::Utf16ToCodePoint(p, end, &cp);
    if (units == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.push_back(static_cast<wchar_t>(cp));
    p += units;
  }
  return true;
}

ozu::types::wstring_t ToFramework(const std::wstring& text) {
  ozu::types::wstring_t out;
  for (const wchar_t c : text) {
    char16_t units[2];
    const std::size_t n = ozu::text::CodePointToUtf16(static_cast<std::uint32_t>(c), units);
    out.append(ozu::types::wstring_t::view_type(units, n));
  }
  return out;
}

class FileTranferBridgeImpl final
    : public ozu::Object<FileTranferBridgeImpl, IFileTransferBridge, ozu_utils::IShutdown> {
 public:
  explicit FileTranferBridgeImpl(ozu::IServiceLocator* locator) : locator_(locator) {}

  // Makes the core.
  ozu::result_t Initialize() {
    try {
      core_ = std::make_unique<QVFT::FileTransferBridgeImpl>();
      return ozu::result::kOk;
    } catch (...) {
      return ozu::ResultFromCurrentExceptionWithLocator(locator_.get(), "");
    }
  }

  ozu::result_t Connect() override {
    return Guarded([&] { return ConnectResultCode(core_->Connect()); });
  }
  ozu::result_t ConnectToMasterServer() override {
    return Guarded([&] { return ConnectResultCode(core_->ConnectToMasterServer()); });
  }
  ozu::result_t ConnectUsingOnlyUA() override {
    return Guarded([&] { return ConnectResultCode(core_->ConnectUsingOnlyUA()); });
  }
  ozu::result_t GetRemoteLocation(ozu::types::wstring_t& location) override {
    return Guarded([&] {
      std::vector<wchar_t> buffer(core_->GetRemoteLocation(nullptr, 0), L'\0');
      core_->GetRemoteLocation(buffer.data(), buffer.size());
      location = ToFramework(std::wstring(buffer.data()));
      return ozu::result::kOk;
    });
  }
  ozu::result_t GetFileInfo(const ozu::types::wstring_t& path, FileInfo& info) override {
    return Guarded([&] {
      std::wstring file;
      if (!ToWide(path, file)) return ozu::result::kUnspecified;
      QVFT::FileInfo core_info;
      const int code = core_->GetFileInfo(file, core_info);
      if (code == 0) {
        info.isDirectory = core_info.isDirectory;
        info.readPermission = core_info.readPermission;
        info.createTime = (static_cast<std::int64_t>(core_info.createTime) +
                           kUnixEpochIn1601Seconds) *
                          10000000;
        info.fullFileSize = core_info.fullFileSize;
      }
      return FileResultCode(code);
    });
  }
  ozu::result_t GetNextFileChunk(const ozu::types::wstring_t& path, std::int32_t start,
                                 void* buffer, std::int32_t needed,
                                 std::uint32_t& received) override {
    return Guarded([&] {
      std::wstring file;
      if (!ToWide(path, file)) return ozu::result::kUnspecified;
      std::uint32_t size = received;
      const int code = core_->GetNextFileChunk(file, start, buffer, needed, size);
      received = size;
      return FileResultCode(code);
    });
  }
  ozu::result_t Disconnect() override {
    return Guarded([&] {
      core_->Disconnect();
      return ozu::result::kOk;
    });
  }
  ozu::result_t Shutdown() override {
    core_->Stop();
    return ozu::result::kOk;
  }

 private:
  template <class Work>
  ozu::result_t Guarded(Work work) {
    try {
      return work();
    } catch (...) {
      return ozu::ResultFromCurrentExceptionWithLocator(locator_.get(), "");
    }
  }

  ozu::objptr<ozu::IServiceLocator> locator_;
  std::unique_ptr<QVFT::FileTransferBridgeImpl> core_;
};

class FileTransferBridgeFactory final
    : public ozu::Object<FileTransferBridgeFactory, IFileTransferBridgeFactory> {
 public:
  // The factory lives as the locator's service: it does not hold the
  // locator, which would keep both alive for ever.
  explicit FileTransferBridgeFactory(ozu::IServiceLocator* locator) : locator_(locator) {}

  ozu::result_t CreateFileTransferBridge(IFileTransferBridge** bridge) override {
    if (bridge == nullptr) return ozu::result::kInvalidArgument;
    FileTranferBridgeImpl* object = nullptr;
    try {
      object = new FileTranferBridgeImpl(locator_);
    } catch (...) {
      return ozu::ResultFromCurrentExceptionWithLocator(locator_,
                                                        "Exception during object construction: ");
    }
    const ozu::result_t initialized = object->Initialize();
    if (initialized != ozu::result::kOk) {
      object->Release();
      return initialized;
    }
    const ozu::result_t code =
        object->QueryInterface(IFileTransferBridge::kIid, reinterpret_cast<void**>(bridge));
    object->Release();
    return code;
  }

 private:
  ozu::IServiceLocator* locator_;
};

class GenericObjectFactory final : public ozu::Object<GenericObjectFactory, ozu::IObjectFactory> {
 public:
  ozu::result_t CreateInstance(ozu::IServiceLocator* locator, ozu::iid_t iid,
                               void** out) override {
    if (out == nullptr) return ozu::result::kInvalidArgument;
    try {
      auto* factory = new FileTransferBridgeFactory(locator);
      const ozu::result_t code = factory->QueryInterface(iid, out);
      factory->Release();
      return code;
    } catch (...) {
      return ozu::ResultFromCurrentExceptionWithLocator(locator,
                                                        "Exception during object construction: ");
    }
  }
};

}  // namespace

ozu::result_t ConnectResultCode(int core) {
  switch (core) {
    case 0: return ozu::result::kOk;
    case 1: return result::kNoSession;
    case 2: return result::kBusy;
    case 3: return result::kNoMemory;
    case 4: return result::kNoConnection;
    case 5: return result::kConnectFailed;
    case 7: return result::kCancelled;
    case 8: return result::kTimeout;
    default: return result::kPlatformError;
  }
}

ozu::result_t FileResultCode(int core) {
  switch (core) {
    case 0: return ozu::result::kOk;
    case 1: return result::kNoSession;
    case 2: return result::kPartial;
    case 3: return ozu::result::kInvalidArgument;
    case 4: return result::kFileNotFound;
    case 5: return result::kTimeout;
    case 6: return result::kExchangeFailed;
    case 7: return result::kBusy;
    default: return result::kPlatformError;
  }
}

ozu::result_t GetObjectFactory(ozu::IServiceLocator*, std::uint32_t class_id,
                               ozu::IObjectFactory** factory) {
  if (factory == nullptr) return ozu::result::kInvalidArgument;
  *factory = nullptr;
  if (class_id != kFactoryClassId) return ozu::result::kNotImplemented;
  auto* object = new (std::nothrow) GenericObjectFactory;
  if (object == nullptr) return ozu::result::kOutOfMemory;
  const ozu::result_t code =
      object->QueryInterface(ozu::IObjectFactory::kIid, reinterpret_cast<void**>(factory));
  object->Release();
  return code;
}

}  // namespace file_transfer_bridge
