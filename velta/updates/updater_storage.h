// The update engine's state between runs: the storage provider over
// "pstor.xml" of the update folder, where every engine service keeps a node
// named after its class id, and the key/value storage "update_kvsrg".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace updater_storage {

using result_t = std::uint32_t;
inline constexpr result_t kFileInUse = 0x80010104u;
inline constexpr result_t kNotStorage = 0x80000059u;
inline constexpr result_t kKeyPresent = 0x80010105u;
inline constexpr result_t kNotFound = 0x8000004Cu;

class UpdaterStorageProviderImpl;

}  // namespace updater_storage

namespace platform::xml {
class Document;
}

namespace updater_storage {

// The storage files' reading and writing (also used by the key/value storage).
result_t ReadDocument(const std::wstring& path, const wchar_t* root_name,
                      std::shared_ptr<platform::xml::Document>* document);
result_t WriteDocument(const std::wstring& path, const platform::xml::Document& document);

// One service's node: named values and child nodes.
class PersistentStorageImpl {
 public:
  PersistentStorageImpl(UpdaterStorageProviderImpl& provider, std::wstring name);
  const std::wstring& GetName() const { return name_; }
  std::optional<std::wstring> GetValue(const std::wstring& name) const;
  void SetValue(const std::wstring& name, const std::wstring& value);
  // The provider writes the whole file.
  result_t Flush();

 private:
  friend class UpdaterStorageProviderImpl;

  UpdaterStorageProviderImpl& provider_;
  std::wstring name_;
  std::map<std::wstring, std::wstring> values_;
};

class UpdaterStorageProviderImpl {
 public:
  // The final construction over `path` (the expansion of "%Data%/pstor.xml"):
  // up to three attempts while the file is in use (`retry_pause_ms` apart),
  // and a file that is not a readable storage is deleted and made anew (its
  // state is lost). Null with *result set when the provider cannot be made.
  static std::unique_ptr<UpdaterStorageProviderImpl> Create(const std::wstring& path,
                                                            result_t* result,
                                                            std::uint32_t retry_pause_ms = 1000);

  // The node "0x<class id in lower-case hex>", made when missing; the same
  // node for every request of one class id.
  std::shared_ptr<PersistentStorageImpl> GetStorageForService(std::uint32_t class_id);
  result_t Flush();
  static std::wstring NodeName(std::uint32_t class_id);

 private:
  explicit UpdaterStorageProviderImpl(std::wstring path) : path_(std::move(path)) {}
  result_t Load();

  std::wstring path_;
  std::mutex mutex_;
  std::map<std::wstring, std::shared_ptr<PersistentStorageImpl>> nodes_;
};

}  // namespace updater_storage

namespace VELTA::updater_helper {

// An indexed key/value storage on one file, one "key=value" line each
// (escaped), written whole on every change.
class KeyValueStorage {
 public:
  explicit KeyValueStorage(std::wstring path);
  updater_storage::result_t get(const std::wstring& key, std::wstring* value) const;
  // Inserts; a key already present has its value replaced.
  updater_storage::result_t set(const std::wstring& key, const std::wstring& value);
  updater_storage::result_t remove(const std::wstring& key);

 private:
  updater_storage::result_t Save() const;
  std::wstring path_;
  std::map<std::wstring, std::wstring> values_;
};

}  // namespace VELTA::updater_helper
