#include "velta/updates/updater_storage.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "component/ozu/environment.h"
#include "component/ozu/factory.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/xml/dom.h"
#include "tool/system/winapi.h"
#include "velta/detail/settings_log.h"

namespace updater_storage {

namespace {

std::string StorageHex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// Guards the values of every node: the engine may use several nodes at once.
std::mutex& StorageLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

// The document of the file: ERROR_FILE_NOT_FOUND for none, kFileInUse while
// another holds it, kNotStorage when it does not parse as a storage.
result_t ReadDocument(const std::wstring& path, const wchar_t* root_name,
                      std::shared_ptr<platform::xml::Document>* document) {
  DWORD error = 0;
  auto file = platform::fs::File::Open(path, platform::fs::GENERIC_READ, 0,
                                       platform::fs::OPEN_EXISTING, 0, &error);
  if (!file) {
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return ERROR_FILE_NOT_FOUND;
    if (error == ERROR_SHARING_VIOLATION) return kFileInUse;
    return kNotStorage;
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    std::size_t read = 0;
    if (file.Read(buffer, sizeof buffer, &read) != 0) return kNotStorage;
    if (read == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + read);
    if (bytes.size() > 16u * 1024 * 1024) return kNotStorage;
  }
  auto doc = platform::xml::Document::Create();
  if (!doc->LoadBytes(bytes.data(), bytes.size())) return kNotStorage;
  auto root = doc->DocumentElement();
  if (!root || root->TagName() != root_name) return kNotStorage;
  *document = doc;
  return 0;
}

result_t WriteDocument(const std::wstring& path, const platform::xml::Document& document) {
  try {
    const auto slash = path.find_last_of(L"\\/");
    if (slash != std::wstring::npos) winapi::create_directories(path.substr(0, slash + 1));
    document.Save(path, true);
    return 0;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "updater storage: unable to write " << platform::WideToUtf8(path) << ": "
                      << e.what();
    return 0x8000004Bu;
  }
}

PersistentStorageImpl::PersistentStorageImpl(ozu::objptr<UpdaterStorageProviderImpl> provider,
                                             std::shared_ptr<StorageNode> node)
    : provider_(std::move(provider)), node_(std::move(node)) {
  VELTA_BL_LOG(500) << "PersistentStorageImpl::PersistentStorageImpl";
}

result_t PersistentStorageImpl::QueryInterface(ozu::iid_t iid, void** out) {
  // The framework's name of the same node.
  return Object::QueryInterface(iid == kServiceStorageIid ? IPersistentStorage::kIid : iid, out);
}

result_t PersistentStorageImpl::GetName(std::wstring* name) {
  if (name == nullptr) return 0x80000046u;
  *name = node_->name;
  VELTA_BL_LOG(500) << "PersistentStorageImpl::GetName nameBuff = " << platform::WideToUtf8(*name);
  return 0;
}

result_t PersistentStorageImpl::GetValue(const std::wstring& name, std::wstring* value) {
  VELTA_BL_LOG(500) << "PersistentStorageImpl::GetValue name = " << platform::WideToUtf8(name);
  if (value == nullptr) return 0x80000046u;
  std::lock_guard lock(StorageLock());
  const auto it = node_->values.find(name);
  if (it == node_->values.end()) return kNotFound;
  *value = it->second;
  return 0;
}

result_t PersistentStorageImpl::SetValue(const std::wstring& name, const std::wstring& value) {
  std::lock_guard lock(StorageLock());
  node_->values[name] = value;
  return 0;
}

result_t PersistentStorageImpl::Flush() {
  VELTA_BL_LOG(500) << "PersistentStorageImpl::Flush";
  return provider_->Flush();
}

std::wstring UpdaterStorageProviderImpl::NodeName(std::uint32_t class_id) {
  return L"0x" + platform::Utf8ToWide(StorageHex(class_id));
}

ozu::objptr<UpdaterStorageProviderImpl> UpdaterStorageProviderImpl::Create(
    ozu::IServiceLocator* locator, result_t* result) {
  VELTA_BL_LOG(500) << "UpdaterStorageProviderImpl::FinalConstruct";
  // The engine's stored state is an XML document of this provider's own.
  ozu::objptr<ozu::IEnvironment> environment;
  const result_t found = locator == nullptr
                             ? 0x80000046u
                             : locator->GetService(ozu::IEnvironment::kIid, 0,
                                                   reinterpret_cast<void**>(environment.Receive()));
  if (ozu::Failed(found)) {
    VELTA_BL_LOG(200) << "UpdaterStorageProviderImpl::FinalConstruct environment failed";
    if (result) *result = found;
    return nullptr;
  }
  std::wstring path = L"pstor.xml";
  ozu::types::wstring_t expanded;
  if (environment->ExpandString(ozu::types::wstring_t(u"%Data%/pstor.xml"), &expanded) == 0) {
    path = platform::FromUtf16(expanded.view());
    std::replace(path.begin(), path.end(), L'/', L'\\');
    for (std::size_t at = path.find(L"\\\\", 1); at != std::wstring::npos;
         at = path.find(L"\\\\", 1))
      path.erase(at, 1);
  } else {
    VELTA_BL_LOG(200) << "UpdaterStorageProviderImpl::FinalConstruct ExpandEnvironmentVars failed";
  }
  return Create(path, result);
}

ozu::objptr<UpdaterStorageProviderImpl> UpdaterStorageProviderImpl::Create(
    const std::wstring& path, result_t* result, std::uint32_t retry_pause_ms) {
  VELTA_BL_LOG(400) << "UpdaterStorageProviderImpl::FinalConstruct pstorFileName = "
                    << platform::WideToUtf8(path);
  auto provider =
      ozu::objptr<UpdaterStorageProviderImpl>::Attach(new UpdaterStorageProviderImpl(path));
  result_t last = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    last = provider->Load();
    VELTA_BL_LOG(400) << "UpdaterStorageProviderImpl::FinalConstruct create storage err = 0x"
                      << StorageHex(last);
    if (last == kFileInUse) {
      VELTA_BL_LOG(400) << "UpdaterStorageProviderImpl::FinalConstruct cannot create storage retry";
      std::this_thread::sleep_for(std::chrono::milliseconds(retry_pause_ms));
      continue;
    }
    VELTA_BL_LOG(400) << "UpdaterStorageProviderImpl::FinalConstruct no sharing violation";
    if (last == kNotStorage) {
      VELTA_BL_LOG(200) << "UpdaterStorageProviderImpl::CreateXmlStorageFromFile failed err = 0x"
                        << StorageHex(last);
      // The engine's stored state is lost: it starts from an empty storage.
      if (!winapi::delete_file_force(path)) break;
      last = provider->Load();
    }
    break;
  }
  VELTA_BL_LOG(500) << "UpdaterStorageProviderImpl::FinalConstruct err = 0x" << StorageHex(last);
  if (result) *result = last;
  if (last != 0) return nullptr;
  return provider;
}

result_t UpdaterStorageProviderImpl::Load() {
  std::shared_ptr<platform::xml::Document> document;
  const result_t read = ReadDocument(path_, L"pstor", &document);
  std::lock_guard lock(mutex_);
  nodes_.clear();
  if (read == ERROR_FILE_NOT_FOUND) return 0;
  if (read != 0) return read;
  for (const auto& element : document->DocumentElement()->SelectNodes(L"node")) {
    auto node = std::make_shared<StorageNode>();
    node->name = element.GetAttribute(L"name").value_or(L"");
    for (const auto& value : element.SelectNodes(L"value"))
      node->values[value.GetAttribute(L"name").value_or(L"")] = value.Text();
    nodes_[node->name] = node;
  }
  return 0;
}

std::shared_ptr<StorageNode> UpdaterStorageProviderImpl::NodeFor(std::uint32_t class_id) {
  const std::wstring name = NodeName(class_id);
  std::lock_guard lock(mutex_);
  auto& node = nodes_[name];
  if (!node) {
    node = std::make_shared<StorageNode>();
    node->name = name;
  }
  return node;
}

result_t UpdaterStorageProviderImpl::GetStorageForService(std::uint32_t class_id, void** out) {
  VELTA_BL_LOG(500) << "UpdaterStorageProviderImpl::GetStorageForService clsid = 0x"
                    << StorageHex(class_id);
  if (out == nullptr) return 0x80000046u;
  auto storage = ozu::objptr<PersistentStorageImpl>::Attach(
      new PersistentStorageImpl(ozu::objptr<UpdaterStorageProviderImpl>(this), NodeFor(class_id)));
  *out = static_cast<IPersistentStorage*>(storage.Detach());
  return 0;
}

result_t UpdaterStorageProviderImpl::Flush() {
  auto document = platform::xml::Document::Create();
  document->LoadXml(L"<pstor/>");
  auto root = *document->DocumentElement();
  {
    std::lock_guard lock(mutex_);
    std::lock_guard values(StorageLock());
    for (const auto& [name, node] : nodes_) {
      auto element = root.CreateElement(L"node");
      element.SetAttribute(L"name", name);
      for (const auto& [key, value] : node->values) {
        auto item = root.CreateElement(L"value");
        item.SetAttribute(L"name", key);
        item.SetText(value);
        element.AppendChild(item);
      }
      root.AppendChild(element);
    }
  }
  return WriteDocument(path_, *document);
}

namespace {

class UpdaterStorageProviderFactory
    : public ozu::Object<UpdaterStorageProviderFactory, ozu::IObjectFactory> {
 public:
  result_t CreateInstance(ozu::IServiceLocator* locator, ozu::iid_t iid, void** out) override {
    if (out == nullptr) return 0x80000046u;
    result_t result = 0;
    auto provider = UpdaterStorageProviderImpl::Create(locator, &result);
    if (!provider) return ozu::Failed(result) ? result : 0x8000004Bu;
    return provider->QueryInterface(iid, out);
  }
};

}  // namespace

result_t GetUpdaterStorageProviderFactory(ozu::IServiceLocator*, std::uint32_t class_id,
                                          ozu::IObjectFactory** out) {
  if (out == nullptr) return 0x80000046u;
  *out = nullptr;
  if (class_id != kUpdaterStorageProviderClass) return 0x80000043u;
  *out = new UpdaterStorageProviderFactory;
  return 0;
}

}  // namespace updater_storage
