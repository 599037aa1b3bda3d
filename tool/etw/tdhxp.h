// The process-wide facade over trace data helpers. On current systems it
// forwards to TDH; on the legacy platform (major version below 6, no TDH) it
// reads the compiled binary form of instrumentation manifests itself and
// answers the same questions: event layouts, property sizes, providers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/etw/etw.h"
#include "platform/etw/tdh.h"

namespace TdhXP {

inline constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFF;
// No fixed size for the in-type (strings, SIDs, binaries, ...).
inline constexpr std::uint16_t kNoFixedSize = 0xFFFF;

// Fixed sizes of in-types as the legacy reader knows them.
std::uint16_t fixed_size(std::uint16_t in_type);

namespace detail {

struct Property {
  std::uint32_t flags = 0;  // bit 0 structure, bit 1 length given, bit 2 count given
  std::uint16_t in_type = 0;
  std::uint16_t out_type = 0;
  std::uint16_t count = 1;
  std::uint16_t length = 0;
  std::uint16_t struct_start = 0;  // structures: first member record, member count
  std::uint16_t struct_members = 0;
  std::u16string name;
};

struct Event {
  GUID guid;  // zero
  EVENT_DESCRIPTOR descriptor;
  std::uint8_t flags = 0;  // low 4 bits of the record
  std::vector<Property> properties;
};

struct Provider {
  GUID guid;
  std::wstring name;
  // Each keyed by the record's value (channel id, opcode, task, level, keyword mask).
  std::map<std::uint64_t, std::wstring> channels, tasks, opcodes, levels, keywords;
  std::vector<std::shared_ptr<Event>> events;
};

// Reads one binary manifest ("CRIM"). Every offset, count and size is checked
// against the bytes; a fault throws std::runtime_error with its reason.
std::vector<std::shared_ptr<Provider>> read_binary_manifest(std::span<const std::uint8_t> bytes);

}  // namespace detail

// The TDH entry points the facade forwards to; null when missing.
struct entry_points {
  decltype(&::TdhGetEventInformation) get_event_information = nullptr;
  decltype(&::TdhGetPropertySize) get_property_size = nullptr;
  decltype(&::TdhLoadManifest) load_manifest = nullptr;
  decltype(&::TdhEnumerateProviders) enumerate_providers = nullptr;
};

class loader {
 public:
  static loader& instance();
  // Tests that switch the OS identity make the next instance() read it again.
  static void reset_instance();

  // Reads the OS identity: legacy below major version 6.
  loader();
  loader(const loader&) = delete;
  loader& operator=(const loader&) = delete;

  bool legacy() const { return legacy_; }
  DWORD tls_index() const { return tls_index_; }
  // The calling thread's value in the facade's slot (legacy trace threads).
  void set_tls_value(void* value);
  void* tls_value() const;

  const entry_points& entries() const { return entries_; }
  // Tests stand in for a system whose TDH lacks an entry point.
  void set_entries(const entry_points& entries) { entries_ = entries; }

  ULONG enable_trace_ex2(TRACEHANDLE session, const GUID* provider, ULONG control_code, UCHAR level,
                         ULONGLONG match_any, ULONGLONG match_all, ULONG timeout,
                         ENABLE_TRACE_PARAMETERS* parameters);

  // Reads one binary manifest (a host or Windows path), adds its providers
  // and returns them.
  std::vector<std::pair<GUID, std::wstring>> load_binary_manifest(const std::wstring& path);
  std::vector<std::pair<GUID, std::wstring>> providers() const;

  // Legacy replacements of TdhGetEventInformation and TdhGetPropertySize.
  std::vector<std::uint8_t> get_event_information(const EVENT_RECORD& record) const;
  // The size of the named property of the record, or -1.
  long property_size(const std::wstring& name, const EVENT_RECORD& record) const;
  std::vector<std::pair<GUID, std::wstring>> enumerate_trace_guids() const;

 private:
  std::shared_ptr<const detail::Event> find_event(
      const EVENT_RECORD& record, std::shared_ptr<const detail::Provider>* provider) const;

  mutable std::recursive_mutex mutex_;
  std::vector<std::shared_ptr<detail::Provider>> providers_;
  DWORD tls_index_ = TLS_OUT_OF_INDEXES;
  bool legacy_ = false;
  entry_points entries_;
};

// The host file of a manifest path: Windows paths ("C:\...") through the
// host's drive mapping, others as they stand.
std::filesystem::path host_path(const std::wstring& path);

}  // namespace TdhXP
