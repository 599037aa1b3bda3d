// The compiled template form of instrumentation manifests, as the legacy
// platform's facade reads it. The file is outside input: every offset, count
// and size is checked against the bytes before it is used.
#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "tool/etw/tdhxp.h"

namespace TdhXP {

std::uint16_t fixed_size(std::uint16_t in_type) {
  switch (in_type) {
    case 3:
    case 4:
    case 13:
    case 306:
    case 307:
      return 1;
    case 5:
    case 6:
      return 2;
    case 7:
    case 8:
    case 11:
    case 20:
    case 308:
      return 4;
    case 9:
    case 10:
    case 12:
    case 17:
    case 21:
      return 8;
    case 15:
    case 18:
      return 16;
    default:
      return kNoFixedSize;
  }
}

namespace detail {

namespace {

constexpr std::uint32_t Sig(const char (&text)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[3])) << 24;
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  void Need(std::uint64_t offset, std::uint64_t size) const {
    if (offset > bytes_.size() || size > bytes_.size() - offset)
      throw std::runtime_error("invalid manifest: offset out of range");
  }
  std::uint8_t U8(std::uint64_t at) const {
    Need(at, 1);
    return bytes_[at];
  }
  std::uint16_t U16(std::uint64_t at) const {
    Need(at, 2);
    return static_cast<std::uint16_t>(bytes_[at] | bytes_[at + 1] << 8);
  }
  std::uint32_t U32(std::uint64_t at) const {
    Need(at, 4);
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | bytes_[at + i];
    return v;
  }
  std::uint64_t U64(std::uint64_t at) const {
    return U32(at) | static_cast<std::uint64_t>(U32(at + 4)) << 32;
  }
  GUID Guid(std::uint64_t at) const {
    Need(at, 16);
    return platform::GuidFromBytes(bytes_.data() + at);
  }
  // A u32 byte size that counts itself, then UTF-16 text.
  std::u16string Name(std::uint64_t at) const {
    const std::uint32_t size = U32(at);
    if (size < 4) throw std::runtime_error("invalid manifest: name size");
    Need(at, size);
    std::u16string text;
    for (std::uint64_t p = at + 4; p + 1 < at + size; p += 2)
      text.push_back(static_cast<char16_t>(U16(p)));
    while (!text.empty() && text.back() == 0) text.pop_back();
    return text;
  }
  void Expect(std::uint64_t at, std::uint32_t signature, const char* what) const {
    if (at > bytes_.size() || bytes_.size() - at < 4 || U32(at) != signature)
      throw std::runtime_error(std::string("invalid manifest signature: expected ") + what);
  }
  // count records of record_size bytes at offset fit in the file.
  void NeedRecords(std::uint64_t offset, std::uint64_t count, std::uint64_t record_size) const {
    if (count > bytes_.size() / record_size)
      throw std::runtime_error("invalid manifest: count out of range");
    Need(offset, count * record_size);
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

std::wstring W(const std::u16string& text) {
  return platform::FromUtf16(text);
}

// Size of one member of a structure: its own length when given, else the
// fixed size of its in-type.
std::uint32_t MemberSize(const Reader& r, std::uint64_t record) {
  const std::uint32_t flags = r.U32(record);
  if (flags & 0x1) throw std::runtime_error("invalid manifest: nested structure is not supported");
  const std::uint16_t length = r.U16(record + 14);
  if ((flags & 0x2) && length != 0) return length;
  const std::uint16_t size = fixed_size(r.U8(record + 4));
  if (size == kNoFixedSize)
    throw std::runtime_error("invalid manifest: structure member without a fixed size");
  return size;
}

void ReadTemplate(const Reader& r, std::uint64_t offset, Event* event) {
  r.Expect(offset, Sig("TEMP"), "TEMP");
  r.Need(offset, 40);
  const std::uint32_t count = r.U32(offset + 12);
  const std::uint32_t records = r.U32(offset + 16);
  r.NeedRecords(records, count, 20);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t at = records + std::uint64_t{i} * 20;
    Property p;
    p.flags = r.U32(at);
    p.name = r.Name(r.U32(at + 16));
    if (p.flags & 0x1) {
      p.struct_start = r.U8(at + 4);
      p.struct_members = r.U16(at + 6);
      p.count = r.U16(at + 12);
      r.NeedRecords(records + std::uint64_t{p.struct_start} * 20, p.struct_members, 20);
      std::uint32_t length = 0;
      for (std::uint16_t m = 0; m < p.struct_members; ++m)
        length += MemberSize(r, records + (std::uint64_t{p.struct_start} + m) * 20);
      if (length > std::numeric_limits<std::uint16_t>::max())
        throw std::runtime_error("invalid manifest: structure too large");
      p.length = static_cast<std::uint16_t>(length);
    } else {
      p.in_type = r.U8(at + 4);
      p.out_type = r.U8(at + 5);
      const std::uint16_t value = r.U16(at + 14);
      if (p.flags & 0x2) {
        p.length = value;
      } else if (p.flags & 0x4) {
        p.count = value;
        p.length = fixed_size(p.in_type);
      } else {
        p.length = fixed_size(p.in_type);
      }
    }
    event->properties.push_back(std::move(p));
  }
}

void ReadEvents(const Reader& r, std::uint64_t element, Provider* provider) {
  r.Need(element, 16);
  const std::uint32_t count = r.U32(element + 8);
  r.NeedRecords(element + 16, count, 48);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t at = element + 16 + std::uint64_t{i} * 48;
    auto event = std::make_shared<Event>();
    event->descriptor.Id = r.U16(at);
    event->descriptor.Version = r.U8(at + 2);
    event->descriptor.Channel = r.U8(at + 3);
    event->descriptor.Level = r.U8(at + 4);
    event->descriptor.Opcode = r.U8(at + 5);
    event->descriptor.Task = r.U16(at + 6);
    event->descriptor.Keyword = r.U64(at + 8);
    event->flags = r.U8(at + 44) & 0x0F;
    if (const std::uint32_t templ = r.U32(at + 20); templ != 0) ReadTemplate(r, templ, event.get());
    provider->events.push_back(std::move(event));
  }
}

struct NamedKind {
  std::uint32_t signature;
  std::uint32_t entry_size;
  std::uint32_t name_at;
  bool value_is_u64;
  std::map<std::uint64_t, std::wstring> Provider::*map;
};

const NamedKind kNamedKinds[] = {
    {Sig("CHAN"), 16, 4, false, &Provider::channels},
    {Sig("OPCO"), 12, 8, false, &Provider::opcodes},
    {Sig("TASK"), 28, 24, false, &Provider::tasks},
    {Sig("LEVL"), 12, 8, false, &Provider::levels},
    {Sig("KEYW"), 16, 12, true, &Provider::keywords},
};

}  // namespace

std::vector<std::shared_ptr<Provider>> read_binary_manifest(std::span<const std::uint8_t> bytes) {
  const Reader r(bytes);
  r.Expect(0, Sig("CRIM"), "CRIM");
  r.Need(0, 16);
  const std::uint32_t provider_count = r.U32(12);
  r.NeedRecords(16, provider_count, 20);
  std::vector<std::shared_ptr<Provider>> providers;
  for (std::uint32_t i = 0; i < provider_count; ++i) {
    auto provider = std::make_shared<Provider>();
    provider->guid = r.Guid(16 + std::uint64_t{i} * 20);
    const std::uint32_t wevt = r.U32(16 + std::uint64_t{i} * 20 + 16);
    r.Expect(wevt, Sig("WEVT"), "WEVT");
    r.Need(wevt, 20);
    const std::uint32_t elements = r.U32(wevt + 12);
    r.NeedRecords(wevt + 20, elements, 8);
    for (std::uint32_t e = 0; e < elements; ++e) {
      const std::uint32_t element = r.U32(wevt + 20 + std::uint64_t{e} * 8);
      const std::uint32_t signature = r.U32(element);
      if (signature == Sig("EVNT")) {
        ReadEvents(r, element, provider.get());
        continue;
      }
      for (const auto& kind : kNamedKinds) {
        if (kind.signature != signature) continue;
        const std::uint32_t count = r.U32(element + 8);
        r.NeedRecords(element + 12, count, kind.entry_size);
        for (std::uint32_t k = 0; k < count; ++k) {
          const std::uint64_t at = element + 12 + std::uint64_t{k} * kind.entry_size;
          const std::uint64_t value = kind.value_is_u64 ? r.U64(at) : r.U32(at);
          std::wstring name = W(r.Name(r.U32(at + kind.name_at)));
          if (kind.signature == Sig("CHAN") && provider->name.empty())
            provider->name = name.substr(0, name.find_first_of(L"/\\"));
          ((*provider).*kind.map)[value] = std::move(name);
        }
      }
    }
    providers.push_back(std::move(provider));
  }
  return providers;
}

}  // namespace detail
}  // namespace TdhXP
