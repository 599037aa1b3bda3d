#include "qel/modules/binary_codec.h"

#include <cstring>
#include <exception>

#include "component/ozu/memory.h"

namespace qel::codec {

namespace {

using ozu::result_t;
namespace result = ozu::result;
namespace ser = ozu::ser;

// The width of a scalar type code; 0 for other codes.
std::size_t ScalarWidth(std::uint32_t type) {
  switch (type) {
    case ser::kUInt8:
    case ser::kBool:
      return 1;
    case ser::kUInt16:
      return 2;
    case ser::kUInt32:
      return 4;
    case ser::kUInt64:
    case ser::kDateTime:
      return 8;
    default:
      return 0;
  }
}

bool IsText(std::uint32_t type) {
  return type == ser::kNarrowString || type == ser::kWideString;
}

std::size_t FieldCount(const ozu::SerObjDescriptor* descriptor) {
  std::size_t n = 0;
  while (descriptor->fields[n].flags != ser::kEndOfTable) ++n;
  return n;
}

// The fewest bytes one element of the field's kind can take.
std::size_t SmallestElement(const ozu::SerFieldDescriptor& field, bool record) {
  if (record) return 8;
  if (IsText(field.type)) return 4;
  return ScalarWidth(field.type);
}

struct Unsupported {};
struct Malformed {};

enum class Kind { kElement, kFixedArray, kVector, kRecordVector, kRecord };

// What the encoding makes of a field; a field it cannot carry throws Unsupported.
Kind KindOf(const ozu::SerFieldDescriptor& f) {
  switch (f.flags) {
    case ser::kPlain:
      return Kind::kElement;
    case ser::kFixedArray:
      if (ScalarWidth(f.type) == 0 || f.type == ser::kBool) throw Unsupported{};
      return Kind::kFixedArray;
    case ser::kVector:
      if (f.vector_helper == nullptr || SmallestElement(f, false) == 0) throw Unsupported{};
      return Kind::kVector;
    case ser::kRecordVector:
      if (f.vector_helper == nullptr || f.descriptor == nullptr) throw Unsupported{};
      return Kind::kRecordVector;
    case ser::kRecord:
      if (f.descriptor == nullptr) throw Unsupported{};
      return Kind::kRecord;
    default:
      throw Unsupported{};
  }
}

class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>* out) : out_(out) {}

  void Put(std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
      out_->push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void PutBytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out_->insert(out_->end(), p, p + size);
  }
  void Count(std::size_t n) {
    if (n > 0xFFFFFFFFu) throw Unsupported{};
    Put(n, 4);
  }

  void Record(const void* record, const ozu::SerObjDescriptor* descriptor) {
    Put(descriptor->type_id, 4);
    Count(FieldCount(descriptor));
    const auto* base = static_cast<const std::uint8_t*>(record);
    for (const ozu::SerFieldDescriptor* f = descriptor->fields; f->flags != ser::kEndOfTable; ++f) {
      Field(*f, base + f->offset);
    }
  }

 private:
  void Scalar(std::uint32_t type, const void* at) {
    const std::size_t width = ScalarWidth(type);
    std::uint64_t value = 0;
    if (type == ser::kBool) {
      value = *static_cast<const bool*>(at) ? 1 : 0;
    } else {
      std::memcpy(&value, at, width);  // little-endian host
    }
    Put(value, width);
  }
  void Element(const ozu::SerFieldDescriptor& f, const void* at) {
    if (f.type == ser::kNarrowString) {
      const auto& text = *static_cast<const ozu::types::string_t*>(at);
      Count(text.size());
      PutBytes(text.data(), text.size());
    } else if (f.type == ser::kWideString) {
      const auto& text = *static_cast<const ozu::types::wstring_t*>(at);
      Count(text.size());
      for (char16_t unit : text) Put(unit, 2);
    } else if (ScalarWidth(f.type) != 0) {
      Scalar(f.type, at);
    } else {
      throw Unsupported{};
    }
  }
  void Field(const ozu::SerFieldDescriptor& f, const std::uint8_t* at) {
    switch (const Kind kind = KindOf(f)) {
      case Kind::kElement:
        Element(f, at);
        return;
      case Kind::kFixedArray: {
        const std::size_t width = ScalarWidth(f.type);
        for (std::size_t i = 0; i + width <= f.size; i += width) Scalar(f.type, at + i);
        return;
      }
      case Kind::kVector:
      case Kind::kRecordVector: {
        const bool records = kind == Kind::kRecordVector;
        const std::size_t n = f.vector_helper->Size(at);
        Count(n);
        void* vector = const_cast<std::uint8_t*>(at);
        for (std::size_t i = 0; i < n; ++i) {
          void* element = nullptr;
          if (ozu::Failed(f.vector_helper->GetElement(vector, i, &element))) throw Unsupported{};
          if (records) {
            Record(element, f.descriptor());
          } else {
            Element(f, element);
          }
        }
        return;
      }
      case Kind::kRecord:
        Record(at, f.descriptor());
        return;
    }
  }

  std::vector<std::uint8_t>* out_;
};

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : at_(data), left_(size) {}

  std::size_t left() const { return left_; }

  std::uint64_t Get(std::size_t width) {
    if (width > left_) throw Malformed{};
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{at_[i]} << (8 * i);
    at_ += width;
    left_ -= width;
    return value;
  }
  const std::uint8_t* Take(std::size_t size) {
    if (size > left_) throw Malformed{};
    const std::uint8_t* p = at_;
    at_ += size;
    left_ -= size;
    return p;
  }
  // A count whose elements, each at least `smallest` bytes, fit in what is left.
  std::size_t Count(std::size_t smallest) {
    const std::size_t n = static_cast<std::size_t>(Get(4));
    if (smallest != 0 && n > left_ / smallest) throw Malformed{};
    return n;
  }

  void Record(void* record, const ozu::SerObjDescriptor* descriptor) {
    if (Get(4) != descriptor->type_id) throw Malformed{};
    if (Get(4) != FieldCount(descriptor)) throw Malformed{};
    auto* base = static_cast<std::uint8_t*>(record);
    for (const ozu::SerFieldDescriptor* f = descriptor->fields; f->flags != ser::kEndOfTable; ++f) {
      Field(*f, base + f->offset);
    }
  }

 private:
  void Scalar(std::uint32_t type, void* at) {
    const std::size_t width = ScalarWidth(type);
    const std::uint64_t value = Get(width);
    if (type == ser::kBool) {
      if (value > 1) throw Malformed{};
      *static_cast<bool*>(at) = value != 0;
    } else {
      std::memcpy(at, &value, width);
    }
  }
  void Element(const ozu::SerFieldDescriptor& f, void* at) {
    if (f.type == ser::kNarrowString) {
      const std::size_t n = Count(1);
      auto& text = *static_cast<ozu::types::string_t*>(at);
      text.clear();
      text.append(reinterpret_cast<const char*>(Take(n)), n);
    } else if (f.type == ser::kWideString) {
      const std::size_t n = Count(2);
      auto& text = *static_cast<ozu::types::wstring_t*>(at);
      text.clear();
      text.reserve(n);
      for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char16_t>(Get(2)));
    } else if (ScalarWidth(f.type) != 0) {
      Scalar(f.type, at);
    } else {
      throw Unsupported{};
    }
  }
  void Field(const ozu::SerFieldDescriptor& f, std::uint8_t* at) {
    switch (const Kind kind = KindOf(f)) {
      case Kind::kElement:
        Element(f, at);
        return;
      case Kind::kFixedArray: {
        const std::size_t width = ScalarWidth(f.type);
        for (std::size_t i = 0; i + width <= f.size; i += width) Scalar(f.type, at + i);
        return;
      }
      case Kind::kVector:
      case Kind::kRecordVector: {
        const bool records = kind == Kind::kRecordVector;
        const std::size_t n = Count(SmallestElement(f, records));
        f.vector_helper->Resize(at, 0);
        f.vector_helper->Resize(at, n);
        for (std::size_t i = 0; i < n; ++i) {
          void* element = nullptr;
          if (ozu::Failed(f.vector_helper->GetElement(at, i, &element))) throw Unsupported{};
          if (records) {
            Record(element, f.descriptor());
          } else {
            Element(f, element);
          }
        }
        return;
      }
      case Kind::kRecord:
        Record(at, f.descriptor());
        return;
    }
  }

  const std::uint8_t* at_;
  std::size_t left_;
};

}  // namespace

result_t Encode(const void* record, const ozu::SerObjDescriptor* descriptor,
                std::vector<std::uint8_t>* out) {
  if (record == nullptr || descriptor == nullptr || out == nullptr) return result::kInvalidArgument;
  try {
    std::vector<std::uint8_t> bytes;
    Writer(&bytes).Record(record, descriptor);
    *out = std::move(bytes);
    return result::kOk;
  } catch (const Unsupported&) {
    return result::kNotImplemented;
  } catch (const std::bad_alloc&) {
    return result::kOutOfMemory;
  } catch (...) {
    return result::kUnexpected;
  }
}

result_t Decode(const std::uint8_t* data, std::size_t size, const ozu::SerObjDescriptor* descriptor,
                void* record) {
  if ((data == nullptr && size != 0) || descriptor == nullptr || record == nullptr) {
    return result::kInvalidArgument;
  }
  try {
    Reader reader(data, size);
    reader.Record(record, descriptor);
    if (reader.left() != 0) return result::kUnexpected;
    return result::kOk;
  } catch (const Unsupported&) {
    return result::kNotImplemented;
  } catch (const std::bad_alloc&) {
    return result::kOutOfMemory;
  } catch (...) {
    return result::kUnexpected;
  }
}

}  // namespace qel::codec
