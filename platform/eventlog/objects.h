// The objects behind event-log handles and the helpers the calls share (internal).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/handle.h"
#include "platform/etw/manifest.h"
#include "platform/eventlog/eventlog.h"
#include "platform/eventlog/record.h"

namespace platform::eventlog::detail {

// Test control's "fail the next call": the code set for this call, once.
// kFailAllocation instead makes the call meet a failed allocation (it throws
// std::bad_alloc from where the call takes its failure).
std::optional<DWORD> TakeFailure(std::string_view call);
void SetFailure(std::string_view call, DWORD code);
void ClearFailures();
inline constexpr DWORD kFailAllocation = 0xFFFFFFFF;

struct EventObject : KernelObject {
  EventRecord record;
};

struct ResultSet : KernelObject {
  std::u16string channel;
  bool reverse = false;
  std::uint64_t min_time = 0;
  std::uint64_t cursor = 0;
  std::deque<EventRecord> fetched;
  bool exhausted = false;
};

struct RenderContext : KernelObject {
  DWORD flags = EvtRenderContextValues;
};

struct PublisherMetadata : KernelObject {
  etw::ManifestProvider provider;
};

// Object arrays of publisher metadata: channels, levels, tasks, opcodes, keywords.
struct ObjectArray : KernelObject {
  std::shared_ptr<PublisherMetadata> publisher;
  DWORD property = 0;  // the EvtPublisherMetadata* array property
};

struct EventMetadataEnum : KernelObject {
  std::shared_ptr<PublisherMetadata> publisher;
  std::size_t next = 0;
};

struct EventMetadata : KernelObject {
  std::shared_ptr<PublisherMetadata> publisher;
  etw::ManifestEvent event;
};

// Whether the caller may read the channel: the Security log is read by
// LocalSystem, which its own access list admits, or by a caller whose token
// holds SeSecurityPrivilege enabled; ERROR_PRIVILEGE_NOT_HELD for others.
DWORD CheckChannelRead(std::u16string_view channel);

// The installed provider named by name (case-insensitive) or by its GUID text.
std::optional<etw::ManifestProvider> FindPublisher(std::u16string_view name_or_guid);

// Lays out EVT_VARIANTs and the data they point to, then writes them into a
// caller's buffer in one piece, every pointer aimed inside that buffer.
class VariantBuilder {
 public:
  void Null();
  void Scalar(DWORD type, std::uint64_t value);
  void String(std::u16string_view text);
  void Bytes(DWORD type, const std::vector<std::uint8_t>& bytes, DWORD count);
  void Handle(EVT_HANDLE handle);
  void Value(const EventValue& value);

  std::size_t size() const;
  DWORD count() const { return static_cast<DWORD>(slots_.size()); }
  // ERROR_INSUFFICIENT_BUFFER (with *used) when it does not fit; the buffer
  // is untouched then.
  DWORD WriteTo(void* buffer, DWORD buffer_size, DWORD* used) const;

 private:
  struct Slot {
    DWORD type = EvtVarTypeNull;
    DWORD count = 0;
    std::uint64_t scalar = 0;
    std::optional<std::size_t> data;  // offset into data_
    EVT_HANDLE handle = nullptr;
  };
  std::size_t Append(const void* bytes, std::size_t size);
  std::vector<Slot> slots_;
  std::vector<std::uint8_t> data_;
};

// The event in the event schema's XML form (what EvtRender gives).
std::u16string RenderXml(const EventRecord& record);

// The message with %1.. replaced by the insertion texts ("%n" a line break,
// "%t" a tab, "%%" a percent sign; "%%n" parameter references stay as text).
std::u16string ExpandInserts(std::u16string_view message,
                             const std::vector<std::u16string>& inserts);

// XML escaping of text and attribute values.
std::u16string XmlEscape(std::u16string_view text);

}  // namespace platform::eventlog::detail
