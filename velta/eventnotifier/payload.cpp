#include "velta/eventnotifier/payload.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "platform/base/text.h"

namespace VELTA::BL::product_events {

namespace {

const std::wstring kNullText = L"NULL";
constexpr std::string_view kNullAnsi{"NULL", 5};  // with its NUL

EVENT_DATA_DESCRIPTOR Describe(const void* data, std::size_t size) {
  EVENT_DATA_DESCRIPTOR d{};
  d.Ptr = reinterpret_cast<ULONGLONG>(data);
  d.Size = static_cast<ULONG>(size);
  return d;
}

}  // namespace

EncodedEvent::EncodedEvent(const EventRow& row, const Field* fields, std::size_t count) {
  assert(count == row.fields.size() && count <= kMaxFields);
  count_ = static_cast<ULONG>(count);
  // Room for the worst case: two units per character and the NUL.
  std::size_t units = 0, bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (row.fields[i] == 'w') {
      units += 2 * (fields[i].text != nullptr ? fields[i].text->size() : kNullText.size()) + 1;
    } else if (row.fields[i] == 'a') {
      bytes += (fields[i].has_ansi ? fields[i].ansi.size() : kNullAnsi.size()) + 1;
    }
  }
  char16_t* unit = inline_units_.data();
  if (units > inline_units_.size()) {
    heap_units_.resize(units);
    unit = heap_units_.data();
  }
  char* byte = inline_bytes_.data();
  if (bytes > inline_bytes_.size()) {
    heap_bytes_.resize(bytes);
    byte = heap_bytes_.data();
  }
  for (std::size_t i = 0; i < count; ++i) {
    const Field& f = fields[i];
    switch (row.fields[i]) {
      case 'u':
        // Little-endian host: the low half of the stored 64-bit value.
        descriptors_[i] = Describe(&f.number, 4);
        break;
      case 'q':
        descriptors_[i] = Describe(&f.number, 8);
        break;
      case 'w': {
        // Up to the text's own length, embedded NULs included, then one NUL.
        const std::wstring& text = f.text != nullptr ? *f.text : kNullText;
        char16_t* begin = unit;
        // As platform::ToUtf16 converts, into this event's buffer: the
        // writers run on every feature's threads and allocate nothing here.
        for (wchar_t c : text) {
          auto code = static_cast<char32_t>(c);
          if (code < 0xD800) {
            *unit++ = static_cast<char16_t>(code);
            continue;
          }
          if (code > 0x10FFFF || code <= 0xDFFF) code = 0xFFFD;
          if (code < 0x10000) {
            *unit++ = static_cast<char16_t>(code);
          } else {
            *unit++ = static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
            *unit++ = static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
          }
        }
        *unit++ = u'\0';
        descriptors_[i] =
            Describe(begin, static_cast<std::size_t>(unit - begin) * sizeof(char16_t));
        break;
      }
      case 'a': {
        const std::string_view text = f.has_ansi ? f.ansi : kNullAnsi.substr(0, 4);
        char* begin = byte;
        byte = std::copy(text.begin(), text.end(), byte);
        *byte++ = '\0';
        descriptors_[i] = Describe(begin, static_cast<std::size_t>(byte - begin));
        break;
      }
      case 'b':
        descriptors_[i] = Describe(f.bytes, f.bytes != nullptr ? f.number : 0);
        break;
      default:
        assert(false && "unknown in-type");
    }
  }
}

std::vector<std::uint8_t> EncodedEvent::Joined() const {
  std::vector<std::uint8_t> out;
  for (ULONG i = 0; i < count_; ++i) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(descriptors_[i].Ptr);
    if (descriptors_[i].Size != 0) out.insert(out.end(), p, p + descriptors_[i].Size);
  }
  return out;
}

std::vector<std::wstring> InsertionStrings(const EventRow& row, const Field* fields,
                                           std::size_t count) {
  std::vector<std::wstring> strings;
  strings.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Field& f = fields[i];
    switch (f.log) {
      case LogForm::kEmpty:
        strings.emplace_back();
        continue;
      case LogForm::kZero:
        strings.emplace_back(L"0");
        continue;
      default:
        break;
    }
    switch (row.fields[i]) {
      case 'w':
        strings.push_back(f.text != nullptr ? *f.text : kNullText);
        break;
      case 'a':
        strings.push_back(f.has_ansi ? platform::Utf8ToWide(f.ansi) : kNullText);
        break;
      case 'b':
        strings.emplace_back();
        break;
      default:
        if (f.log == LogForm::kSigned32) {
          strings.push_back(std::to_wstring(static_cast<std::int32_t>(f.number)));
        } else if (f.log == LogForm::kSigned64) {
          strings.push_back(std::to_wstring(static_cast<std::int64_t>(f.number)));
        } else if (row.fields[i] == 'u') {
          strings.push_back(std::to_wstring(static_cast<std::uint32_t>(f.number)));
        } else {
          strings.push_back(std::to_wstring(f.number));
        }
    }
  }
  return strings;
}

}  // namespace VELTA::BL::product_events
