#include "tool/etw/event.h"

#include <cstring>

#include "platform/base/text.h"
#include "tool/etw/tdhxp.h"
#include "tool/system/error.h"

namespace etw {

namespace {

constexpr char kCacheSource[] = "tool\\etw\\event_info_cache";
constexpr char kPropertySource[] = "tool\\etw\\property_info";

std::string Describe(const EVENT_RECORD& record) {
  return "evtid=" + std::to_string(record.EventHeader.EventDescriptor.Id) +
         ", opcode=" + std::to_string(record.EventHeader.EventDescriptor.Opcode);
}

std::vector<std::uint8_t> Fetch(const EVENT_RECORD& record) {
  auto& facade = TdhXP::loader::instance();
  if (facade.legacy()) return facade.get_event_information(record);
  auto get = facade.entries().get_event_information;
  if (!get)
    error::throw_win32_error(ERROR_PROC_NOT_FOUND, kCacheSource, __LINE__,
                             "Unable to get size of event information: " + Describe(record));
  ULONG size = 0;
  ULONG rc = get(&record, 0, nullptr, nullptr, &size);
  if (rc != ERROR_SUCCESS && rc != ERROR_INSUFFICIENT_BUFFER)
    error::throw_win32_error(rc, kCacheSource, __LINE__,
                             "Unable to get size of event information: " + Describe(record));
  std::vector<std::uint8_t> buffer(std::max<ULONG>(size, sizeof(TRACE_EVENT_INFO)));
  size = static_cast<ULONG>(buffer.size());
  rc = get(&record, 0, nullptr, reinterpret_cast<TRACE_EVENT_INFO*>(buffer.data()), &size);
  if (rc != ERROR_SUCCESS)
    error::throw_win32_error(rc, kCacheSource, __LINE__,
                             "Unable to get event information: " + Describe(record));
  return buffer;
}

}  // namespace

event_info_cache& event_info_cache::instance() {
  static event_info_cache cache;
  return cache;
}

std::size_t event_info_cache::key_hash::operator()(const key& k) const noexcept {
  // FNV-1a over the 19 bytes.
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t b : k.bytes) h = (h ^ b) * 1099511628211ull;
  return static_cast<std::size_t>(h);
}

const TRACE_EVENT_INFO* event_info_cache::get(const EVENT_RECORD& record) {
  key k;
  std::memcpy(k.bytes, &record.EventHeader.ProviderId, 16);
  std::memcpy(k.bytes + 16, &record.EventHeader.EventDescriptor.Id, 2);
  k.bytes[18] = record.EventHeader.EventDescriptor.Version;
  // A trace thread asks for a few layouts over and over: it keeps the ones it
  // got last (they live as long as the process), and takes the lock only for
  // one it has not seen lately.
  struct recent {
    key k;
    const TRACE_EVENT_INFO* info = nullptr;
    const event_info_cache* owner = nullptr;
  };
  thread_local recent seen[8];
  recent& slot = seen[(k.bytes[0] ^ k.bytes[15] ^ k.bytes[16] ^ k.bytes[18]) & 7];
  if (slot.info && slot.owner == this && slot.k == k) return slot.info;
  std::lock_guard lock(mutex_);
  auto& entry = entries_[k];
  if (!entry) entry = std::make_unique<std::vector<std::uint8_t>>(Fetch(record));
  slot = {k, reinterpret_cast<const TRACE_EVENT_INFO*>(entry->data()), this};
  return slot.info;
}

ULONG property_info::size(const char16_t* name, const EVENT_RECORD& record) {
  auto& facade = TdhXP::loader::instance();
  if (facade.legacy()) {
    std::u16string text;
    for (const char16_t* p = name; p && *p; ++p) text.push_back(*p);
    const long size = facade.property_size(platform::FromUtf16(text), record);
    if (size < 0)
      error::throw_win32_error(ERROR_NOT_FOUND, kPropertySource, __LINE__,
                               "Unable to get size of property");
    return static_cast<ULONG>(size);
  }
  auto get = facade.entries().get_property_size;
  PROPERTY_DATA_DESCRIPTOR descriptor;
  descriptor.PropertyName = reinterpret_cast<std::uintptr_t>(name);
  descriptor.ArrayIndex = 0xFFFFFFFF;
  descriptor.Reserved = 0;
  ULONG size = 0;
  const ULONG rc = get ? get(&record, 0, nullptr, 1, &descriptor, &size) : ERROR_PROC_NOT_FOUND;
  if (rc != ERROR_SUCCESS)
    error::throw_win32_error(rc, kPropertySource, __LINE__, "Unable to get size of property");
  return size;
}

std::wstring layout_text(const TRACE_EVENT_INFO* info, ULONG offset) {
  const auto* p =
      reinterpret_cast<const char16_t*>(reinterpret_cast<const std::uint8_t*>(info) + offset);
  std::u16string text;
  while (*p) text.push_back(*p++);
  return platform::FromUtf16(text);
}

std::wstring event::task_name() {
  const auto* layout = info();
  if (layout->TaskNameOffset == 0) return L"<empty>";
  return layout_text(layout, layout->TaskNameOffset);
}

}  // namespace etw
