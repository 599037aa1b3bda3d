// The service's update engine. A source is a folder, an HTTP server or the
// management server (through the file-transfer bridge) holding an index
// document at the settings' index path (relative, "/" separated) and the
// files it names:
//
//   <UpdateIndex>
//     <Component id="FERROW" category="bases">
//       <File name="process.include.filters.xml" path="bases/process.include.filters.xml"
//             type="0" sha256="<64 hex digits>"/>
//     </Component>
//     <Patch name="patch1.msp" fix="CF{GUID}" path="patches/patch1.msp" sha256="...">
//       <Property name="KBURL" value="https://support.example/kb1"/>
//     </Patch>
//     <Eol name="OLDCOMP"/>
//   </UpdateIndex>
//
// The index file is signed: the document followed by the signature
// component's container (updater_helper/vxs_component.h), from a signer of a
// trusted or test root with the update-index purpose. An index that does not
// verify is not read; every file and patch must carry its digest.
//
// A run asks the product's wellness first (an answer other than 0 ends it),
// selects the first source whose signed index loads, takes the components the
// target asks for (all of them when it names none) that the product's
// download filter lets through, checks every file's SHA-256, installs each
// component into the task's folder (the bases folder, or the data folder for
// the self-update), asks the subscribers whether the installed component is
// usable and puts the previous files back when one refuses it. A file whose
// copy in the folder is the one it installed last (the key/value storage
// keeps their digests) is not downloaded again. Offered patches are
// downloaded when the observer agrees. The legacy result is 10 when nothing
// changed; the run's source and outcome go to the engine's node of the
// storage provider. The product's services come from the update task's
// locator (updater_services.h).
#include <algorithm>
#include <cwctype>
#include <mutex>
#include <set>

#include "extlib/corvak/common_nodrel_sdk/src/ftbridge/ozu_component/ftbridge_component.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/xml/dom.h"
#include "qel/interfaces/cloud.h"
#include "tool/system/winapi.h"
#include "tool/trustee_provider/hash_provider.h"
#include "updater_helper/vxs_component.h"
#include "velta/detail/settings_log.h"
#include "velta/updates/http_source.h"
#include "velta/updates/update_engine.h"
#include "velta/updates/update_index.h"
#include "velta/updates/updater_services.h"
#include "velta/updates/updater_storage.h"

namespace updater {

namespace {

std::string EngineNarrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

std::wstring Expand(std::wstring text, const std::map<std::wstring, std::wstring>& variables) {
  for (const auto& [name, value] : variables) {
    for (std::size_t at = text.find(name); at != std::wstring::npos;
         at = text.find(name, at + value.size()))
      text.replace(at, name.size(), value);
  }
  return text;
}

std::wstring WithBackslash(std::wstring folder) {
  std::replace(folder.begin(), folder.end(), L'/', L'\\');
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
  return folder;
}

// A relative path of the index that stays below its source: no drive, no
// root, no "..".
bool IsContainedPath(const std::wstring& path) {
  if (path.empty() || path[0] == L'/' || path[0] == L'\\' || path.find(L':') != std::wstring::npos)
    return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find_first_of(L"\\/", start);
    if (path.substr(start, end == std::wstring::npos ? end : end - start) == L"..") return false;
    if (end == std::wstring::npos) return true;
    start = end + 1;
  }
}

// A plain file name: what the engine writes into its target folder.
bool IsPlainName(const std::wstring& name) {
  return !name.empty() && name != L"." && name != L".." &&
         name.find_first_of(L"\\/:") == std::wstring::npos;
}

bool ReadAll(const std::wstring& path, std::vector<std::uint8_t>& bytes) {
  auto file =
      platform::fs::File::Open(path, platform::fs::GENERIC_READ, platform::fs::OPEN_EXISTING);
  if (!file) return false;
  bytes.clear();
  std::uint8_t buffer[65536];
  for (;;) {
    std::size_t read = 0;
    if (file.Read(buffer, sizeof buffer, &read) != 0) return false;
    if (read == 0) return true;
    bytes.insert(bytes.end(), buffer, buffer + read);
  }
}

bool WriteAll(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
  auto file =
      platform::fs::File::Open(path, platform::fs::GENERIC_WRITE, platform::fs::CREATE_ALWAYS);
  if (!file) return false;
  std::size_t written = 0;
  return file.Write(bytes.data(), bytes.size(), &written) == 0 && written == bytes.size() &&
         file.Flush() == 0;
}

std::wstring Sha256Hex(const std::vector<std::uint8_t>& bytes) {
  auto hash =
      tool::crypt::get_hash_provider()->create_hash_provider(tool::crypt::hash_provider::sha256);
  hash->update(bytes);
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring text;
  for (std::uint8_t b : hash->finish()) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

std::wstring Lower(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

std::wstring Attribute(const platform::xml::Element& element, const wchar_t* name) {
  return element.GetAttribute(name).value_or(L"");
}

}  // namespace

bool LoadIndexBytes(const std::vector<std::uint8_t>& bytes, Index& index) {
  auto document = platform::xml::Document::Create();
  if (!document->LoadBytes(bytes.data(), bytes.size())) return false;
  auto root = document->DocumentElement();
  if (!root || root->TagName() != L"UpdateIndex") return false;
  auto read_file = [](const platform::xml::Element& e) {
    IndexFile file;
    file.name = Attribute(e, L"name");
    file.path = Attribute(e, L"path");
    file.sha256 = Lower(Attribute(e, L"sha256"));
    const std::wstring type = Attribute(e, L"type");
    file.type =
        type.empty() ? 0 : static_cast<std::uint32_t>(std::wcstoul(type.c_str(), nullptr, 10));
    return file;
  };
  for (const auto& node : root->ChildNodes()) {
    if (!node.element) continue;
    const platform::xml::Element& child = *node.element;
    if (child.TagName() == L"Component") {
      IndexComponent component{Attribute(child, L"id"), Attribute(child, L"category"), {}};
      for (const auto& f : child.SelectNodes(L"File")) component.files.push_back(read_file(f));
      index.components.push_back(std::move(component));
    } else if (child.TagName() == L"Patch") {
      IndexPatch patch;
      patch.file = read_file(child);
      patch.file.type = 1;
      patch.fix_name = Attribute(child, L"fix");
      for (const auto& p : child.SelectNodes(L"Property"))
        patch.properties[Attribute(p, L"name")] = Attribute(p, L"value");
      index.patches.push_back(std::move(patch));
    } else if (child.TagName() == L"Eol") {
      index.eol.push_back(platform::WideToUtf8(Attribute(child, L"name")));
    }
  }
  return true;
}

namespace {

// Where a source's files are: a folder (a plain path or a "file:" URL), an
// HTTP server ("http://" or "https://" URL) or the management server (type
// 0), read through the file-transfer bridge of its network agent. The
// maker's own servers (types 2 and 7) have no address here.
class Source {
 public:
  virtual ~Source() = default;
  // A folder ending with "\\", a URL ending with "/", or the bridge's remote location.
  virtual const std::wstring& Describe() const = 0;
  // The file at a relative "/"-separated path of the index.
  virtual bool Read(const std::wstring& relative, std::vector<std::uint8_t>& bytes) = 0;
};

class FolderSource final : public Source {
 public:
  explicit FolderSource(std::wstring folder) : folder_(std::move(folder)) {}
  const std::wstring& Describe() const override { return folder_; }
  bool Read(const std::wstring& relative, std::vector<std::uint8_t>& bytes) override {
    std::wstring path = relative;
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return ReadAll(folder_ + path, bytes);
  }

 private:
  std::wstring folder_;
};

class HttpSource final : public Source {
 public:
  HttpSource(std::wstring base, ozu::IServiceLocator* services, bool use_proxy)
      : base_(std::move(base)), downloads_(base_, services, use_proxy) {}
  const std::wstring& Describe() const override { return base_; }
  bool Read(const std::wstring& relative, std::vector<std::uint8_t>& bytes) override {
    return downloads_.Get(relative, bytes);
  }

 private:
  std::wstring base_;
  HttpDownloads downloads_;
};

// A session with the bridge for the length of the run.
class BridgeSource final : public Source {
 public:
  static constexpr std::uint32_t kMaxFile = 256u * 1024 * 1024;

  // Null when the locator has no bridge factory or the bridge does not connect.
  static std::unique_ptr<BridgeSource> Open(ozu::IServiceLocator* services) {
    ozu::objptr<file_transfer_bridge::IFileTransferBridgeFactory> factory;
    if (services == nullptr ||
        ozu::Failed(services->GetService(file_transfer_bridge::IFileTransferBridgeFactory::kIid,
                                         file_transfer_bridge::kFactoryClassId,
                                         reinterpret_cast<void**>(factory.Receive()))))
      return nullptr;
    ozu::objptr<file_transfer_bridge::IFileTransferBridge> bridge;
    if (ozu::Failed(factory->CreateFileTransferBridge(bridge.Receive())) || !bridge) return nullptr;
    if (const result_t code = bridge->Connect(); ozu::Failed(code)) {
      VELTA_BL_LOG(300) << "UpdateEngine: the file-transfer bridge did not connect: 0x" << std::hex
                        << code;
      return nullptr;
    }
    std::unique_ptr<BridgeSource> source(new BridgeSource(std::move(bridge)));
    ozu::types::wstring_t location;
    if (ozu::Succeeded(source->bridge_->GetRemoteLocation(location)))
      source->location_ = platform::FromUtf16(location.view());
    if (source->location_.empty()) source->location_ = L"management server";
    return source;
  }
  ~BridgeSource() override { bridge_->Disconnect(); }
  const std::wstring& Describe() const override { return location_; }
  bool Read(const std::wstring& relative, std::vector<std::uint8_t>& bytes) override {
    const std::u16string text = platform::ToUtf16(relative);
    const ozu::types::wstring_t path(text.data(), text.size());
    file_transfer_bridge::FileInfo info;
    if (const result_t code = bridge_->GetFileInfo(path, info); ozu::Failed(code)) {
      VELTA_BL_LOG(300) << "UpdateEngine: " << EngineNarrow(relative)
                        << " is not on the management server: 0x" << std::hex << code;
      return false;
    }
    if (info.isDirectory || !info.readPermission || info.fullFileSize > kMaxFile) return false;
    bytes.assign(info.fullFileSize, 0);
    std::uint32_t at = 0;
    while (at < info.fullFileSize) {
      const std::uint32_t want = std::min<std::uint32_t>(64 * 1024, info.fullFileSize - at);
      std::uint32_t received = 0;
      const result_t code =
          bridge_->GetNextFileChunk(path, static_cast<std::int32_t>(at), bytes.data() + at,
                                    static_cast<std::int32_t>(want), received);
      if ((ozu::Failed(code) && code != file_transfer_bridge::result::kPartial) || received == 0 ||
          received > want) {
        VELTA_BL_LOG(300) << "UpdateEngine: reading " << EngineNarrow(relative)
                          << " through the bridge failed: 0x" << std::hex << code;
        return false;
      }
      at += received;
    }
    return true;
  }

 private:
  explicit BridgeSource(ozu::objptr<file_transfer_bridge::IFileTransferBridge> bridge)
      : bridge_(std::move(bridge)) {}
  ozu::objptr<file_transfer_bridge::IFileTransferBridge> bridge_;
  std::wstring location_;
};

constexpr std::int32_t kManagementServerSource = 0;

std::unique_ptr<Source> LocateSource(const UpdateSource& source, ozu::IServiceLocator* services) {
  if (source.type == kManagementServerSource) return BridgeSource::Open(services);
  std::wstring url = source.url;
  if (url.empty()) return nullptr;
  const std::wstring lower = Lower(url);
  if (lower.rfind(L"http://", 0) == 0 || lower.rfind(L"https://", 0) == 0) {
    if (url.back() != L'/') url += L'/';
    return std::make_unique<HttpSource>(url, services, source.use_proxy);
  }
  if (lower.rfind(L"file:///", 0) == 0)
    url = url.substr(8);
  else if (lower.rfind(L"file://", 0) == 0)
    url = url.substr(7);
  if (url.size() < 2 || url[1] != L':') return nullptr;
  return std::make_unique<FolderSource>(WithBackslash(url));
}

// The index is taken only when a trusted signer (the product's roots or its
// test roots) signed it for update indexes: its digests are what every file
// is checked against.
bool LoadIndex(Source& source, const std::wstring& relative, ozu::IServiceLocator* services,
               Index& index) {
  std::vector<std::uint8_t> bytes;
  if (!source.Read(relative, bytes)) return false;
  std::size_t signed_size = 0;
  if (const result_t code = VELTA::updater_helper::VerifySignedBytes(
          services, bytes, VELTA::updater_helper::kUpdateIndexPurpose, &signed_size);
      Failed(code)) {
    VELTA_BL_LOG(200) << "UpdateEngine: the index " << EngineNarrow(relative) << " of "
                      << EngineNarrow(source.Describe()) << " is not signed by a trusted signer: 0x"
                      << std::hex << code;
    return false;
  }
  bytes.resize(signed_size);
  return LoadIndexBytes(bytes, index);
}

// A digest the index gives: 64 lower-case hexadecimal digits.
bool IsDigest(const std::wstring& text) {
  return text.size() == 64 && text.find_first_not_of(L"0123456789abcdef") == std::wstring::npos;
}

// The component ids of a target's ":ComponentID=a;b;c" part; empty: all.
std::set<std::wstring> TargetComponents(const std::wstring& target) {
  std::set<std::wstring> ids;
  const std::wstring key = L":ComponentID=";
  const auto at = target.find(key);
  if (at == std::wstring::npos) return ids;
  std::wstring list = target.substr(at + key.size());
  list = list.substr(0, list.find(L':'));
  std::size_t start = 0;
  for (;;) {
    const auto end = list.find(L';', start);
    const auto id = list.substr(start, end == std::wstring::npos ? end : end - start);
    if (!id.empty()) ids.insert(id);
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return ids;
}

template <class I>
ozu::objptr<I> EngineService(ozu::IServiceLocator* services, std::uint32_t class_id = 0) {
  ozu::objptr<I> service;
  if (services != nullptr)
    services->GetService(I::kIid, class_id, reinterpret_cast<void**>(service.Receive()));
  return service;
}

ozu::types::vector_t<std::uint8_t> KeyBytes(const std::string& text) {
  ozu::types::vector_t<std::uint8_t> bytes;
  for (char c : text) bytes.push_back(static_cast<std::uint8_t>(c));
  return bytes;
}

class Engine;

class EngineTask : public IEngineTask {
 public:
  EngineTask(Engine& engine, EngineTaskKind kind, UpdaterSettings settings,
             EngineTaskParameters parameters, std::map<std::wstring, std::wstring> variables,
             ozu::IServiceLocator* services)
      : engine_(engine),
        kind_(kind),
        settings_(std::move(settings)),
        parameters_(std::move(parameters)),
        variables_(std::move(variables)),
        services_(services) {}
  result_t Run(IUpdateObserver& observer) override;

 private:
  result_t RunUnguarded(IUpdateObserver& observer);
  void RecordRun(const std::wstring& source, bool changed);
  static constexpr std::uint32_t kEngineClassId = 0x40F21BACu;
  result_t InstallComponent(IUpdateObserver& observer, Source& source,
                            const IndexComponent& component, const std::wstring& target,
                            FileCategory& category, std::uint32_t& downloaded, bool& changed);
  // The digest the key/value storage keeps of the file as last installed.
  std::string InstalledDigest(const std::wstring& name);
  void KeepInstalledDigest(const std::wstring& name, const std::wstring& digest);
  std::string DigestKey(const std::wstring& name) const {
    return (kind_ == EngineTaskKind::kSelfUpdate ? "supd|" : "bases|") + EngineNarrow(name);
  }

  Engine& engine_;
  EngineTaskKind kind_;
  UpdaterSettings settings_;
  EngineTaskParameters parameters_;
  std::map<std::wstring, std::wstring> variables_;
  ozu::objptr<ozu::IServiceLocator> services_;
  ozu::objptr<kvs::IKeyValueStorage> digests_;
  bool self_update_ = false;
};

class Engine : public IUpdateEngine, public std::enable_shared_from_this<Engine> {
 public:
  explicit Engine(std::map<std::wstring, std::wstring> variables)
      : variables_(std::move(variables)) {}
  result_t Subscribe(IUpdateEvents* events) override {
    if (events == nullptr) return 0x80000046u;
    std::lock_guard lock(mutex_);
    subscribers_.push_back(events);
    return 0;
  }
  result_t Unsubscribe(IUpdateEvents* events) override {
    std::lock_guard lock(mutex_);
    const auto it = std::find(subscribers_.begin(), subscribers_.end(), events);
    if (it == subscribers_.end()) return 0x8000004Cu;
    subscribers_.erase(it);
    return 0;
  }
  std::unique_ptr<IEngineTask> CreateTask(EngineTaskKind kind, const UpdaterSettings& settings,
                                          const EngineTaskParameters& parameters,
                                          ozu::IServiceLocator* services,
                                          result_t* result) override {
    if (result) *result = 0;
    return std::make_unique<EngineTask>(*this, kind, settings, parameters, variables_, services);
  }
  // Every subscriber must accept the component.
  result_t CheckInstalled(const InstalledComponent& component) {
    std::vector<IUpdateEvents*> subscribers;
    {
      std::lock_guard lock(mutex_);
      subscribers = subscribers_;
    }
    for (auto* s : subscribers)
      if (const result_t r = s->CheckInstalledComponent(component); Failed(r)) return r;
    return 0;
  }

 private:
  std::map<std::wstring, std::wstring> variables_;
  std::mutex mutex_;
  std::vector<IUpdateEvents*> subscribers_;
};

result_t EngineTask::Run(IUpdateObserver& observer) {
  try {
    return RunUnguarded(observer);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "UpdateEngine: run failed: " << e.what();
    return kEngineException;
  }
}

std::string EngineTask::InstalledDigest(const std::wstring& name) {
  if (!digests_) return {};
  ozu::types::vector_t<std::uint8_t> value;
  if (ozu::Failed(digests_->Get(KeyBytes(DigestKey(name)), &value))) return {};
  return std::string(value.begin(), value.end());
}

void EngineTask::KeepInstalledDigest(const std::wstring& name, const std::wstring& digest) {
  if (!digests_ || digest.empty()) return;
  if (const result_t code =
          digests_->Put(KeyBytes(DigestKey(name)), KeyBytes(EngineNarrow(digest)));
      ozu::Failed(code)) {
    VELTA_BL_LOG(300) << "UpdateEngine: the digest of " << EngineNarrow(name) << " was not kept: 0x"
                      << std::hex << code;
  }
}

result_t EngineTask::InstallComponent(IUpdateObserver& observer, Source& source,
                                      const IndexComponent& component, const std::wstring& target,
                                      FileCategory& category, std::uint32_t& downloaded,
                                      bool& changed) {
  struct Staged {
    IndexFile file;
    std::vector<std::uint8_t> bytes;
    bool existed = false;
    std::vector<std::uint8_t> previous;
  };
  std::vector<Staged> staged;
  for (const auto& file : component.files) {
    if (!IsPlainName(file.name) || !IsContainedPath(file.path)) {
      VELTA_BL_LOG(200) << "UpdateEngine: component " << EngineNarrow(component.id)
                        << " names a file that is not plain: " << EngineNarrow(file.name);
      return kUnspecifiedError;
    }
    // Nothing unchecked is installed: a file the index gives no digest for
    // fails the component.
    if (!IsDigest(file.sha256)) {
      VELTA_BL_LOG(200) << "UpdateEngine: the index gives no digest for "
                        << EngineNarrow(file.path);
      observer.PublishMessage(3, component.id, file.name);
      return kUnspecifiedError;
    }
    Staged s{file, {}, false, {}};
    s.existed = ReadAll(target + file.name, s.previous);
    // A file installed before whose copy in the target is still the one the
    // index names need not come again.
    const bool kept = s.existed && InstalledDigest(file.name) == EngineNarrow(file.sha256) &&
                      Sha256Hex(s.previous) == file.sha256;
    if (kept) {
      s.bytes = s.previous;
    } else {
      if (!source.Read(file.path, s.bytes)) {
        observer.PublishMessage(2, component.id, file.name);
        return 0x80010102u;  // the file is missing at the source
      }
      if (Sha256Hex(s.bytes) != file.sha256) {
        VELTA_BL_LOG(200) << "UpdateEngine: signature check failed for " << EngineNarrow(file.path);
        observer.PublishMessage(3, component.id, file.name);
        return kUnspecifiedError;
      }
    }
    if (kind_ == EngineTaskKind::kBasesUpdate) {
      ReceivedFile received{file.name, 0, file.type, L""};
      if (observer.ShouldDownloadBase(received) != 0) continue;
    }
    if (!kept) downloaded += static_cast<std::uint32_t>(s.bytes.size());
    staged.push_back(std::move(s));
  }
  // Install, then ask; a refused component gets its previous files back.
  InstalledComponent installed{component.id, {}};
  std::vector<ReceivedFile> received;
  for (const auto& s : staged) {
    const bool differs = !s.existed || s.previous != s.bytes;
    if (differs && !WriteAll(target + s.file.name, s.bytes)) return 0x80000045u;
    installed.files.push_back({s.file.name, target});
    received.push_back({s.file.name, differs ? 1u : 0u, s.file.type, L""});
  }
  if (const result_t check = engine_.CheckInstalled(installed); Failed(check)) {
    VELTA_BL_LOG(200) << "UpdateEngine: component " << EngineNarrow(component.id) << " refused: 0x"
                      << std::hex << check;
    for (const auto& s : staged) {
      if (s.existed) {
        WriteAll(target + s.file.name, s.previous);
      } else {
        winapi::delete_file_force(target + s.file.name);
      }
    }
    observer.PublishMessage(1, component.id, L"");
    return check;
  }
  for (const auto& s : staged) KeepInstalledDigest(s.file.name, Sha256Hex(s.bytes));
  for (const auto& r : received) {
    if (r.status != 0) changed = true;
    category.files.push_back(r);
  }
  observer.StateNotification(4, component.id);
  return 0;
}

result_t EngineTask::RunUnguarded(IUpdateObserver& observer) {
  ProgressRecord record;
  if (observer.progress(record) == kStopRequested) return kStopRequested;

  // The product decides first whether it may be updated now.
  if (auto wellness = EngineService<IProductWellness>(services_.get())) {
    if (const result_t answer = wellness->CheckProductWellness(); answer != 0) {
      VELTA_BL_LOG(200) << "UpdateEngine: the product is not ready for an update: 0x" << std::hex
                        << answer;
      observer.PublishResult(4, L"the product is not ready for an update");
      return Failed(answer) ? answer : kUnspecifiedError;
    }
  }
  auto filter = EngineService<download_filter::IComponentDownloadFilter>(services_.get());
  digests_ = EngineService<kvs::IKeyValueStorage>(services_.get());

  const bool self_update = kind_ == EngineTaskKind::kSelfUpdate;
  self_update_ = self_update;
  const std::wstring target = WithBackslash(
      Expand(self_update ? settings_.data_folder : settings_.base_folder, variables_));
  winapi::create_directories(target);

  std::unique_ptr<Source> source;
  Index index;
  for (const auto& candidate : settings_.sources) {
    auto located = LocateSource(candidate, services_.get());
    if (!located) {
      observer.PublishMessage(31, candidate.url, L"");
      continue;
    }
    if (!LoadIndex(*located, Expand(settings_.index_path, variables_), services_.get(), index)) {
      observer.PublishMessage(32, candidate.url, L"");
      index = Index{};
      continue;
    }
    source = std::move(located);
    break;
  }
  if (!source) {
    if (self_update) return 0;  // nothing offers a new updater: keep the present one
    observer.PublishResult(31, L"no update source is available");
    return kUnspecifiedError;
  }
  if (observer.StateNotification(1, source->Describe()) == kStopRequested) return kStopRequested;

  const auto wanted = TargetComponents(parameters_.target);
  std::vector<FileCategory> categories;
  std::uint32_t downloaded = 0;
  bool changed = false;
  result_t result = 0;
  std::uint32_t step = 0;
  const auto total = static_cast<std::uint32_t>(index.components.size() + index.patches.size());
  for (const auto& component : index.components) {
    if (!wanted.empty() && !wanted.count(component.id)) continue;
    if (filter && filter->ShouldDownloadComponent(EngineNarrow(component.id).c_str()) != 0) {
      VELTA_BL_LOG(400) << "UpdateEngine: the product leaves component "
                        << EngineNarrow(component.id);
      continue;
    }
    FileCategory category{component.category.empty() ? component.id : component.category, {}};
    const result_t installed =
        InstallComponent(observer, *source, component, target, category, downloaded, changed);
    if (Failed(installed)) result = installed;
    categories.push_back(std::move(category));
    record = {1, total ? ++step * 100 / total : 100, downloaded};
    if (observer.progress(record) == kStopRequested) return kStopRequested;
  }

  FileCategory patches{L"patches", {}};
  for (const auto& patch : index.patches) {
    if (!IsPlainName(patch.file.name) || !IsContainedPath(patch.file.path)) {
      VELTA_BL_LOG(300) << "UpdateEngine: patch skipped, its name or path is not plain: "
                        << EngineNarrow(patch.file.name) << ", " << EngineNarrow(patch.file.path);
      continue;
    }
    PatchDescriptor descriptor{patch.file.name, patch.fix_name};
    if (observer.ShouldDownloadPatch(descriptor, patch.properties) != 0) continue;
    std::vector<std::uint8_t> bytes;
    if (!IsDigest(patch.file.sha256) || !source->Read(patch.file.path, bytes) ||
        Sha256Hex(bytes) != patch.file.sha256) {
      VELTA_BL_LOG(200) << "UpdateEngine: patch " << EngineNarrow(patch.file.name)
                        << " has no digest or does not match it";
      observer.PublishMessage(2, patch.file.name, L"");
      continue;
    }
    if (!WriteAll(target + patch.file.name, bytes)) continue;
    downloaded += static_cast<std::uint32_t>(bytes.size());
    patches.files.push_back({patch.file.name, 1, 1, patch.fix_name});
  }
  if (!patches.files.empty()) categories.push_back(std::move(patches));
  observer.ObserveReceivedFiles(categories);
  if (!index.eol.empty()) observer.VisitEolComponentsList(index.eol);

  record = {2, 100, downloaded};
  if (observer.progress(record) == kStopRequested) return kStopRequested;
  if (Failed(result)) {
    observer.PublishResult(4, L"a component was refused");
    return result;
  }
  observer.ObserveQuishellResult(0);
  observer.PublishTaskLegacyResultCode(changed ? 0 : 10, L"");
  RecordRun(source->Describe(), changed);
  return 0;
}

// The engine's own state between runs, in its node of the locator's storage
// provider ("pstor.xml"): where the last update came from and whether it
// changed anything.
void EngineTask::RecordRun(const std::wstring& source, bool changed) {
  ozu::objptr<updater_storage::IUpdaterStorageProvider> provider;
  if (!services_ ||
      ozu::Failed(services_->GetService(updater_storage::IUpdaterStorageProvider::kIid, 0,
                                        reinterpret_cast<void**>(provider.Receive())))) {
    VELTA_BL_LOG(300) << "UpdateEngine: no storage for the run's state";
    return;
  }
  ozu::objptr<updater_storage::IPersistentStorage> node;
  if (ozu::Failed(
          provider->GetStorageForService(kEngineClassId, reinterpret_cast<void**>(node.Receive()))))
    return;
  node->SetValue(self_update_ ? L"selfupdate_source" : L"source", source);
  node->SetValue(self_update_ ? L"selfupdate_changed" : L"changed", changed ? L"1" : L"0");
  node->Flush();
}

}  // namespace

std::shared_ptr<IUpdateEngine> CreateUpdateEngine(std::map<std::wstring, std::wstring> variables) {
  return std::make_shared<Engine>(std::move(variables));
}

}  // namespace updater
