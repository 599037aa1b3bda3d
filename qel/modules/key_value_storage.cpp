// Our stand-in of the cloud client's "key_value_storage" module: the indexed
// key-value storage factory opens a small store kept in one file through the
// locator's file factory (qel/modules/key_value_file.h); every length is
// checked against the bytes left. A change rewrites the file.
#include <map>
#include <mutex>
#include <vector>

#include "component/ozu/io.h"
#include "component/sco/modules/module_object.h"
#include "qel/interfaces/cloud.h"
#include "qel/modules/id_object.h"
#include "qel/modules/key_value_file.h"
#include "qel/modules/module_services.h"

namespace {

using ozu::result_t;
namespace result = ozu::result;
using Bytes = std::vector<std::uint8_t>;

// Bounds the file both when Open reads it and when Save writes it, so a store that was saved is
// never too large to open again.
constexpr std::uint64_t kMaxFile = 16u << 20;

Bytes Bytes_(const ozu::types::vector_t<std::uint8_t>& v) {
  return Bytes(v.begin(), v.end());
}

// One open store. Get is served from the map in memory and does not touch the file; mutex_ covers
// the map and the file together, so two changes through one object cannot interleave.
class Storage : public sco_module::ModuleObject<Storage, kvs::IKeyValueStorage> {
 public:
  Storage(ozu::IServiceLocator* locator, ozu::types::wstring_t path, std::map<Bytes, Bytes> entries)
      : services_(locator), path_(std::move(path)), entries_(std::move(entries)) {}

  result_t Put(const ozu::types::vector_t<std::uint8_t>& key,
               const ozu::types::vector_t<std::uint8_t>& value) override {
    std::lock_guard lock(mutex_);
    // The change is made on a copy, so a failed Save leaves entries_ as it was and Get keeps
    // giving the old value.
    auto changed = entries_;
    changed[Bytes_(key)] = Bytes_(value);
    return Save(std::move(changed));
  }

  result_t Get(const ozu::types::vector_t<std::uint8_t>& key,
               ozu::types::vector_t<std::uint8_t>* value) override {
    if (value == nullptr) return result::kInvalidArgument;
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(Bytes_(key));
    // A key that is absent leaves the caller's vector untouched, unlike a key stored with an empty
    // value, which clears it and succeeds.
    if (it == entries_.end()) return result::kNotFound;
    *value = ozu::types::vector_t<std::uint8_t>();
    for (std::uint8_t b : it->second) value->push_back(b);
    return result::kOk;
  }

  result_t Remove(const ozu::types::vector_t<std::uint8_t>& key) override {
    std::lock_guard lock(mutex_);
    auto changed = entries_;
    // Removing an absent key returns before Save, so the file is not rewritten for nothing.
    if (changed.erase(Bytes_(key)) == 0) return result::kNotFound;
    return Save(std::move(changed));
  }

 private:
  // The store changes only once its file holds the change.
  result_t Save(std::map<Bytes, Bytes> changed) {
    const Bytes file = qel::kvs_file::Write(changed);
    // Checked before CreateFile, so a change that is too large leaves the file on disk alone. It
    // also keeps the size well inside the 32 bits that Write takes.
    if (file.size() > kMaxFile) return result::kOutOfSpace;
    auto files = qel_module::GetService<ozu::IFileFactory>(services_.locator());
    if (!files) return result::kInterfaceNotSupported;
    ozu::objptr<ozu::IIO> io;
    if (const result_t code =
            files->CreateFile(qel_module::FromUtf16(path_.view()), ozu::io::kRead | ozu::io::kWrite,
                              ozu::io::kCreateAlways, 0, io.Receive());
        ozu::Failed(code)) {
      return code;
    }
    std::uint32_t written = 0;
    // A write that succeeds but is short counts as a full disk: 20 of 30 bytes written gives
    // kOutOfSpace.
    if (const result_t code =
            io->Write(file.data(), static_cast<std::uint32_t>(file.size()), &written);
        ozu::Failed(code) || written != file.size()) {
      return ozu::Failed(code) ? code : result::kOutOfSpace;
    }
    io->Flush();
    entries_ = std::move(changed);
    return result::kOk;
  }

  qel_module::ModuleServices services_;
  ozu::types::wstring_t path_;
  std::mutex mutex_;
  std::map<Bytes, Bytes> entries_;
};

class StorageFactory
    : public sco_module::ModuleObject<StorageFactory, kvs::IIndexedKeyValueStorageFactory> {
 public:
  explicit StorageFactory(ozu::IServiceLocator* locator) : services_(locator) {}

  result_t Open(const ozu::types::wstring_t& path, kvs::IKeyValueStorage** out) override {
    if (out == nullptr || path.size() == 0) return result::kInvalidArgument;
    // The store keeps the expanded path, so its saves do not depend on the macros in the caller's
    // text.
    const ozu::types::wstring_t expanded = services_.Expand(path);
    Bytes file;
    const result_t read = services_.ReadFile(expanded, kMaxFile, &file);
    // A missing file or folder is not an error: the bytes stay empty, which Parse takes as a store
    // without entries. Nothing is created on disk until the first Put.
    if (ozu::Failed(read) && read != result::kFileNotFound && read != result::kPathNotFound) {
      return read;
    }
    std::map<Bytes, Bytes> entries;
    // A malformed file is refused instead of being opened as empty, since the next Put would then
    // replace its contents.
    if (!qel::kvs_file::Parse(file, &entries)) return result::kUnexpected;
    *out = new Storage(services_.locator(), expanded, std::move(entries));
    return result::kOk;
  }

 private:
  qel_module::ModuleServices services_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) ozu::result_t ozuGetObjectFactory(
    ozu::IServiceLocator*, std::uint32_t class_id, ozu::IObjectFactory** out) {
  if (class_id != qel::cloud::ids::kKeyValueStorageFactoryClass) return result::kNotFound;
  return qel_module::GetFactory(
      class_id,
      [](std::uint32_t, ozu::IServiceLocator* locator) -> ozu::IObject* {
        return static_cast<kvs::IIndexedKeyValueStorageFactory*>(new StorageFactory(locator));
      },
      out);
}
