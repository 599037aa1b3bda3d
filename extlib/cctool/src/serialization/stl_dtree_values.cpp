#include "extlib/cctool/src/serialization/stl_dtree_values.h"

#include "platform/base/text.h"

namespace cctool::Serialization::StlDTree::detail {

WStringValue::WStringValue(const std::wstring& value) : units_(platform::ToUtf16(value)) {}

std::wstring WStringValue::value() const {
  return platform::FromUtf16(units_);
}

bool WStringValue::WriteBinary(Writer& writer) const {
  if (!writer.WriteInt<std::uint64_t>(units_.size())) return false;
  // One bounds check for the whole string, then each unit high byte first.
  std::uint8_t* out = writer.Take(2 * units_.size());
  if (out == nullptr) return false;
  for (char16_t unit : units_) {
    out[0] = static_cast<std::uint8_t>(unit >> 8);
    out[1] = static_cast<std::uint8_t>(unit & 0xFF);
    out += 2;
  }
  return true;
}

bool WStringValue::ReadBinary(Reader& reader) {
  std::uint32_t length;
  if (!reader.ReadCount(length, 2)) return false;
  const std::uint8_t* in = reader.Take(2 * static_cast<std::size_t>(length));
  if (in == nullptr) return false;
  std::u16string units(length, u'\0');
  for (auto& unit : units) {
    unit = static_cast<char16_t>((in[0] << 8) | in[1]);
    in += 2;
  }
  units_.swap(units);
  return true;
}

ValuePtr NewValue(std::uint32_t type_code) {
  switch (type_code) {
    case kChar:
      return std::make_shared<CharValue>();
    case kUInt8:
      return std::make_shared<UInt8Value>();
    case kInt16:
      return std::make_shared<Int16Value>();
    case kUInt16:
      return std::make_shared<UInt16Value>();
    case kInt32:
      return std::make_shared<Int32Value>();
    case kUInt32:
      return std::make_shared<UInt32Value>();
    case kInt64:
      return std::make_shared<Int64Value>();
    case kUInt64:
      return std::make_shared<UInt64Value>();
    case kString:
      return std::make_shared<StringValue>();
    case kWString:
      return std::make_shared<WStringValue>();
    case kBool:
      return std::make_shared<BoolValue>();
    case kBinary:
      return std::make_shared<BinaryValue>();
    case kArray:
      return std::make_shared<ArrayValue>();
    case kContainer:
      return std::make_shared<ContainerValue>();
    default:
      return nullptr;
  }
}

namespace {
// Reads one typed child body, refusing images nested deeper than the stack allows.
ValuePtr ReadChild(Reader& reader, std::uint32_t type_code) {
  ValuePtr child = NewValue(type_code);
  if (!child) return nullptr;
  if (type_code == kArray || type_code == kContainer) {
    if (++reader.depth > kMaxImageDepth) return nullptr;
    const bool ok = child->ReadBinary(reader);
    --reader.depth;
    return ok ? child : nullptr;
  }
  return child->ReadBinary(reader) ? child : nullptr;
}
}  // namespace

std::uint64_t ArrayValue::GetBinarySize() const {
  std::uint64_t size = 8;
  for (const auto& item : items_) {
    // An element that was never set has no form in the image.
    if (!item) return kUnwritable;
    const std::uint64_t body = item->GetBinarySize();
    if (body == kUnwritable) return kUnwritable;
    size += 4 + body;
  }
  return size;
}

bool ArrayValue::WriteBinary(Writer& writer) const {
  if (!writer.WriteInt<std::uint64_t>(items_.size())) return false;
  for (const auto& item : items_) {
    if (!item || !writer.WriteInt(item->GetType()) || !item->WriteBinary(writer)) return false;
  }
  return true;
}

bool ArrayValue::ReadBinary(Reader& reader) {
  std::uint32_t count;
  // Each element takes at least a type code and a one-byte body.
  if (!reader.ReadCount(count, 5)) return false;
  std::vector<ValuePtr> items(count);
  for (auto& item : items) {
    std::uint32_t type_code;
    if (!reader.ReadInt(type_code)) return false;
    item = ReadChild(reader, type_code);
    if (!item) return false;
  }
  items_.swap(items);
  return true;
}

std::uint64_t ContainerValue::GetBinarySize() const {
  std::uint64_t size = 8;
  for (const auto& [id, child] : entries_) {
    const std::uint64_t body = child->GetBinarySize();
    if (body == kUnwritable) return kUnwritable;
    size += 8 + body;
  }
  return size;
}

bool ContainerValue::WriteBinary(Writer& writer) const {
  if (!writer.WriteInt<std::uint64_t>(entries_.size())) return false;
  for (const auto& [id, child] : entries_) {
    if (!writer.WriteInt(id) || !writer.WriteInt(child->GetType()) || !child->WriteBinary(writer))
      return false;
  }
  return true;
}

bool ContainerValue::ReadBinary(Reader& reader) {
  std::uint32_t count;
  // Each entry takes at least an id, a type code and a one-byte body.
  if (!reader.ReadCount(count, 9)) return false;
  std::map<std::uint32_t, ValuePtr> entries;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t id, type_code;
    if (!reader.ReadInt(id) || !reader.ReadInt(type_code)) return false;
    ValuePtr child = ReadChild(reader, type_code);
    if (!child) return false;
    entries.insert_or_assign(id, std::move(child));
  }
  entries_.swap(entries);
  return true;
}

}  // namespace cctool::Serialization::StlDTree::detail
