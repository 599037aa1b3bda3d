// The update engine's state between runs: the storage provider over
// "pstor.xml" of the update folder, where every engine service keeps a node
// named after its class id. The provider is a framework object of the update
// task's locator (class 0x1C756242), made when the engine first asks for it;
// services made in the locator find their node through it as well.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "component/ozu/object.h"
#include "component/ozu/service_locator.h"
#include "component/ozu_utils/services.h"

namespace platform::xml {
class Document;
}

namespace updater_storage {

using result_t = std::uint32_t;
inline constexpr result_t kFileInUse = 0x80010104u;
inline constexpr result_t kNotStorage = 0x80000059u;
inline constexpr result_t kNotFound = 0x8000004Cu;

inline constexpr std::uint32_t kUpdaterStorageProviderClass = 0x1C756242u;

// The storage files' reading and writing.
result_t ReadDocument(const std::wstring& path, const wchar_t* root_name,
                      std::shared_ptr<platform::xml::Document>* document);
result_t WriteDocument(const std::wstring& path, const platform::xml::Document& document);

// The storage node of one engine service: named text values. The framework
// asks for it as 0x0EECD30A, the engine as 0xFCBEDE64; both are this node.
struct IPersistentStorage : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0xFCBEDE64u;
  static constexpr ozu::iid_t kServiceStorageIid = 0x0EECD30Au;
  virtual result_t GetName(std::wstring* name) = 0;
  // kNotFound for a name without a value.
  virtual result_t GetValue(const std::wstring& name, std::wstring* value) = 0;
  virtual result_t SetValue(const std::wstring& name, const std::wstring& value) = 0;
  // Writes the whole storage file.
  virtual result_t Flush() = 0;

 protected:
  ~IPersistentStorage() = default;
};

// The framework's storage-provider interface with its id.
struct IUpdaterStorageProvider : ozu_utils::IStorageProvider {
  static constexpr ozu::iid_t kIid = 0xF57D9D72u;

 protected:
  ~IUpdaterStorageProvider() = default;
};

class UpdaterStorageProviderImpl;

struct StorageNode {
  std::wstring name;
  std::map<std::wstring, std::wstring> values;
};

// One wrapper per request; the node behind it is the provider's.
class PersistentStorageImpl : public ozu::Object<PersistentStorageImpl, IPersistentStorage> {
 public:
  PersistentStorageImpl(ozu::objptr<UpdaterStorageProviderImpl> provider,
                        std::shared_ptr<StorageNode> node);
  result_t QueryInterface(ozu::iid_t iid, void** out) override;
  result_t GetName(std::wstring* name) override;
  result_t GetValue(const std::wstring& name, std::wstring* value) override;
  result_t SetValue(const std::wstring& name, const std::wstring& value) override;
  result_t Flush() override;

  // The node's identity, for tests.
  const StorageNode* Node() const { return node_.get(); }

 private:
  ozu::objptr<UpdaterStorageProviderImpl> provider_;
  std::shared_ptr<StorageNode> node_;
};

class UpdaterStorageProviderImpl
    : public ozu::Object<UpdaterStorageProviderImpl, IUpdaterStorageProvider> {
 public:
  // The final construction over `path` (the expansion of "%Data%/pstor.xml"):
  // up to three attempts while the file is in use (`retry_pause_ms` apart),
  // and a file that is not a readable storage is deleted and made anew (its
  // state is lost). Null with *result set when the provider cannot be made.
  static ozu::objptr<UpdaterStorageProviderImpl> Create(const std::wstring& path, result_t* result,
                                                        std::uint32_t retry_pause_ms = 1000);
  // The same over the locator's environment ("%Data%/pstor.xml"; "pstor.xml"
  // when the expansion fails).
  static ozu::objptr<UpdaterStorageProviderImpl> Create(ozu::IServiceLocator* locator,
                                                        result_t* result);

  // IStorageProvider: the node "0x<class id in lower-case hex>", made when
  // missing, answered as IPersistentStorage.
  result_t GetStorageForService(std::uint32_t class_id, void** out) override;
  // The same node of every request of one class id.
  std::shared_ptr<StorageNode> NodeFor(std::uint32_t class_id);
  result_t Flush();
  const std::wstring& Path() const { return path_; }
  static std::wstring NodeName(std::uint32_t class_id);

 private:
  explicit UpdaterStorageProviderImpl(std::wstring path) : path_(std::move(path)) {}
  result_t Load();

  std::wstring path_;
  std::mutex mutex_;
  std::map<std::wstring, std::shared_ptr<StorageNode>> nodes_;
};

// The factory entry point of class 0x1C756242: the provider over the
// locator's "%Data%/pstor.xml", or the failed final construction's result.
result_t GetUpdaterStorageProviderFactory(ozu::IServiceLocator* locator, std::uint32_t class_id,
                                          ozu::IObjectFactory** out);

}  // namespace updater_storage
