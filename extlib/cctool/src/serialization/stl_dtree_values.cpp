#include "extlib/cctool/src/serialization/stl_dtree_values.h"

#include <algorithm>
#include <new>

#include "platform/base/text.h"

namespace cctool::Serialization::StlDTree::detail {

std::vector<std::uint8_t> ImageBytes(const std::string& value) {
  return std::vector<std::uint8_t>(value.begin(), value.end());
}

std::vector<std::uint8_t> ImageBytes(const std::vector<std::uint8_t>& value) {
  return value;
}

std::vector<std::uint8_t> ImageBytes(const std::wstring& value) {
  const std::u16string units = platform::ToUtf16(value);
  std::vector<std::uint8_t> bytes(2 * units.size());
  std::uint8_t* out = bytes.data();
  for (char16_t unit : units) {
    out[0] = static_cast<std::uint8_t>(unit >> 8);
    out[1] = static_cast<std::uint8_t>(unit & 0xFF);
    out += 2;
  }
  return bytes;
}

std::wstring WStringValue::value() const {
  std::u16string units(size() / 2, u'\0');
  const std::uint8_t* in = data();
  for (auto& unit : units) {
    unit = static_cast<char16_t>((in[0] << 8) | in[1]);
    in += 2;
  }
  return platform::FromUtf16(units);
}

namespace {
// Calls f with the node as its own class.
template <class F>
auto Visit(const Value& node, F&& f) {
  switch (node.GetType()) {
    case kChar:
      return f(static_cast<const CharValue&>(node));
    case kUInt8:
      return f(static_cast<const UInt8Value&>(node));
    case kInt16:
      return f(static_cast<const Int16Value&>(node));
    case kUInt16:
      return f(static_cast<const UInt16Value&>(node));
    case kInt32:
      return f(static_cast<const Int32Value&>(node));
    case kUInt32:
      return f(static_cast<const UInt32Value&>(node));
    case kInt64:
      return f(static_cast<const Int64Value&>(node));
    case kUInt64:
      return f(static_cast<const UInt64Value&>(node));
    case kBool:
      return f(static_cast<const BoolValue&>(node));
    case kString:
    case kWString:
    case kBinary:
      return f(static_cast<const BytesValue&>(node));
    case kArray:
      return f(static_cast<const ArrayValue&>(node));
    default:
      return f(static_cast<const ContainerValue&>(node));
  }
}
}  // namespace

void Writer::Grow(std::size_t at_least) {
  const std::size_t used = static_cast<std::size_t>(p_ - begin_);
  const std::size_t capacity = static_cast<std::size_t>(end_ - begin_);
  if (capacity > SIZE_MAX / 4 || at_least > SIZE_MAX / 2) throw std::bad_alloc();
  // Doubling keeps the copies of a growing image below its final size.
  const std::size_t size = std::max(capacity + at_least, 2 * capacity);
  const bool local = begin_ == local_;
  auto* grown = static_cast<std::uint8_t*>(std::realloc(local ? nullptr : begin_, size));
  if (!grown) throw std::bad_alloc();
  if (local) std::memcpy(grown, local_, used);
  begin_ = grown;
  p_ = grown + used;
  end_ = grown + size;
}

bool WriteBinary(const Value& node, Writer& writer) {
  return Visit(node, [&writer](const auto& n) { return n.Write(writer); });
}

ArrayValue::ArrayValue(std::uint32_t count)
    : Value(kArray),
      count_(count),
      own_(count ? std::make_unique<ValuePtr[]>(count) : nullptr),
      items_(own_.get()) {}

ArrayValue::~ArrayValue() {
  if (holds_counts_) std::destroy_n(items_, count_);
}

void ArrayValue::SetItem(std::uint32_t i, ValuePtr node) {
  if (!own_) holds_counts_ = true;
  items_[i] = std::move(node);
}

bool ArrayValue::Write(Writer& writer) const {
  if (!writer.WriteInt<std::uint64_t>(count_)) return false;
  for (std::uint32_t i = 0; i < count_; ++i) {
    const Value* item = items_[i].get();
    // An element that was never set has no form in the image.
    if (!item || !writer.WriteInt(item->GetType()) || !WriteBinary(*item, writer)) return false;
  }
  return true;
}

ContainerValue::~ContainerValue() {
  if (holds_counts_) std::destroy_n(flat_, flat_size_);
}

const ValuePtr* ContainerValue::Find(std::uint32_t id) const {
  if (map_) {
    auto it = map_->find(id);
    return it == map_->end() ? nullptr : &it->second;
  }
  const Entry* end = flat_ + flat_size_;
  const Entry* it =
      std::lower_bound(static_cast<const Entry*>(flat_), end, id, [](const Entry& e, std::uint32_t v) { return e.id < v; });
  return it != end && it->id == id ? &it->value : nullptr;
}

void ContainerValue::Set(std::uint32_t id, ValuePtr node) {
  if (!map_) {
    holds_counts_ = true;
    if (auto* slot = const_cast<ValuePtr*>(Find(id))) {
      *slot = std::move(node);
      return;
    }
    // A new id: the entries leave the arena for a map of their own.
    auto map = std::make_unique<Map>();
    for (std::uint32_t i = 0; i < flat_size_; ++i)
      map->emplace_hint(map->end(), flat_[i].id, std::move(flat_[i].value));
    map_ = std::move(map);
  }
  map_->insert_or_assign(id, std::move(node));
}

bool ContainerValue::Write(Writer& writer) const {
  auto write = [&writer](std::uint32_t id, const Value& child) {
    return writer.WriteInt(id) && writer.WriteInt(child.GetType()) && WriteBinary(child, writer);
  };
  if (map_) {
    if (!writer.WriteInt<std::uint64_t>(map_->size())) return false;
    for (const auto& [id, child] : *map_)
      if (!write(id, *child)) return false;
  } else {
    if (!writer.WriteInt<std::uint64_t>(flat_size_)) return false;
    for (std::uint32_t i = 0; i < flat_size_; ++i)
      if (!write(flat_[i].id, *flat_[i].value)) return false;
  }
  return true;
}

class Arena {
 public:
  explicit Arena(std::size_t first_block) : next_block_(std::max<std::size_t>(first_block, 4096)) {}
  ~Arena() {
    // Owners hold other arena nodes without a count, so the order does not matter.
    for (Value* node : owners_) {
      if (node == nullptr) continue;
      if (node->GetType() == kArray) {
        static_cast<ArrayValue*>(node)->~ArrayValue();
      } else {
        static_cast<ContainerValue*>(node)->~ContainerValue();
      }
    }
    for (void* block : blocks_) ::operator delete(block);
  }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* Allocate(std::size_t size) {
    size = (size + 7) & ~std::size_t{7};
    if (static_cast<std::size_t>(end_ - p_) < size) [[unlikely]]
      NewBlock(size);
    void* at = p_;
    p_ += size;
    return at;
  }
  // A node without resources of its own: its storage simply goes with the arena.
  template <class T, class... Args>
  T* New(Args&&... args) {
    static_assert(alignof(T) <= 8);
    return new (Allocate(sizeof(T))) T(std::forward<Args>(args)...);
  }
  // A node that holds slots (an array or a container): destroyed with the arena.
  template <class T, class... Args>
  T* NewOwner(Args&&... args) {
    owners_.push_back(nullptr);
    T* node = New<T>(std::forward<Args>(args)...);
    owners_.back() = node;
    return node;
  }

 private:
  [[gnu::noinline]] void NewBlock(std::size_t at_least) {
    const std::size_t size = std::max(next_block_, at_least);
    blocks_.push_back(nullptr);
    p_ = static_cast<std::uint8_t*>(::operator new(size));
    blocks_.back() = p_;
    end_ = p_ + size;
    next_block_ = size * 2;
  }

  std::vector<void*> blocks_;
  std::vector<Value*> owners_;
  std::uint8_t* p_ = nullptr;
  std::uint8_t* end_ = nullptr;
  std::size_t next_block_;
};

namespace {

// A slot's hold on a node of the same arena: no count of its own.
ValuePtr InArena(Value* node) {
  return ValuePtr(ValuePtr(), node);
}

Value* ReadNode(Reader& reader, Arena& arena, std::uint32_t type_code);

// Slots and entries are built in place as they are read. Until the tree is
// handed out they hold arena nodes only, which need no destruction, so a node
// is given to the arena to destroy only once it has read whole.
ArrayValue* ReadArray(Reader& reader, Arena& arena) {
  std::uint32_t count;
  // Each element takes at least a type code and a one-byte body.
  if (!reader.ReadCount(count, 5)) return nullptr;
  auto* slots = static_cast<ValuePtr*>(arena.Allocate(sizeof(ValuePtr) * count));
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t type_code;
    if (!reader.ReadInt(type_code)) return nullptr;
    Value* item = ReadNode(reader, arena, type_code);
    if (!item) return nullptr;
    new (slots + i) ValuePtr(InArena(item));
  }
  return arena.NewOwner<ArrayValue>(slots, count);
}

ContainerValue* ReadContainer(Reader& reader, Arena& arena) {
  std::uint32_t count;
  // Each entry takes at least an id, a type code and a one-byte body.
  if (!reader.ReadCount(count, 9)) return nullptr;
  auto* entries = static_cast<Entry*>(arena.Allocate(sizeof(Entry) * count));
  bool sorted = true;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t id, type_code;
    if (!reader.ReadInt(id) || !reader.ReadInt(type_code)) return nullptr;
    Value* child = ReadNode(reader, arena, type_code);
    if (!child) return nullptr;
    if (i > 0 && entries[i - 1].id >= id) sorted = false;
    new (entries + i) Entry{id, InArena(child)};
  }
  if (!sorted) {
    // Images we write are in id order; for any other, a later entry of an id
    // replaces an earlier one.
    std::stable_sort(entries, entries + count,
                     [](const Entry& a, const Entry& b) { return a.id < b.id; });
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (kept > 0 && entries[kept - 1].id == entries[i].id) {
        entries[kept - 1].value = std::move(entries[i].value);
      } else if (kept != i) {
        entries[kept++] = std::move(entries[i]);
      } else {
        ++kept;
      }
    }
    count = kept;
  }
  return arena.NewOwner<ContainerValue>(entries, count);
}

template <class Node>
Value* ReadScalar(Reader& reader, Arena& arena) {
  using T = std::remove_cv_t<std::remove_reference_t<decltype(std::declval<Node>().value())>>;
  if constexpr (std::is_same_v<T, bool>) {
    std::uint8_t b;
    if (!reader.ReadInt(b)) return nullptr;
    return arena.New<Node>(b != 0);
  } else {
    T value;
    if (!reader.ReadInt(value)) return nullptr;
    return arena.New<Node>(value);
  }
}

template <class Node>
Value* ReadBytes(Reader& reader, Arena& arena) {
  std::uint32_t count;
  if (!reader.ReadCount(count, std::size_t{1} << Node::kShift)) return nullptr;
  const std::uint8_t* bytes = reader.Take(std::size_t{count} << Node::kShift);
  if (!bytes) return nullptr;
  return arena.New<Node>(bytes, count);
}

// Reads one typed body, refusing images nested deeper than the stack allows.
Value* ReadNode(Reader& reader, Arena& arena, std::uint32_t type_code) {
  switch (type_code) {
    case kChar:
      return ReadScalar<CharValue>(reader, arena);
    case kUInt8:
      return ReadScalar<UInt8Value>(reader, arena);
    case kInt16:
      return ReadScalar<Int16Value>(reader, arena);
    case kUInt16:
      return ReadScalar<UInt16Value>(reader, arena);
    case kInt32:
      return ReadScalar<Int32Value>(reader, arena);
    case kUInt32:
      return ReadScalar<UInt32Value>(reader, arena);
    case kInt64:
      return ReadScalar<Int64Value>(reader, arena);
    case kUInt64:
      return ReadScalar<UInt64Value>(reader, arena);
    case kBool:
      return ReadScalar<BoolValue>(reader, arena);
    case kString:
      return ReadBytes<StringValue>(reader, arena);
    case kBinary:
      return ReadBytes<BinaryValue>(reader, arena);
    case kWString:
      return ReadBytes<WStringValue>(reader, arena);
    case kArray:
    case kContainer: {
      if (++reader.depth > kMaxImageDepth) return nullptr;
      Value* node = type_code == kArray ? static_cast<Value*>(ReadArray(reader, arena))
                                        : static_cast<Value*>(ReadContainer(reader, arena));
      --reader.depth;
      return node;
    }
    default:
      return nullptr;
  }
}

}  // namespace

std::shared_ptr<ContainerValue> ReadImage(const std::uint8_t* image, std::size_t size) {
  // Nodes take a few times the bytes they come from: the first block holds the
  // copy of the image and room for them (at most 64 MiB ahead; more blocks
  // follow when needed).
  constexpr std::size_t kMostAhead = std::size_t{64} << 20;
  auto arena = std::make_shared<Arena>(size + std::min(4 * size, kMostAhead) + 1024);
  std::uint8_t* copy = static_cast<std::uint8_t*>(arena->Allocate(size));
  if (size) std::memcpy(copy, image, size);
  Reader reader(copy, size);
  ContainerValue* root = ReadContainer(reader, *arena);
  if (!root) return nullptr;
  return std::shared_ptr<ContainerValue>(std::move(arena), root);
}

}  // namespace cctool::Serialization::StlDTree::detail
