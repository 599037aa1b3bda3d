#include "platform/etw/tdh.h"

#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/base/inotify_events.h"
#include "platform/base/text.h"
#include "platform/etw/manifest.h"

namespace platform::etw {

std::filesystem::path InstalledManifestDir() {
  return HostRoot() / "etw" / "manifests";
}

DWORD InstallManifest(const std::filesystem::path& manifest, std::string* why) {
  Manifest parsed;
  if (DWORD rc = ReadManifestFile(manifest, &parsed, why); rc != ERROR_SUCCESS) return rc;
  // Installed manifests are public, as on Windows: every account decodes
  // events with them, only the owner changes them.
  if (!CreateStateFolder(InstalledManifestDir(), 0755)) return ERROR_CANNOT_MAKE;
  std::ifstream in(manifest, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in) return ERROR_ACCESS_DENIED;
  // Written beside and renamed, so a reader never sees half a manifest.
  if (!ReplaceStateFile(InstalledManifestDir() / manifest.filename(), bytes.str(), 0644))
    return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

namespace {

struct Installed {
  std::filesystem::file_time_type mtime;
  std::uintmax_t size = 0;
  Manifest manifest;
};

// What one event's look-up answers: the provider's header, the event and its
// TRACE_EVENT_INFO bytes, built once per parse and shared with callers, so an
// index rebuilt meanwhile never pulls them from under a caller.
struct EventEntry {
  ManifestProvider provider;  // guid, name and message only
  ManifestEvent event;
  std::vector<std::uint8_t> info;
};

struct EventKey {
  GUID provider;
  std::uint16_t id = 0;
  std::uint8_t version = 0;
  friend bool operator<(const EventKey& a, const EventKey& b) {
    if (!(a.provider == b.provider)) return a.provider < b.provider;
    if (a.id != b.id) return a.id < b.id;
    return a.version < b.version;
  }
};

std::vector<std::uint8_t> BuildEventInfo(const ManifestProvider& provider,
                                         const ManifestEvent& event);

// Set in a forked child: the inotify descriptor it inherited shares its event
// queue with the parent, so the child must not read it.
std::atomic<bool> g_forked{false};

// Manifests loaded by this process (by path) and the installed ones. The
// installed folder is watched with inotify, so a call costs one non-blocking
// read instead of a folder scan: any change the kernel reports - a file
// created, written, renamed, removed or its attributes changed, by this or
// any other process - drops the named files' parses before the next answer,
// and a lost or overflowing watch drops them all. Without a watch (folder
// missing, inotify unavailable) every call rescans the folder as before.
struct Registry {
  std::mutex mutex;
  std::map<std::wstring, Manifest> loaded;
  std::map<std::filesystem::path, Installed> installed;
  // (provider, id, version) -> the first event of that key, loaded before installed.
  std::map<EventKey, std::shared_ptr<const EventEntry>> index;
  bool index_valid = false;

  std::filesystem::path dir;  // the folder the watch and `installed` belong to
  int inotify_fd = -1;
  int watch = -1;
  bool scanned = false;  // `installed` matches the folder as the watch last reported it

  Registry() {
    ::pthread_atfork(nullptr, nullptr, [] { g_forked.store(true, std::memory_order_relaxed); });
  }

  void DropWatch() {
    if (inotify_fd >= 0 && watch >= 0) ::inotify_rm_watch(inotify_fd, watch);
    watch = -1;
    scanned = false;
  }

  // Watches `dir` before it is scanned, so no change after the scan is missed.
  void TryWatch() {
    if (inotify_fd < 0) inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd < 0) return;
    watch = ::inotify_add_watch(inotify_fd, dir.c_str(),
                                IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                    IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                    IN_ONLYDIR);
    scanned = false;
  }

  static bool IsManifestName(const std::filesystem::path& path) {
    return path.extension() == ".man" || path.extension() == ".xml";
  }

  // Applies what the watch reported since the last call.
  void DrainWatch() {
    DrainInotifyEvents(inotify_fd, [this](const inotify_event& e) {
      if (e.mask & IN_Q_OVERFLOW ||
          (e.wd == watch && e.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))) {
        DropWatch();
        installed.clear();
        index_valid = false;
        return;
      }
      if (e.wd != watch) return;  // a watch dropped earlier
      if (e.len == 0) {
        scanned = false;
        return;
      }
      const auto path = dir / e.name;
      if (!IsManifestName(path)) return;  // e.g. the installer's temporary copy
      if (installed.erase(path)) index_valid = false;
      scanned = false;
    });
  }

  void RefreshInstalled() {
    if (g_forked.exchange(false, std::memory_order_relaxed) && inotify_fd >= 0) {
      ::close(inotify_fd);  // this process's copy only; the parent keeps its own
      inotify_fd = -1;
      DropWatch();
    }
    auto now = InstalledManifestDir();
    if (now != dir) {
      DropWatch();
      installed.clear();
      index_valid = false;
      dir = std::move(now);
    }
    if (watch >= 0) DrainWatch();
    if (watch < 0) TryWatch();
    if (watch >= 0 && scanned) return;
    if (Rescan()) index_valid = false;
    scanned = watch >= 0;
  }

  // Re-reads the folder, keeping the parses of files whose time and size did
  // not change; true when the set of installed manifests changed.
  bool Rescan() {
    std::error_code ec;
    std::map<std::filesystem::path, Installed> next;
    bool changed = false;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const auto& path = it->path();
      if (!IsManifestName(path)) continue;
      std::error_code e2;
      const auto mtime = std::filesystem::last_write_time(path, e2);
      const auto size = std::filesystem::file_size(path, e2);
      if (e2) continue;
      auto old = installed.find(path);
      if (old != installed.end() && old->second.mtime == mtime && old->second.size == size) {
        next.emplace(path, std::move(old->second));
        continue;
      }
      changed = true;
      Installed entry{mtime, size, {}};
      if (ReadManifestFile(path, &entry.manifest) != ERROR_SUCCESS) continue;
      next.emplace(path, std::move(entry));
    }
    // A file gone (or no longer readable) changes the set as well.
    for (const auto& [path, _] : installed) {
      if (!next.count(path)) changed = true;
    }
    installed = std::move(next);
    return changed;
  }

  template <typename F>
  void ForEachProvider(F&& f) {
    for (auto& [_, m] : loaded) {
      for (auto& p : m.providers) f(p);
    }
    for (auto& [_, m] : installed) {
      for (auto& p : m.manifest.providers) f(p);
    }
  }

  void BuildIndex() {
    index.clear();
    ForEachProvider([&](const ManifestProvider& p) {
      for (const auto& e : p.events) {
        const EventKey key{p.guid, e.id, e.version};
        if (index.count(key)) continue;  // an earlier manifest (or event) answers
        auto entry = std::make_shared<EventEntry>();
        entry->provider.guid = p.guid;
        entry->provider.name = p.name;
        entry->provider.message = p.message;
        entry->event = e;
        entry->info = BuildEventInfo(entry->provider, entry->event);
        index.emplace(key, std::move(entry));
      }
    });
    index_valid = true;
  }

  // Loaded before installed; the event of the record's id and version.
  std::shared_ptr<const EventEntry> Find(const GUID& provider, std::uint16_t id,
                                         std::uint8_t version) {
    RefreshInstalled();
    if (!index_valid) BuildIndex();
    auto it = index.find(EventKey{provider, id, version});
    if (it == index.end()) return nullptr;
    return it->second;
  }
};

Registry& GetRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

std::shared_ptr<const EventEntry> FindEvent(const EVENT_RECORD* record) {
  auto& r = GetRegistry();
  std::lock_guard lock(r.mutex);
  const auto& d = record->EventHeader.EventDescriptor;
  return r.Find(record->EventHeader.ProviderId, d.Id, d.Version);
}

void PutString(std::vector<std::uint8_t>* out, const std::u16string& text, ULONG* offset) {
  *offset = static_cast<ULONG>(out->size());
  for (char16_t c : text) {
    out->push_back(static_cast<std::uint8_t>(c & 0xFF));
    out->push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out->push_back(0);
  out->push_back(0);
}

std::vector<std::uint8_t> BuildEventInfo(const ManifestProvider& provider,
                                         const ManifestEvent& event) {
  const std::size_t props = event.properties.size();
  const std::size_t fixed = offsetof(TRACE_EVENT_INFO, EventPropertyInfoArray) +
                            std::max<std::size_t>(props, 1) * sizeof(EVENT_PROPERTY_INFO);
  std::vector<std::uint8_t> out(fixed, 0);
  TRACE_EVENT_INFO info{};
  info.ProviderGuid = provider.guid;
  info.EventDescriptor = {event.id,     event.version, event.channel, event.level,
                          event.opcode, event.task,    event.keyword};
  info.DecodingSource = DecodingSourceXMLFile;
  info.PropertyCount = static_cast<ULONG>(props);
  info.TopLevelPropertyCount = event.top_level;
  PutString(&out, provider.name, &info.ProviderNameOffset);
  auto optional = [&](const std::u16string& text, ULONG* offset) {
    if (!text.empty()) PutString(&out, text, offset);
  };
  optional(event.level_name, &info.LevelNameOffset);
  optional(event.channel_name, &info.ChannelNameOffset);
  optional(event.keyword_names, &info.KeywordsNameOffset);
  optional(event.task_name, &info.TaskNameOffset);
  optional(event.opcode_name, &info.OpcodeNameOffset);
  optional(event.message, &info.EventMessageOffset);
  optional(provider.message, &info.ProviderMessageOffset);
  std::vector<EVENT_PROPERTY_INFO> entries(props);
  for (std::size_t i = 0; i < props; ++i) {
    const auto& p = event.properties[i];
    auto& e = entries[i];
    e = EVENT_PROPERTY_INFO{};
    e.Flags = static_cast<PROPERTY_FLAGS>(p.flags);
    if (p.flags & PropertyStruct) {
      e.structType.StructStartIndex = p.struct_start;
      e.structType.NumOfStructMembers = p.struct_members;
      e.structType.padding = 0;
    } else {
      e.nonStructType.InType = p.in_type;
      e.nonStructType.OutType = p.out_type;
      e.nonStructType.MapNameOffset = 0;
    }
    e.count = p.count;
    e.length = p.length;
    PutString(&out, p.name, &e.NameOffset);
    // A field shown through a value or bit map names it; its entries are the
    // provider's, which the event log's rendering reads from the manifest.
    if (!(p.flags & PropertyStruct) && !p.map_name.empty()) {
      PutString(&out, p.map_name, &e.nonStructType.MapNameOffset);
    }
  }
  std::memcpy(out.data(), &info, offsetof(TRACE_EVENT_INFO, EventPropertyInfoArray));
  if (props) {
    std::memcpy(out.data() + offsetof(TRACE_EVENT_INFO, EventPropertyInfoArray), entries.data(),
                props * sizeof(EVENT_PROPERTY_INFO));
  }
  return out;
}

// Walks a record's payload property by property.
class Sizer {
 public:
  Sizer(const ManifestEvent& event, const EVENT_RECORD* record)
      : event_(event),
        data_(static_cast<const std::uint8_t*>(record->UserData)),
        size_(record->UserData ? record->UserDataLength : 0),
        pointer_size_(record->EventHeader.Flags & EVENT_HEADER_FLAG_32_BIT_HEADER ? 4 : 8),
        offsets_(event.properties.size(), kUnknown) {}

  static constexpr std::size_t kUnknown = ~std::size_t{0};

  // Size of the element of property index at offset; nullopt when the payload is short.
  std::optional<std::size_t> ElementSize(std::size_t index, std::size_t offset) {
    const auto& p = event_.properties[index];
    if (p.flags & PropertyStruct) {
      std::size_t total = 0;
      for (std::size_t m = p.struct_start; m < std::size_t{p.struct_start} + p.struct_members;
           ++m) {
        auto s = PropertySize(m, offset + total);
        if (!s) return std::nullopt;
        total += *s;
      }
      return total;
    }
    std::optional<std::size_t> length;
    if (p.flags & PropertyParamLength) {
      length = ValueOf(p.length);
      if (!length) return std::nullopt;
    } else if (p.length != 0) {
      length = p.length;
    }
    if (const std::size_t fixed = platform::etw::FixedInTypeSize(p.in_type, pointer_size_))
      return fixed;
    switch (p.in_type) {
      case TDH_INTYPE_BINARY:
        return length.value_or(0);
      case TDH_INTYPE_UNICODESTRING: {
        if (length) return *length * 2;
        for (std::size_t i = offset; i + 1 < size_; i += 2) {
          if (data_[i] == 0 && data_[i + 1] == 0) return i + 2 - offset;
        }
        return std::nullopt;
      }
      case TDH_INTYPE_ANSISTRING: {
        if (length) return *length;
        for (std::size_t i = offset; i < size_; ++i) {
          if (data_[i] == 0) return i + 1 - offset;
        }
        return std::nullopt;
      }
      case TDH_INTYPE_SID: {
        if (offset + 8 > size_) return std::nullopt;
        return 8 + 4 * std::size_t{data_[offset + 1]};
      }
      default:
        return length.value_or(0);
    }
  }

  std::optional<std::size_t> Count(std::size_t index) {
    const auto& p = event_.properties[index];
    if (p.flags & PropertyParamCount) return ValueOf(p.count);
    return p.count;
  }

  // The whole property (every element) at offset.
  std::optional<std::size_t> PropertySize(std::size_t index, std::size_t offset) {
    if (offset > size_) return std::nullopt;
    offsets_[index] = offset;
    auto count = Count(index);
    if (!count) return std::nullopt;
    std::size_t total = 0;
    for (std::size_t i = 0; i < *count; ++i) {
      auto s = ElementSize(index, offset + total);
      if (!s || offset + total + *s > size_) return std::nullopt;
      total += *s;
    }
    return total;
  }

  // Element `element` of property index: offset and size.
  std::optional<std::pair<std::size_t, std::size_t>> Element(std::size_t index, std::size_t offset,
                                                             std::size_t element) {
    offsets_[index] = offset;
    auto count = Count(index);
    if (!count) return std::nullopt;
    std::size_t at = offset;
    for (std::size_t i = 0; i < *count; ++i) {
      auto s = ElementSize(index, at);
      if (!s || at + *s > size_) return std::nullopt;
      if (i == element) return std::make_pair(at, *s);
      at += *s;
    }
    return std::make_pair(at, std::size_t{0});  // past the end: the caller says not found
  }

  // The value of an earlier integer property (its offset already walked).
  std::optional<std::size_t> ValueOf(std::size_t index) {
    if (index >= offsets_.size() || offsets_[index] == kUnknown) return std::nullopt;
    const auto& p = event_.properties[index];
    const std::size_t at = offsets_[index];
    std::size_t width = 0;
    switch (p.in_type) {
      case TDH_INTYPE_INT8:
      case TDH_INTYPE_UINT8:
        width = 1;
        break;
      case TDH_INTYPE_INT16:
      case TDH_INTYPE_UINT16:
        width = 2;
        break;
      case TDH_INTYPE_INT32:
      case TDH_INTYPE_UINT32:
      case TDH_INTYPE_HEXINT32:
        width = 4;
        break;
      default:
        return std::nullopt;
    }
    if (at + width > size_) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint32_t{data_[at + i]} << (8 * i);
    return v;
  }

  const ManifestEvent& event() const { return event_; }

 private:
  const ManifestEvent& event_;
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pointer_size_;
  std::vector<std::size_t> offsets_;
};

std::u16string ReadName(ULONGLONG pointer) {
  std::u16string name;
  if (!pointer) return name;
  const auto* p = reinterpret_cast<const char16_t*>(static_cast<std::uintptr_t>(pointer));
  for (std::size_t i = 0; p[i] && i < 4096; ++i) name.push_back(p[i]);
  return name;
}

bool SameName(const std::u16string& a, const std::u16string& b) {
  return EqualsNoCase(FromUtf16(a), FromUtf16(b));
}

}  // namespace

std::vector<ManifestProvider> InstalledProviders() {
  auto& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  registry.RefreshInstalled();
  std::vector<ManifestProvider> out;
  for (const auto& [_, m] : registry.installed) {
    out.insert(out.end(), m.manifest.providers.begin(), m.manifest.providers.end());
  }
  return out;
}

std::size_t FixedInTypeSize(unsigned in_type, std::size_t pointer_size) {
  switch (in_type) {
    case TDH_INTYPE_INT8:
    case TDH_INTYPE_UINT8:
      return 1;
    case TDH_INTYPE_INT16:
    case TDH_INTYPE_UINT16:
      return 2;
    case TDH_INTYPE_INT32:
    case TDH_INTYPE_UINT32:
    case TDH_INTYPE_HEXINT32:
    case TDH_INTYPE_FLOAT:
    case TDH_INTYPE_BOOLEAN:
      return 4;
    case TDH_INTYPE_INT64:
    case TDH_INTYPE_UINT64:
    case TDH_INTYPE_HEXINT64:
    case TDH_INTYPE_DOUBLE:
    case TDH_INTYPE_FILETIME:
      return 8;
    case TDH_INTYPE_GUID:
    case TDH_INTYPE_SYSTEMTIME:
      return 16;
    case TDH_INTYPE_POINTER:
    case TDH_INTYPE_SIZET:
      return pointer_size;
    default:
      return 0;
  }
}

}  // namespace platform::etw

using namespace platform::etw;
using platform::WideToUtf8;

ULONG TdhEnumerateProviders(PROVIDER_ENUMERATION_INFO* buffer, ULONG* buffer_size) {
  if (!buffer_size) return ERROR_INVALID_PARAMETER;
  auto& r = GetRegistry();
  std::lock_guard lock(r.mutex);
  r.RefreshInstalled();
  std::vector<std::pair<GUID, std::u16string>> providers;
  for (auto& [_, m] : r.installed) {
    for (const auto& p : m.manifest.providers) {
      if (std::none_of(providers.begin(), providers.end(),
                       [&](const auto& q) { return q.first == p.guid; })) {
        providers.emplace_back(p.guid, p.name);
      }
    }
  }
  std::vector<std::uint8_t> out(
      offsetof(PROVIDER_ENUMERATION_INFO, TraceProviderInfoArray) +
          std::max<std::size_t>(providers.size(), 1) * sizeof(TRACE_PROVIDER_INFO),
      0);
  std::vector<TRACE_PROVIDER_INFO> infos(providers.size());
  for (std::size_t i = 0; i < providers.size(); ++i) {
    infos[i].ProviderGuid = providers[i].first;
    infos[i].SchemaSource = 0;
    PutString(&out, providers[i].second, &infos[i].ProviderNameOffset);
  }
  const ULONG count = static_cast<ULONG>(providers.size());
  std::memcpy(out.data(), &count, sizeof(count));
  if (!infos.empty()) {
    std::memcpy(out.data() + offsetof(PROVIDER_ENUMERATION_INFO, TraceProviderInfoArray),
                infos.data(), infos.size() * sizeof(TRACE_PROVIDER_INFO));
  }
  const ULONG needed = static_cast<ULONG>(out.size());
  if (!buffer || *buffer_size < needed) {
    *buffer_size = needed;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  std::memcpy(buffer, out.data(), out.size());
  *buffer_size = needed;
  return ERROR_SUCCESS;
}

ULONG TdhLoadManifest(const wchar_t* manifest) {
  if (!manifest) return ERROR_INVALID_PARAMETER;
  Manifest parsed;
  const std::wstring key(manifest);
  if (DWORD rc = ReadManifestFile(std::filesystem::path(WideToUtf8(key)), &parsed);
      rc != ERROR_SUCCESS) {
    return rc;
  }
  auto& r = GetRegistry();
  std::lock_guard lock(r.mutex);
  r.loaded[key] = std::move(parsed);
  r.index_valid = false;
  return ERROR_SUCCESS;
}

ULONG TdhUnloadManifest(const wchar_t* manifest) {
  if (!manifest) return ERROR_INVALID_PARAMETER;
  auto& r = GetRegistry();
  std::lock_guard lock(r.mutex);
  if (!r.loaded.erase(manifest)) return ERROR_NOT_FOUND;
  r.index_valid = false;
  return ERROR_SUCCESS;
}

ULONG TdhGetEventInformation(const EVENT_RECORD* record, ULONG, TDH_CONTEXT*,
                             TRACE_EVENT_INFO* buffer, ULONG* buffer_size) {
  if (!record || !buffer_size) return ERROR_INVALID_PARAMETER;
  auto found = FindEvent(record);
  if (!found) return ERROR_NOT_FOUND;
  const auto& bytes = found->info;
  const ULONG needed = static_cast<ULONG>(bytes.size());
  if (!buffer || *buffer_size < needed) {
    *buffer_size = needed;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  std::memcpy(buffer, bytes.data(), bytes.size());
  *buffer_size = needed;
  return ERROR_SUCCESS;
}

ULONG TdhGetPropertySize(const EVENT_RECORD* record, ULONG, TDH_CONTEXT*, ULONG descriptor_count,
                         PROPERTY_DATA_DESCRIPTOR* descriptors, ULONG* property_size) {
  if (!record || !descriptors || !property_size || descriptor_count == 0 || descriptor_count > 2) {
    return ERROR_INVALID_PARAMETER;
  }
  auto found = FindEvent(record);
  if (!found) return ERROR_NOT_FOUND;
  Sizer sizer(found->event, record);
  const auto& props = found->event.properties;

  // Walks a run of sibling properties [first, first + count) from offset to
  // the one named by descriptor `level`.
  std::size_t first = 0, count = found->event.top_level, offset = 0;
  for (ULONG level = 0; level < descriptor_count; ++level) {
    const auto wanted = ReadName(descriptors[level].PropertyName);
    const ULONG array_index = descriptors[level].ArrayIndex;
    bool matched = false;
    for (std::size_t i = first; i < first + count; ++i) {
      if (!SameName(props[i].name, wanted)) {
        auto s = sizer.PropertySize(i, offset);
        if (!s) return ERROR_EVT_INVALID_EVENT_DATA;
        offset += *s;
        continue;
      }
      matched = true;
      const bool last = level + 1 == descriptor_count;
      if (array_index == 0xFFFFFFFF) {
        if (!last) return ERROR_INVALID_PARAMETER;  // a member needs its element
        auto s = sizer.PropertySize(i, offset);
        if (!s) return ERROR_EVT_INVALID_EVENT_DATA;
        *property_size = static_cast<ULONG>(*s);
        return ERROR_SUCCESS;
      }
      auto element = sizer.Element(i, offset, array_index);
      if (!element) return ERROR_EVT_INVALID_EVENT_DATA;
      if (element->second == 0 && array_index >= sizer.Count(i).value_or(0)) {
        return ERROR_NOT_FOUND;
      }
      if (last) {
        *property_size = static_cast<ULONG>(element->second);
        return ERROR_SUCCESS;
      }
      if (!(props[i].flags & PropertyStruct)) return ERROR_NOT_FOUND;
      first = props[i].struct_start;
      count = props[i].struct_members;
      offset = element->first;
      break;
    }
    if (!matched) return ERROR_NOT_FOUND;
  }
  return ERROR_NOT_FOUND;
}
