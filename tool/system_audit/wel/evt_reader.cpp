/*
 * Two ways of reading a Windows event log end in plain texts here. On systems above major version
 * 5, evt_reader loads wevtapi.dll, runs a query and holds one current event, which is rendered
 * into a byte buffer and read as EVT_VARIANT values or XML. The classic path fills a caller's
 * buffer through read_records, and record_collection checks the block and keeps pointers into it.
 * Rendered values and classic records both live in those buffers, so a buffer must stay unchanged
 * while they are in use.
 */
#include "tool/system_audit/wel/evt_reader.h"

#include <cstring>

#include "platform/base/error.h"
#include "platform/base/guid.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/module/module.h"
#include "tool/system/error.h"
#include "tool/system_audit/convertor.h"

namespace winapi::eventlog {
namespace {

namespace el = platform::eventlog;
constexpr const char* kReaderSource = "tool\\system_audit\\wel\\evt_reader";

std::wstring Utf16Text(const char16_t* text) {
  return text == nullptr ? std::wstring() : platform::FromUtf16(std::u16string_view(text));
}

// Digits are taken from the low end and put in front, so 0x1f gives "f", then "1f", then "0x1f".
// The loop body runs before the test, which makes zero "0x0" instead of a bare prefix. T must be
// unsigned, or the right shift of a negative value would never reach zero.
template <class T>
std::wstring Hex(T value) {
  static const wchar_t* kDigits = L"0123456789abcdef";
  std::wstring out;
  do {
    out.insert(out.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return L"0x" + out;
}

}  // namespace

std::wstring variant_to_text(const EVT_VARIANT& v) {
  // The whole Type is compared, so a value with the array bit set matches no case and gives an
  // empty text, as a null value does.
  switch (v.Type) {
    case el::EvtVarTypeString:
      return Utf16Text(v.StringVal);
    case el::EvtVarTypeAnsiString:
      return v.AnsiStringVal == nullptr ? std::wstring() : platform::AnsiToWide(v.AnsiStringVal);
    case el::EvtVarTypeSByte:
      return std::to_wstring(v.SByteVal);
    case el::EvtVarTypeByte:
      return std::to_wstring(v.ByteVal);
    case el::EvtVarTypeInt16:
      return std::to_wstring(v.Int16Val);
    case el::EvtVarTypeUInt16:
      return std::to_wstring(v.UInt16Val);
    case el::EvtVarTypeInt32:
      return std::to_wstring(v.Int32Val);
    case el::EvtVarTypeUInt32:
      return std::to_wstring(v.UInt32Val);
    case el::EvtVarTypeInt64:
      return std::to_wstring(v.Int64Val);
    case el::EvtVarTypeUInt64:
      return std::to_wstring(v.UInt64Val);
    case el::EvtVarTypeSizeT:
      return std::to_wstring(v.SizeTVal);
    case el::EvtVarTypeSingle:
      return std::to_wstring(v.SingleVal);
    case el::EvtVarTypeDouble:
      return std::to_wstring(v.DoubleVal);
    case el::EvtVarTypeBoolean:
      return v.BooleanVal ? L"true" : L"false";
    case el::EvtVarTypeHexInt32:
      return Hex(v.UInt32Val);
    case el::EvtVarTypeHexInt64:
      return Hex(v.UInt64Val);
    case el::EvtVarTypeGuid:
      return v.GuidVal == nullptr ? std::wstring() : platform::FormatGuid(*v.GuidVal);
    case el::EvtVarTypeFileTime:
      return system_audit::convertor::filetime_to_precise_wstring(v.FileTimeVal);
    case el::EvtVarTypeBinary:
      return v.BinaryVal == nullptr ? std::wstring()
                                    : system_audit::convertor::to_hex_wstring(v.BinaryVal, v.Count);
    case el::EvtVarTypeSid: {
      if (v.SidVal == nullptr) return {};
      // A SID is 8 bytes plus 4 per sub-authority (count at offset 1).
      const auto* bytes = static_cast<const std::uint8_t*>(v.SidVal);
      // One sub-authority, as in S-1-5-18, makes 8 + 4 * 1 = 12 bytes; two, as in S-1-5-32-544,
      // make 16.
      const std::size_t size = 8 + 4 * static_cast<std::size_t>(bytes[1]);
      try {
        return system_audit::convertor::sid_to_string({bytes, bytes + size});
      } catch (const std::exception&) {
        return {};
      }
    }
    default:
      return {};
  }
}

// wevtapi.dll loaded for the reader's lifetime, with the calls it makes.
struct evt_reader::api {
  platform::HMODULE module = nullptr;
  decltype(&el::EvtQuery) query = nullptr;
  decltype(&el::EvtNext) next = nullptr;
  decltype(&el::EvtCreateRenderContext) create_context = nullptr;
  decltype(&el::EvtRender) render = nullptr;
  decltype(&el::EvtClose) close = nullptr;

  api() {
    module = platform::LoadLibrary(L"wevtapi.dll");
    if (module == nullptr)
      throw error::win32exception(platform::GetLastError(), kReaderSource, __LINE__,
                                  "Unable to load wevtapi.dll");
    query = Get<decltype(query)>("EvtQuery");
    next = Get<decltype(next)>("EvtNext");
    create_context = Get<decltype(create_context)>("EvtCreateRenderContext");
    render = Get<decltype(render)>("EvtRender");
    close = Get<decltype(close)>("EvtClose");
  }
  ~api() { platform::FreeLibrary(module); }
  api(const api&) = delete;
  api& operator=(const api&) = delete;

  // Looks up one entry point or throws. It runs inside the constructor, and a constructor that
  // throws gets no destructor call, so the library has to be freed here. The error code is saved
  // first because FreeLibrary may overwrite it.
  template <class F>
  F Get(const char* name) {
    auto f = platform::GetProcAddressAs<F>(module, name);
    if (f == nullptr) {
      const DWORD code = platform::GetLastError();
      platform::FreeLibrary(module);
      throw error::win32exception(code, kReaderSource, __LINE__, "Unable to load wevtapi.dll");
    }
    return f;
  }
};

evt_reader::evt_reader(const std::wstring& channel, const std::wstring& query, DWORD flags) {
  if (platform::GetOsIdentity().major_version <= 5)
    throw error::win32exception(ERROR_NOT_FOUND, kReaderSource, __LINE__,
                                "Unable to load wevtapi.dll on Windows XP");
  api_ = new api();
  // The destructor does not run when the constructor throws, so whatever was opened up to that
  // point is released by hand. A failure in `new api()` leaves api_ null and nothing to release.
  try {
    query_ = api_->query(nullptr, channel.c_str(), query.c_str(), flags);
    if (query_ == nullptr)
      throw error::win32exception(platform::GetLastError(), kReaderSource, __LINE__,
                                  "EvtQuery failed");
    system_context_ = api_->create_context(0, nullptr, el::EvtRenderContextSystem);
    if (system_context_ == nullptr)
      throw error::win32exception(platform::GetLastError(), kReaderSource, __LINE__,
                                  "EvtCreateRenderContext(EvtRenderContextSystem) failed");
    user_context_ = api_->create_context(0, nullptr, el::EvtRenderContextUser);
    if (user_context_ == nullptr)
      throw error::win32exception(platform::GetLastError(), kReaderSource, __LINE__,
                                  "EvtCreateRenderContext(EvtRenderContextUser) failed");
    fetch();
  } catch (...) {
    release();
    throw;
  }
}

evt_reader::~evt_reader() {
  release();
}

void evt_reader::release() {
  if (api_ == nullptr) return;
  // The handles are closed through a function inside the library, so this must come before `delete
  // api_`, which unloads it. The contexts and the query may still be null after a failed
  // constructor.
  for (EVT_HANDLE* h : {&event_, &user_context_, &system_context_, &query_}) {
    if (*h != nullptr) api_->close(*h);
    *h = nullptr;
  }
  delete api_;
  api_ = nullptr;
}

// Asks for one event with a zero timeout. At the end of the results event_ is left as it is, so it
// must already be null for at_end() to turn true; next() sees to that.
void evt_reader::fetch() {
  EVT_HANDLE event = nullptr;
  DWORD returned = 0;
  if (!api_->next(query_, 1, &event, 0, 0, &returned) || returned == 0) {
    const DWORD code = platform::GetLastError();
    if (code != ERROR_NO_MORE_ITEMS)
      throw error::win32exception(code, kReaderSource, __LINE__, "EvtNext failed");
    return;
  }
  event_ = event;
}

void evt_reader::next() {
  if (event_ != nullptr) {
    api_->close(event_);
    // Cleared before fetch(), so that if fetch() throws, the closed handle is neither offered by
    // event() nor closed a second time by release().
    event_ = nullptr;
  }
  fetch();
}

// Renders the current event and returns the bytes used for XML, but the number of values
// otherwise. With a 1024-byte buffer and an event that needs 3000, the first call fails and
// reports 3000, the buffer grows and the second call succeeds. The buffer never shrinks, so a
// caller that reuses it for the next event saves allocations.
DWORD evt_reader::render(EVT_HANDLE context, DWORD flags, std::vector<std::uint8_t>& buffer) const {
  if (buffer.empty()) buffer.resize(1024);
  for (;;) {
    DWORD used = 0;
    DWORD count = 0;
    if (api_->render(context, event_, flags, static_cast<DWORD>(buffer.size()), buffer.data(),
                     &used, &count))
      return flags == el::EvtRenderEventXml ? used : count;
    const DWORD code = platform::GetLastError();
    // A size that is no larger than the buffer would repeat the same call forever, so it is raised
    // as an error.
    if (code != ERROR_INSUFFICIENT_BUFFER || used <= buffer.size())
      throw error::win32exception(code, kReaderSource, __LINE__, "EvtRender failed");
    buffer.resize(used);
  }
}

DWORD evt_reader::render_system(std::vector<std::uint8_t>& buffer) const {
  return render(system_context_, el::EvtRenderEventValues, buffer);
}

DWORD evt_reader::render_user(std::vector<std::uint8_t>& buffer) const {
  return render(user_context_, el::EvtRenderEventValues, buffer);
}

std::wstring evt_reader::render_xml() const {
  std::vector<std::uint8_t> buffer;
  const DWORD used = render(nullptr, el::EvtRenderEventXml, buffer);
  return platform::Utf16LeDecode(buffer.data(), used, true);
}

system_values evt_reader::system() const {
  std::vector<std::uint8_t> buffer;
  const DWORD count = render_system(buffer);
  const auto* v = reinterpret_cast<const EVT_VARIANT*>(buffer.data());
  // Gives null for a property beyond the rendered count or without a value, so the matching field
  // of `out` keeps its default.
  auto at = [&](DWORD id) -> const EVT_VARIANT* {
    return id < count && v[id].Type != el::EvtVarTypeNull ? &v[id] : nullptr;
  };
  system_values out;
  if (const auto* p = at(el::EvtSystemProviderName); p && p->Type == el::EvtVarTypeString)
    out.provider = Utf16Text(p->StringVal);
  if (const auto* p = at(el::EvtSystemEventID)) out.event_id = p->UInt16Val;
  if (const auto* p = at(el::EvtSystemLevel)) out.level = p->ByteVal;
  if (const auto* p = at(el::EvtSystemTimeCreated)) out.time_created = p->FileTimeVal;
  if (const auto* p = at(el::EvtSystemEventRecordId)) out.record_id = p->UInt64Val;
  if (const auto* p = at(el::EvtSystemChannel); p && p->Type == el::EvtVarTypeString)
    out.channel = Utf16Text(p->StringVal);
  return out;
}

std::vector<std::wstring> evt_reader::user_values() const {
  std::vector<std::uint8_t> buffer;
  const DWORD count = render_user(buffer);
  const auto* v = reinterpret_cast<const EVT_VARIANT*>(buffer.data());
  std::vector<std::wstring> out;
  out.reserve(count);
  for (DWORD i = 0; i < count; ++i) out.push_back(variant_to_text(v[i]));
  return out;
}

record_collection::record_collection(const std::uint8_t* data, std::size_t size) {
  std::size_t offset = 0;
  while (offset + sizeof(EVENTLOGRECORD) <= size) {
    const auto* record = reinterpret_cast<const EVENTLOGRECORD*>(data + offset);
    // The lower bound on Length keeps the loop moving, since a zero length would never advance the
    // offset. The upper bound keeps each record inside the data; the loop condition has already
    // ensured that `size - offset` does not wrap. Fewer trailing bytes than a fixed part are
    // ignored.
    if (record->Length < sizeof(EVENTLOGRECORD) || record->Length > size - offset ||
        record->Reserved != el::kEventLogRecordSignature)
      throw error::win32exception(ERROR_INVALID_DATA, kReaderSource, __LINE__,
                                  "invalid event log record");
    records_.push_back(record);
    offset += record->Length;
  }
}

// Returns as many records as one read delivers. They point into `buffer`, so a further call with
// the same buffer overwrites them, and callers finish with one collection before they ask for the
// next.
record_collection read_records(HANDLE log, DWORD flags, std::vector<std::uint8_t>& buffer) {
  if (buffer.size() < kClassicBufferSize) buffer.resize(kClassicBufferSize);
  for (;;) {
    DWORD read = 0;
    DWORD needed = 0;
    if (el::ReadEventLogW(log, flags, 0, buffer.data(), static_cast<DWORD>(buffer.size()), &read,
                          &needed))
      return record_collection(buffer.data(), read);
    const DWORD code = platform::GetLastError();
    if (code == ERROR_HANDLE_EOF) return {};
    // Retried only when the log asks for more than the buffer has, so each retry grows it and the
    // loop ends.
    if (code == ERROR_INSUFFICIENT_BUFFER && needed > buffer.size()) {
      buffer.resize(needed);
      continue;
    }
    throw error::win32exception(code, kReaderSource, __LINE__, "ReadEventLogW failed");
  }
}

namespace {

// A terminated UTF-16 text at `offset` inside the record; empty when it
// runs past the record's end.
std::wstring RecordText(const EVENTLOGRECORD& record, std::size_t offset, std::size_t* next) {
  const auto* base = reinterpret_cast<const std::uint8_t*>(&record);
  std::u16string text;
  std::size_t at = offset;
  // Both bytes of a unit must lie inside the record. An offset at or past the end gives an empty
  // text, while a text without a terminator keeps the units read up to the end.
  for (; at + 1 < record.Length; at += 2) {
    char16_t c;
    // Copied bytewise because an offset taken from the record may be odd, and a direct char16_t
    // read needs an aligned address.
    std::memcpy(&c, base + at, 2);
    if (c == u'\0') break;
    text.push_back(c);
  }
  // The position after the terminator: "Fuzz" at offset 56 has its terminator at 64, so the next
  // text starts at 66. Without a terminator this can pass the record's end, which callers check
  // before they read on.
  if (next != nullptr) *next = at + 2;
  return platform::FromUtf16(text);
}

}  // namespace

std::wstring source_name(const EVENTLOGRECORD& record) {
  return RecordText(record, sizeof(EVENTLOGRECORD), nullptr);
}

std::wstring computer_name(const EVENTLOGRECORD& record) {
  std::size_t offset = sizeof(EVENTLOGRECORD);
  // The source name is read only to learn where it ends.
  RecordText(record, offset, &offset);
  return offset < record.Length ? RecordText(record, offset, nullptr) : std::wstring();
}

std::vector<std::wstring> insertion_strings(const EVENTLOGRECORD& record, std::size_t limit) {
  std::vector<std::wstring> out;
  std::size_t offset = record.StringOffset;
  // NumStrings is only the record's own claim, so the walk also stops at the limit and at the
  // record's end and may return fewer strings.
  for (std::size_t i = 0; i < record.NumStrings && i < limit && offset < record.Length; ++i)
    out.push_back(RecordText(record, offset, &offset));
  return out;
}

}  // namespace winapi::eventlog
