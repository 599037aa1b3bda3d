/*
 * Packs typed values into one flat buffer: an array of EVT_VARIANT followed by the data that its
 * pointers refer to. Each value added makes one slot, in call order, and strings, GUIDs, SIDs and
 * binary also put their bytes into a shared data area. Slots hold offsets into that area until
 * WriteTo knows the caller's buffer and turns them into pointers. Two helpers stand apart from the
 * builder: one escapes text for XML, the other finds an installed provider by name or GUID.
 */
#include <cstring>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/etw/tdh.h"
#include "platform/eventlog/objects.h"

namespace platform::eventlog::detail {

// Returns an offset, not a pointer, because data_ may move as it grows. After a 6-byte string, two
// zero bytes are added and the next item starts at 8.
std::size_t VariantBuilder::Append(const void* bytes, std::size_t size) {
  // Data items start on 8-byte boundaries, as GUIDs and FILETIMEs need.
  while (data_.size() % 8) data_.push_back(0);
  const std::size_t at = data_.size();
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  data_.insert(data_.end(), p, p + size);
  return at;
}

// Takes up a slot, so the values after it keep their index.
void VariantBuilder::Null() {
  slots_.push_back({});
}

void VariantBuilder::Scalar(DWORD type, std::uint64_t value) {
  Slot s;
  s.type = type;
  s.scalar = value;
  slots_.push_back(s);
}

// The view need not end in a null, but a reader gets only a pointer, so the terminator is stored
// with the text.
void VariantBuilder::String(std::u16string_view text) {
  std::u16string terminated(text);
  terminated.push_back(u'\0');
  Slot s;
  s.type = EvtVarTypeString;
  s.data = Append(terminated.data(), terminated.size() * sizeof(char16_t));
  slots_.push_back(s);
}

void VariantBuilder::Bytes(DWORD type, const std::vector<std::uint8_t>& bytes, DWORD count) {
  Slot s;
  s.type = type;
  s.count = count;
  s.data = Append(bytes.data(), bytes.size());
  slots_.push_back(s);
}

void VariantBuilder::Handle(EVT_HANDLE handle) {
  Slot s;
  s.type = EvtVarTypeEvtHandle;
  s.handle = handle;
  slots_.push_back(s);
}

void VariantBuilder::Value(const EventValue& v) {
  const auto& b = v.bytes;
  // Copies at most width bytes into a zeroed 64-bit value, so a short value is filled up with
  // zeros. A 4-byte -1 becomes 0x00000000FFFFFFFF, without sign extension, and is to be read
  // through the 32-bit member.
  auto scalar = [&](std::size_t width) {
    std::uint64_t x = 0;
    // An empty value (a payload cut before it) has no bytes to copy, nor a buffer.
    if (!b.empty()) std::memcpy(&x, b.data(), std::min(width, b.size()));
    Scalar(v.type, x);
  };
  switch (v.type) {
    case EvtVarTypeString: {
      // An odd last byte is dropped: 5 bytes give two characters.
      std::u16string text(b.size() / 2, u'\0');
      if (!text.empty()) std::memcpy(text.data(), b.data(), text.size() * 2);
      String(text);
      return;
    }
    case EvtVarTypeAnsiString: {
      auto copy = b;
      copy.push_back(0);
      Bytes(EvtVarTypeAnsiString, copy, 0);
      return;
    }
    case EvtVarTypeSByte:
    case EvtVarTypeByte:
      return scalar(1);
    case EvtVarTypeInt16:
    case EvtVarTypeUInt16:
      return scalar(2);
    case EvtVarTypeInt32:
    case EvtVarTypeUInt32:
    case EvtVarTypeHexInt32:
    case EvtVarTypeBoolean:
    case EvtVarTypeSingle:
      return scalar(4);
    case EvtVarTypeInt64:
    case EvtVarTypeUInt64:
    case EvtVarTypeHexInt64:
    case EvtVarTypeDouble:
    case EvtVarTypeFileTime:
    case EvtVarTypeSizeT:
      return scalar(8);
    case EvtVarTypeGuid:
      // GuidFromBytes receives no length, so any other size becomes null here.
      if (b.size() != 16) return Null();
      {
        const GUID g = GuidFromBytes(b.data());
        Slot s;
        s.type = EvtVarTypeGuid;
        s.data = Append(&g, sizeof(g));
        slots_.push_back(s);
      }
      return;
    case EvtVarTypeSid:
      return Bytes(EvtVarTypeSid, b, 0);
    case EvtVarTypeBinary:
      // Binary carries its length in Count, as nothing in the data marks its end; the SID and
      // string cases pass 0.
      return Bytes(EvtVarTypeBinary, b, static_cast<DWORD>(b.size()));
    default:
      return Null();
  }
}

std::size_t VariantBuilder::size() const {
  return slots_.size() * sizeof(EVT_VARIANT) + data_.size();
}

// The needed size is reported before the buffer is checked, so a caller can ask with a null
// buffer, allocate and call again. One slot with the string "ab" needs one EVT_VARIANT plus 6
// bytes. On overflow, used is left untouched.
DWORD VariantBuilder::WriteTo(void* buffer, DWORD buffer_size, DWORD* used) const {
  const std::size_t total = size();
  if (total > 0xFFFFFFFFu) return ERROR_ARITHMETIC_OVERFLOW;
  if (used) *used = static_cast<DWORD>(total);
  if (!buffer || buffer_size < total) return ERROR_INSUFFICIENT_BUFFER;
  auto* base = static_cast<std::uint8_t*>(buffer);
  const std::size_t head = slots_.size() * sizeof(EVT_VARIANT);
  if (!data_.empty()) std::memcpy(base + head, data_.data(), data_.size());
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    EVT_VARIANT v;
    std::memset(&v, 0, sizeof(v));
    v.Type = s.type;
    v.Count = s.count;
    if (s.type == EvtVarTypeEvtHandle) {
      v.EvtHandleVal = s.handle;
    } else if (s.data) {
      // The pointer leads into the caller's own buffer, so the result is good only while that
      // buffer stays where it is. An offset of 0 is valid; the test above is for whether an offset
      // is present.
      v.BinaryVal = base + head + *s.data;
    } else {
      v.UInt64Val = s.scalar;
    }
    // Copied as bytes, so the buffer itself needs no particular alignment.
    std::memcpy(base + i * sizeof(EVT_VARIANT), &v, sizeof(v));
  }
  return ERROR_SUCCESS;
}

// Works in one pass over the input, so the ampersand of an inserted entity is not escaped again:
// a<b becomes a&lt;b.
std::u16string XmlEscape(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    switch (c) {
      case u'&':
        out += u"&amp;";
        break;
      case u'<':
        out += u"&lt;";
        break;
      case u'>':
        out += u"&gt;";
        break;
      case u'\'':
        out += u"&apos;";
        break;
      case u'"':
        out += u"&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::optional<etw::ManifestProvider> FindPublisher(std::u16string_view name_or_guid) {
  const std::wstring wanted = FromUtf16(name_or_guid);
  const auto guid = ParseGuid(std::wstring_view(wanted));
  // Text that does not parse as a GUID can match by name only, ignoring case. The first match is
  // returned as a copy.
  for (auto& p : etw::InstalledProviders()) {
    if ((guid && p.guid == *guid) || EqualsNoCase(FromUtf16(p.name), wanted)) return p;
  }
  return std::nullopt;
}

}  // namespace platform::eventlog::detail
