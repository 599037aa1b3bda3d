#include "extlib/cctool/src/serialization/stl_dtree_values.h"

#include <algorithm>
#include <new>

#include "platform/base/text.h"

namespace cctool::Serialization::StlDTree::detail {

namespace {

// The node at the start of the block, its size bytes after it; fill writes them.
template <class Node, class Fill>
ValuePtr NewBytesNodeOf(std::size_t size, std::uint64_t count, Fill&& fill) {
  // The block's owner frees it as words: the node must need no destruction.
  static_assert(std::is_trivially_destructible_v<Node> && sizeof(Node) % 8 == 0);
  if (size > SIZE_MAX - sizeof(Node) - 8) throw std::bad_alloc();
  auto block = std::make_shared_for_overwrite<std::uint64_t[]>((sizeof(Node) + size + 7) / 8);
  std::uint8_t* bytes = reinterpret_cast<std::uint8_t*>(block.get()) + sizeof(Node);
  fill(bytes);
  Node* node = new (block.get()) Node(bytes, count);
  return ValuePtr(std::move(block), node);
}

}  // namespace

ValuePtr NewBytesNode(const std::string& value) {
  return NewBytesNodeOf<StringValue>(value.size(), value.size(), [&value](std::uint8_t* out) {
    if (!value.empty()) std::memcpy(out, value.data(), value.size());
  });
}

ValuePtr NewBytesNode(const std::vector<std::uint8_t>& value) {
  return NewBytesNodeOf<BinaryValue>(value.size(), value.size(), [&value](std::uint8_t* out) {
    if (!value.empty()) std::memcpy(out, value.data(), value.size());
  });
}

ValuePtr NewBytesNode(const std::wstring& value) {
  const std::size_t units = platform::Utf16Length(value);
  return NewBytesNodeOf<WStringValue>(2 * units, units, [&value](std::uint8_t* out) {
    auto put = [&out](char16_t unit) {
      out[0] = static_cast<std::uint8_t>(unit >> 8);
      out[1] = static_cast<std::uint8_t>(unit & 0xFF);
      out += 2;
    };
    // Characters below the surrogates are their own code unit; a text with
    // any other goes through the full conversion.
    std::uint8_t* const start = out;
    for (wchar_t c : value) {
      if (static_cast<char32_t>(c) >= 0xD800) {
        out = start;
        for (char16_t unit : platform::ToUtf16(value)) put(unit);
        return;
      }
      put(static_cast<char16_t>(c));
    }
  });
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

namespace {

using Cursor = Writer::Cursor;

template <class Node>
[[gnu::always_inline]] inline void WriteScalar(const Value& node, Cursor& at) {
  const auto value = static_cast<const Node&>(node).value();
  if constexpr (std::is_same_v<decltype(value), const bool>) {
    *at.p++ = value ? 1 : 0;
  } else {
    Writer::Store(at.p, value);
    at.p += sizeof(value);
  }
}

// Writes the head of one child (its id when it is a container entry, then its
// type code) and its body at the cursor; false when an array below it has an
// element that was never set. The head with a scalar body or a count is
// reserved at once.
template <bool kEntry>
[[gnu::always_inline]] inline bool WriteChild(std::uint32_t id, const Value& node, Writer& writer,
                                              Cursor& at) {
  constexpr std::size_t kHead = kEntry ? 8 : 4;
  writer.Reserve(at, kHead + 8);
  if constexpr (kEntry) Writer::Store(at.p, id);
  const std::uint32_t type = node.GetType();
  Writer::Store(at.p + kHead - 4, type);
  at.p += kHead;
  switch (type) {
    case kChar:
      WriteScalar<CharValue>(node, at);
      return true;
    case kUInt8:
      WriteScalar<UInt8Value>(node, at);
      return true;
    case kInt16:
      WriteScalar<Int16Value>(node, at);
      return true;
    case kUInt16:
      WriteScalar<UInt16Value>(node, at);
      return true;
    case kInt32:
      WriteScalar<Int32Value>(node, at);
      return true;
    case kUInt32:
      WriteScalar<UInt32Value>(node, at);
      return true;
    case kInt64:
      WriteScalar<Int64Value>(node, at);
      return true;
    case kUInt64:
      WriteScalar<UInt64Value>(node, at);
      return true;
    case kBool:
      WriteScalar<BoolValue>(node, at);
      return true;
    case kString:
    case kWString:
    case kBinary: {
      const auto& bytes = static_cast<const BytesValue&>(node);
      Writer::Store(at.p, bytes.count());
      at.p += 8;
      const std::size_t size = bytes.size();
      writer.Reserve(at, size);
      CopyBytes(at.p, bytes.data(), size);
      at.p += size;
      return true;
    }
    default: {
      writer.Seek(at.p);
      const bool written = type == kArray ? static_cast<const ArrayValue&>(node).Write(writer)
                                          : static_cast<const ContainerValue&>(node).Write(writer);
      at = writer.cursor();
      return written;
    }
  }
}

// The count that begins an array or container body.
[[gnu::always_inline]] inline Cursor WriteCount(Writer& writer, std::uint32_t count) {
  Cursor at = writer.cursor();
  writer.Reserve(at, 8);
  Writer::Store(at.p, std::uint64_t{count});
  at.p += 8;
  return at;
}

}  // namespace

class Arena {
 public:
  explicit Arena(std::size_t first_block) : next_block_(std::max<std::size_t>(first_block, 4096)) {}
  ~Arena() {
    // Changed nodes hold other arena nodes without a count, so the order does
    // not matter.
    for (Value* node : changed_) {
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
  // An array or container of the arena whose slots may now hold counted
  // nodes: destroyed with the arena.
  void Changed(Value* node) { changed_.push_back(node); }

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
  std::vector<Value*> changed_;
  std::uint8_t* p_ = nullptr;
  std::uint8_t* end_ = nullptr;
  std::size_t next_block_;
};

ArrayValue::ArrayValue(std::uint32_t count)
    : Value(kArray), owns_(true), count_(count), items_(count ? new ValuePtr[count] : nullptr) {}

ArrayValue::~ArrayValue() {
  if (owns_) {
    delete[] items_;
  } else if (holds_counts_) {
    std::destroy_n(items_, count_);
  }
}

void ArrayValue::SetItem(std::uint32_t i, ValuePtr node) {
  if (!owns_ && !holds_counts_) {
    arena_->Changed(this);
    holds_counts_ = true;
  }
  items_[i] = std::move(node);
}

bool ArrayValue::Write(Writer& writer) const {
  Cursor at = WriteCount(writer, count_);
  // Each element is a block of its own: the ones a few places on are asked
  // for while this one is written, so that a large array waits on memory
  // for several elements at once instead of element by element.
  constexpr std::uint32_t kAhead = 32;
  for (std::uint32_t i = 0; i < count_; ++i) {
    if (i + kAhead < count_) __builtin_prefetch(items_[i + kAhead].get());
    const Value* item = items_[i].get();
    // An element that was never set has no form in the image.
    if (!item || !WriteChild<false>(0, *item, writer, at)) return false;
  }
  writer.Seek(at.p);
  return true;
}

ContainerValue::~ContainerValue() {
  if (storage_ != kArena || holds_counts_) std::destroy_n(entries_, size_);
  if (storage_ == kOwn) ::operator delete(entries_);
}

std::shared_ptr<ContainerValue> NewContainerNode() {
  // The room goes before the node, so the node's entries go first.
  struct WithRoom {
    alignas(Entry) unsigned char room[sizeof(Entry)];
    ContainerValue node{reinterpret_cast<Entry*>(room), 1};
  };
  auto block = std::make_shared<WithRoom>();
  return std::shared_ptr<ContainerValue>(block, &block->node);
}

namespace {

// The first of count entries sorted by id whose id is not below id.
Entry* FirstEntryNotBelow(Entry* entries, std::uint32_t count, std::uint32_t id) {
  return std::lower_bound(entries, entries + count, id,
                          [](const Entry& e, std::uint32_t v) { return e.id < v; });
}

}  // namespace

const ValuePtr* ContainerValue::Find(std::uint32_t id) const {
  const Entry* it = FirstEntryNotBelow(entries_, size_, id);
  return it != entries_ + size_ && it->id == id ? &it->value : nullptr;
}

Entry* ContainerValue::Insert(std::uint32_t at) {
  if (storage_ != kArena && size_ < capacity_) {
    Entry* end = entries_ + size_;
    if (at == size_) return new (end) Entry{0, nullptr};
    new (end) Entry(std::move(end[-1]));
    std::move_backward(entries_ + at, end - 1, end);
    entries_[at].value.reset();
    return entries_ + at;
  }
  // A larger block of its own; entries leaving the arena leave empty slots.
  if (size_ == UINT32_MAX) throw std::bad_alloc();
  const std::uint32_t capacity = size_ < 2 ? 4 : size_ > UINT32_MAX / 2 ? UINT32_MAX : 2 * size_;
  auto* block = static_cast<Entry*>(::operator new(sizeof(Entry) * capacity));
  for (std::uint32_t i = 0; i < size_; ++i)
    new (block + i + (i >= at ? 1 : 0)) Entry(std::move(entries_[i]));
  if (storage_ != kArena) std::destroy_n(entries_, size_);
  if (storage_ == kOwn) ::operator delete(entries_);
  storage_ = kOwn;
  entries_ = block;
  capacity_ = capacity;
  return new (block + at) Entry{0, nullptr};
}

void ContainerValue::Set(std::uint32_t id, ValuePtr node) {
  if (storage_ == kArena && !holds_counts_) {
    arena_->Changed(this);
    holds_counts_ = true;
  }
  std::uint32_t at = size_;
  if (size_ != 0 && entries_[size_ - 1].id >= id) {
    // Some entry's id is not below id: it is the entry to replace, or the
    // place of the new one.
    Entry* it = FirstEntryNotBelow(entries_, size_, id);
    if (it->id == id) {
      it->value = std::move(node);
      return;
    }
    at = static_cast<std::uint32_t>(it - entries_);
  }
  Entry* entry = Insert(at);
  entry->id = id;
  entry->value = std::move(node);
  ++size_;
}

bool ContainerValue::Write(Writer& writer) const {
  Cursor at = WriteCount(writer, size_);
  for (std::uint32_t i = 0; i < size_; ++i) {
    if (!WriteChild<true>(entries_[i].id, *entries_[i].value, writer, at)) return false;
  }
  writer.Seek(at.p);
  return true;
}

namespace {

// A slot's hold on a node of the same arena: no count of its own.
ValuePtr InArena(Value* node) {
  return ValuePtr(ValuePtr(), node);
}

Value* ReadNested(Reader& reader, Arena& arena, std::uint32_t type_code);
inline Value* ReadChild(Reader& reader, Arena& arena, std::uint32_t type_code);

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
    Value* item = ReadChild(reader, arena, type_code);
    if (!item) return nullptr;
    new (slots + i) ValuePtr(InArena(item));
  }
  return arena.New<ArrayValue>(&arena, slots, count);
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
    Value* child = ReadChild(reader, arena, type_code);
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
  return arena.New<ContainerValue>(&arena, entries, count);
}

template <class Node>
[[gnu::always_inline]] inline Value* ReadScalar(Reader& reader, Arena& arena) {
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

// The node with its own copy of the bytes right after it.
template <class Node>
[[gnu::always_inline]] inline Value* ReadBytes(Reader& reader, Arena& arena) {
  std::uint32_t count;
  if (!reader.ReadCount(count, std::size_t{1} << Node::kShift)) return nullptr;
  const std::size_t size = std::size_t{count} << Node::kShift;
  const std::uint8_t* bytes = reader.Take(size);
  if (!bytes) return nullptr;
  static_assert(sizeof(Node) % 8 == 0);
  auto* block = static_cast<std::uint8_t*>(arena.Allocate(sizeof(Node) + size));
  std::uint8_t* copy = block + sizeof(Node);
  CopyBytes(copy, bytes, size);
  return new (block) Node(copy, count);
}

// Reads an array or container body, refusing images nested deeper than the
// stack allows.
[[gnu::noinline]] Value* ReadNested(Reader& reader, Arena& arena, std::uint32_t type_code) {
  if (++reader.depth > kMaxImageDepth) return nullptr;
  Value* node = type_code == kArray ? static_cast<Value*>(ReadArray(reader, arena))
                                    : static_cast<Value*>(ReadContainer(reader, arena));
  --reader.depth;
  return node;
}

// Reads one typed body; the loops over slots read values in line.
[[gnu::always_inline]] inline Value* ReadChild(Reader& reader, Arena& arena,
                                               std::uint32_t type_code) {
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
    case kContainer:
      return ReadNested(reader, arena, type_code);
    default:
      return nullptr;
  }
}

}  // namespace

std::shared_ptr<ContainerValue> ReadImage(const std::uint8_t* image, std::size_t size) {
  // Nodes take a few times the bytes they come from, strings with their own
  // copy of their bytes: the first block has room for them (at most 64 MiB;
  // more blocks follow when needed).
  constexpr std::size_t kMostAhead = std::size_t{64} << 20;
  auto arena = std::make_shared<Arena>(std::min(4 * size, kMostAhead) + 1024);
  Reader reader(image, size);
  ContainerValue* root = ReadContainer(reader, *arena);
  if (!root) return nullptr;
  return std::shared_ptr<ContainerValue>(std::move(arena), root);
}

}  // namespace cctool::Serialization::StlDTree::detail
