#include "velta/updates/updater_storage.h"

#include <chrono>
#include <cstdio>
#include <thread>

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

PersistentStorageImpl::PersistentStorageImpl(UpdaterStorageProviderImpl& provider,
                                             std::wstring name)
    : provider_(provider), name_(std::move(name)) {
  VELTA_BL_LOG(500) << "PersistentStorageImpl::PersistentStorageImpl";
}

std::optional<std::wstring> PersistentStorageImpl::GetValue(const std::wstring& name) const {
  VELTA_BL_LOG(500) << "PersistentStorageImpl::GetValue name = " << platform::WideToUtf8(name);
  const auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void PersistentStorageImpl::SetValue(const std::wstring& name, const std::wstring& value) {
  values_[name] = value;
}

result_t PersistentStorageImpl::Flush() {
  VELTA_BL_LOG(500) << "PersistentStorageImpl::Flush";
  return provider_.Flush();
}

std::wstring UpdaterStorageProviderImpl::NodeName(std::uint32_t class_id) {
  return L"0x" + platform::Utf8ToWide(StorageHex(class_id));
}

std::unique_ptr<UpdaterStorageProviderImpl> UpdaterStorageProviderImpl::Create(
    const std::wstring& path, result_t* result, std::uint32_t retry_pause_ms) {
  VELTA_BL_LOG(500) << "UpdaterStorageProviderImpl::FinalConstruct";
  VELTA_BL_LOG(400) << "UpdaterStorageProviderImpl::FinalConstruct pstorFileName = "
                    << platform::WideToUtf8(path);
  std::unique_ptr<UpdaterStorageProviderImpl> provider(new UpdaterStorageProviderImpl(path));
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
    const std::wstring name = element.GetAttribute(L"name").value_or(L"");
    auto node = std::make_shared<PersistentStorageImpl>(*this, name);
    for (const auto& value : element.SelectNodes(L"value"))
      node->values_[value.GetAttribute(L"name").value_or(L"")] = value.Text();
    nodes_[name] = node;
  }
  return 0;
}

std::shared_ptr<PersistentStorageImpl> UpdaterStorageProviderImpl::GetStorageForService(
    std::uint32_t class_id) {
  VELTA_BL_LOG(500) << "UpdaterStorageProviderImpl::GetStorageForService clsid = 0x"
                    << StorageHex(class_id);
  const std::wstring name = NodeName(class_id);
  std::lock_guard lock(mutex_);
  auto& node = nodes_[name];
  if (!node) node = std::make_shared<PersistentStorageImpl>(*this, name);
  return node;
}

result_t UpdaterStorageProviderImpl::Flush() {
  auto document = platform::xml::Document::Create();
  document->LoadXml(L"<pstor/>");
  auto root = *document->DocumentElement();
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, node] : nodes_) {
      auto element = root.CreateElement(L"node");
      element.SetAttribute(L"name", name);
      for (const auto& [key, value] : node->values_) {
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

}  // namespace updater_storage

namespace VELTA::updater_helper {

KeyValueStorage::KeyValueStorage(std::wstring path) : path_(std::move(path)) {
  std::shared_ptr<platform::xml::Document> document;
  const auto read = updater_storage::ReadDocument(path_, L"kvs", &document);
  if (read == ERROR_FILE_NOT_FOUND) return;
  if (read != 0) {
    // An unreadable storage starts empty; the next change rewrites it.
    VELTA_BL_LOG(300) << "KeyValueStorage: unreadable " << platform::WideToUtf8(path_);
    return;
  }
  for (const auto& item : document->DocumentElement()->SelectNodes(L"item"))
    values_[item.GetAttribute(L"key").value_or(L"")] = item.Text();
}

updater_storage::result_t KeyValueStorage::get(const std::wstring& key, std::wstring* value) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return updater_storage::kNotFound;
  if (value) *value = it->second;
  return 0;
}

updater_storage::result_t KeyValueStorage::set(const std::wstring& key, const std::wstring& value) {
  const bool inserted = values_.emplace(key, value).second;
  // Insert first; a key already present has its value replaced instead.
  if (!inserted) values_[key] = value;
  return Save();
}

updater_storage::result_t KeyValueStorage::remove(const std::wstring& key) {
  if (values_.erase(key) == 0) return updater_storage::kNotFound;
  return Save();
}

updater_storage::result_t KeyValueStorage::Save() const {
  auto document = platform::xml::Document::Create();
  document->LoadXml(L"<kvs/>");
  auto root = *document->DocumentElement();
  for (const auto& [key, value] : values_) {
    auto item = root.CreateElement(L"item");
    item.SetAttribute(L"key", key);
    item.SetText(value);
    root.AppendChild(item);
  }
  return updater_storage::WriteDocument(path_, *document);
}

}  // namespace VELTA::updater_helper
