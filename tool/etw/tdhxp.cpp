#include "tool/etw/tdhxp.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/base/guid.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/etw/manifest.h"
#include "platform/fs/path.h"

namespace TdhXP {

namespace {

std::unique_ptr<loader>& instance_slot() {
  static std::unique_ptr<loader> slot;
  return slot;
}
std::mutex& instance_mutex() {
  static std::mutex mutex;
  return mutex;
}

thread_local void* t_slot = nullptr;

void Append(std::vector<std::uint8_t>* out, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), p, p + size);
}

void AppendText(std::vector<std::uint8_t>* out, const std::u16string& text) {
  for (char16_t c : text) {
    out->push_back(static_cast<std::uint8_t>(c));
    out->push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out->push_back(0);
  out->push_back(0);
}

bool LoaderSameName(const std::u16string& a, const std::wstring& b) {
  return platform::EqualsNoCase(platform::FromUtf16(a), b);
}

}  // namespace

std::filesystem::path host_path(const std::wstring& path) {
  const bool windows = (path.size() >= 2 && path[1] == L':') || path.rfind(L"\\", 0) == 0;
  if (windows) {
    if (auto host = platform::fs::TryToHostPath(path)) return *host;
  }
  return std::filesystem::path(platform::WideToUtf8(path));
}

loader& loader::instance() {
  std::lock_guard lock(instance_mutex());
  auto& slot = instance_slot();
  if (!slot) slot = std::make_unique<loader>();
  return *slot;
}

void loader::reset_instance() {
  std::lock_guard lock(instance_mutex());
  instance_slot().reset();
}

loader::loader() {
  legacy_ = platform::GetOsIdentity().major_version < 6;
  if (legacy_) {
    // One slot per process for the tracer of each legacy trace thread.
    tls_index_ = 0;
  } else {
    entries_.get_event_information = &::TdhGetEventInformation;
    entries_.get_property_size = &::TdhGetPropertySize;
    entries_.load_manifest = &::TdhLoadManifest;
    entries_.enumerate_providers = &::TdhEnumerateProviders;
  }
}

void loader::set_tls_value(void* value) {
  t_slot = value;
}

void* loader::tls_value() const {
  return t_slot;
}

ULONG loader::enable_trace_ex2(TRACEHANDLE session, const GUID* provider, ULONG control_code,
                               UCHAR level, ULONGLONG match_any, ULONGLONG match_all, ULONG timeout,
                               ENABLE_TRACE_PARAMETERS* parameters) {
  return ::EnableTraceEx2(session, provider, control_code, level, match_any, match_all, timeout,
                          parameters);
}

std::vector<std::pair<GUID, std::wstring>> loader::load_binary_manifest(const std::wstring& path) {
  std::ifstream in(host_path(path), std::ios::binary);
  if (!in) throw std::runtime_error("Unable to open binary manifest");
  std::vector<std::uint8_t> bytes;
  char chunk[65536];
  while (in.read(chunk, sizeof(chunk)) || in.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
    if (bytes.size() > platform::etw::kMaxManifestBytes)
      throw std::runtime_error("invalid manifest: file too large");
  }
  auto read = detail::read_binary_manifest(bytes);
  std::vector<std::pair<GUID, std::wstring>> list;
  for (const auto& p : read) list.emplace_back(p->guid, p->name);
  std::lock_guard lock(mutex_);
  providers_.insert(providers_.end(), read.begin(), read.end());
  return list;
}

std::vector<std::pair<GUID, std::wstring>> loader::providers() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<GUID, std::wstring>> list;
  for (const auto& p : providers_) list.emplace_back(p->guid, p->name);
  return list;
}

std::shared_ptr<const detail::Event> loader::find_event(
    const EVENT_RECORD& record, std::shared_ptr<const detail::Provider>* provider) const {
  std::lock_guard lock(mutex_);
  for (const auto& p : providers_) {
    if (p->guid != record.EventHeader.ProviderId) continue;
    if (provider) *provider = p;
    for (const auto& e : p->events) {
      if (e->descriptor.Id == record.EventHeader.EventDescriptor.Id) return e;
    }
    return nullptr;
  }
  return nullptr;
}

std::vector<std::uint8_t> loader::get_event_information(const EVENT_RECORD& record) const {
  std::shared_ptr<const detail::Provider> provider;
  auto event = find_event(record, &provider);
  if (!provider) throw std::runtime_error("unknown provider");
  if (!event) throw std::runtime_error("unknown event");

  const std::size_t n = event->properties.size();
  TRACE_EVENT_INFO info{};
  info.ProviderGuid = provider->guid;
  info.EventDescriptor = event->descriptor;
  info.DecodingSource = DecodingSourceXMLFile;
  info.PropertyCount = static_cast<ULONG>(n);
  info.TopLevelPropertyCount = static_cast<ULONG>(n);
  info.Flags = 2;

  std::vector<std::uint8_t> texts;
  const std::size_t text_base = sizeof(TRACE_EVENT_INFO) + n * sizeof(EVENT_PROPERTY_INFO);
  info.ProviderNameOffset = static_cast<ULONG>(text_base);
  AppendText(&texts, platform::ToUtf16(provider->name));
  info.TaskNameOffset = static_cast<ULONG>(text_base + texts.size());
  const auto task = provider->tasks.find(event->descriptor.Task);
  AppendText(&texts, task == provider->tasks.end() ? u"" : platform::ToUtf16(task->second));

  std::vector<EVENT_PROPERTY_INFO> entries(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = event->properties[i];
    auto& e = entries[i];
    e.Flags = static_cast<PROPERTY_FLAGS>(p.flags);
    e.NameOffset = static_cast<ULONG>(text_base + texts.size());
    AppendText(&texts, p.name);
    if (p.flags & 0x1) {
      e.structType.StructStartIndex = p.struct_start;
      e.structType.NumOfStructMembers = p.struct_members;
      e.structType.padding = 0;
      e.count = p.count;
      e.length = p.length;
    } else {
      e.nonStructType.InType = p.in_type;
      e.nonStructType.OutType = p.out_type;
      e.nonStructType.MapNameOffset = 0;
      e.count = 1;
      e.length = 0;
      if ((p.flags & 0x2) || !(p.flags & 0x4)) e.length = p.length;
      if ((p.flags & 0x4) && !(p.flags & 0x2)) e.count = p.count;
    }
  }

  std::vector<std::uint8_t> out;
  Append(&out, &info, offsetof(TRACE_EVENT_INFO, EventPropertyInfoArray));
  // The block keeps the record's own array slot, so the texts start after it.
  out.resize(sizeof(TRACE_EVENT_INFO) - sizeof(EVENT_PROPERTY_INFO), 0);
  Append(&out, entries.data(), n * sizeof(EVENT_PROPERTY_INFO));
  out.resize(text_base, 0);
  out.insert(out.end(), texts.begin(), texts.end());
  return out;
}

long loader::property_size(const std::wstring& name, const EVENT_RECORD& record) const {
  if (!legacy_) {
    if (!entries_.get_property_size) return -1;
    const std::u16string wide = platform::ToUtf16(name);
    PROPERTY_DATA_DESCRIPTOR descriptor;
    descriptor.PropertyName = reinterpret_cast<std::uintptr_t>(wide.c_str());
    descriptor.ArrayIndex = 0xFFFFFFFF;
    ULONG size = 0;
    if (entries_.get_property_size(&record, 0, nullptr, 1, &descriptor, &size) != ERROR_SUCCESS)
      return -1;
    return static_cast<long>(size);
  }
  auto event = find_event(record, nullptr);
  if (!event) return -1;
  const auto* data = static_cast<const std::uint8_t*>(record.UserData);
  const std::size_t length = data ? record.UserDataLength : 0;
  std::vector<std::size_t> offsets;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < event->properties.size(); ++i) {
    const auto& p = event->properties[i];
    offsets.push_back(offset);
    std::size_t size = 0;
    const std::size_t left = offset <= length ? length - offset : 0;
    if (!(p.flags & 0x1) && (p.flags & 0x4) && !(p.flags & 0x2)) {
      // The length sits in an earlier property of the payload.
      if (p.count >= i) return -1;
      const auto& ref = event->properties[p.count];
      const std::size_t at = offsets[p.count];
      std::uint32_t value = 0;
      if (ref.in_type == TDH_INTYPE_UINT16 && at + 2 <= length) {
        value = static_cast<std::uint32_t>(data[at] | data[at + 1] << 8);
      } else if (ref.in_type == TDH_INTYPE_UINT32 && at + 4 <= length) {
        std::memcpy(&value, data + at, 4);
      } else {
        return -1;
      }
      size = p.in_type == TDH_INTYPE_UNICODESTRING ? std::size_t{value} * 2 : value;
    } else if (!(p.flags & 0x1) && p.in_type == TDH_INTYPE_SID) {
      // A SID's own header says how long it is; it must fit what is left.
      if (left < 8 || data[offset] != 1 || data[offset + 1] > 15) return -1;
      size = 8 + 4 * std::size_t{data[offset + 1]};
      if (size > left) return -1;
    } else if (!(p.flags & 0x1) && p.in_type == TDH_INTYPE_UNICODESTRING &&
               p.length == kNoFixedSize) {
      std::size_t units = 0;
      while ((units + 1) * 2 <= left && (data[offset + units * 2] | data[offset + units * 2 + 1]))
        ++units;
      size = (units + 1) * 2 <= left ? (units + 1) * 2 : left;
    } else if (!(p.flags & 0x1) && p.in_type == TDH_INTYPE_ANSISTRING && p.length == kNoFixedSize) {
      std::size_t bytes = 0;
      while (bytes < left && data[offset + bytes] != 0) ++bytes;
      size = bytes < left ? bytes + 1 : left;
    } else {
      if (p.length == kNoFixedSize) return -1;
      size = p.length;
    }
    if (LoaderSameName(p.name, name)) return static_cast<long>(size);
    offset += size;
  }
  return -1;
}

std::vector<std::pair<GUID, std::wstring>> loader::enumerate_trace_guids() const {
  std::vector<std::pair<GUID, std::wstring>> list;
  ULONG needed = 0;
  ULONG rc = ::EnumerateTraceGuidsEx(TraceGuidQueryList, nullptr, 0, nullptr, 0, &needed);
  if (rc != ERROR_SUCCESS && rc != ERROR_INSUFFICIENT_BUFFER && rc != ERROR_MORE_DATA) return list;
  std::vector<GUID> guids(needed / sizeof(GUID));
  if (!guids.empty()) {
    rc = ::EnumerateTraceGuidsEx(TraceGuidQueryList, nullptr, 0, guids.data(),
                                 static_cast<ULONG>(guids.size() * sizeof(GUID)), &needed);
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) return list;
    guids.resize(std::min<std::size_t>(guids.size(), needed / sizeof(GUID)));
  }
  for (const auto& g : guids)
    list.emplace_back(g, platform::FormatGuid(g, platform::GuidFormat::kPlainLower));
  return list;
}

}  // namespace TdhXP
