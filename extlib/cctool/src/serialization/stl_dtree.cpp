#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"

#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "extlib/cctool/src/serialization/stl_dtree_values.h"

namespace cctool::Serialization::StlDTree {

using namespace detail;

namespace {

// Node class and type code of each value kind of the interface.
template <class T>
struct KindOf;
template <>
struct KindOf<ByteVector> {
  using Node = BinaryValue;
};
template <>
struct KindOf<bool> {
  using Node = BoolValue;
};
template <>
struct KindOf<std::wstring> {
  using Node = WStringValue;
};
template <>
struct KindOf<std::string> {
  using Node = StringValue;
};
template <>
struct KindOf<std::uint64_t> {
  using Node = UInt64Value;
};
template <>
struct KindOf<std::int64_t> {
  using Node = Int64Value;
};
template <>
struct KindOf<std::uint32_t> {
  using Node = UInt32Value;
};
template <>
struct KindOf<std::int32_t> {
  using Node = Int32Value;
};
template <>
struct KindOf<std::uint16_t> {
  using Node = UInt16Value;
};
template <>
struct KindOf<std::int16_t> {
  using Node = Int16Value;
};
template <>
struct KindOf<char> {
  using Node = CharValue;
};
template <>
struct KindOf<std::uint8_t> {
  using Node = UInt8Value;
};

template <class T>
ValuePtr MakeNode(const T& value) {
  using Node = typename KindOf<T>::Node;
  if constexpr (std::is_base_of_v<BytesValue, Node>) {
    return NewBytesNode(value);
  } else {
    return std::make_shared<Node>(value);
  }
}

// A handle's hold on a child node: a node of an image's arena shares the count
// of the handle that reached it (which holds the same arena).
template <class Node, class Parent>
std::shared_ptr<Node> Share(const std::shared_ptr<Parent>& parent, const ValuePtr& child) {
  if (child.use_count() == 0) return std::shared_ptr<Node>(parent, static_cast<Node*>(child.get()));
  return std::static_pointer_cast<Node>(child);
}

// The node's value when its type code is exactly the kind's; false otherwise.
template <class T>
bool ReadNode(const Value& node, T& out) {
  using Node = typename KindOf<T>::Node;
  if (node.GetType() != Node::kTypeCode) return false;
  out = static_cast<const Node&>(node).value();
  return true;
}

// One pass over the tree: an element that was never set, found on the way,
// leaves out as it was.
bool WriteImage(const ContainerValue& root, ByteVector& out, bool append) {
  Writer writer;
  if (!root.Write(writer)) return false;
  if (append) {
    out.insert(out.end(), writer.begin(), writer.end());
  } else {
    // Built from the range: the bytes are copied once and not cleared first.
    ByteVector image(writer.begin(), writer.end());
    out.swap(image);
  }
  return true;
}

class ArrayImpl;

class ContainerImpl final : public IContainerWithBinary {
 public:
  explicit ContainerImpl(std::shared_ptr<ContainerValue> node) : node_(std::move(node)) {}

  bool Contains(const Tag& tag) const override { return node_->Find(tag.id) != nullptr; }
  bool TryGet(const Tag& tag, bool& v) const override { return TryRead(tag, v); }
  bool TryGet(const Tag& tag, std::wstring& v) const override { return TryRead(tag, v); }

  void Put(const Tag& tag, const ByteVector& v) override { Set(tag, MakeNode(v)); }
  void Put(const Tag& tag, bool v) override { Set(tag, MakeNode(v)); }
  void Put(const Tag& tag, const std::wstring& v) override { Set(tag, MakeNode(v)); }
  void Put(const Tag& tag, const std::string& v) override { Set(tag, MakeNode(v)); }
  void Put(const Tag& tag, std::uint64_t v) override { Set(tag, MakeNode(v)); }
  void Put(const Tag& tag, std::int64_t v) override { Set(tag, MakeNode(v)); }
  void Put(const Tag& tag, std::uint32_t v) override { Set(tag, MakeNode(v)); }
  void Put(const Tag& tag, std::int32_t v) override { Set(tag, MakeNode(v)); }
  void Put(const Tag& tag, std::uint16_t v) override { Set(tag, MakeNode(v)); }
  void Put(const Tag& tag, std::int16_t v) override { Set(tag, MakeNode(v)); }
  void Put(const Tag& tag, char v) override { Set(tag, MakeNode(v)); }
  void Put(const Tag& tag, std::uint8_t v) override { Set(tag, MakeNode(v)); }

  void Get(const Tag& tag, ByteVector& v) const override { Read(tag, v); }
  void Get(const Tag& tag, bool& v) const override { Read(tag, v); }
  void Get(const Tag& tag, std::wstring& v) const override { Read(tag, v); }
  void Get(const Tag& tag, std::string& v) const override { Read(tag, v); }
  void Get(const Tag& tag, std::uint64_t& v) const override { Read(tag, v); }
  void Get(const Tag& tag, std::int64_t& v) const override { Read(tag, v); }
  void Get(const Tag& tag, std::uint32_t& v) const override { Read(tag, v); }
  void Get(const Tag& tag, std::int32_t& v) const override { Read(tag, v); }
  void Get(const Tag& tag, std::uint16_t& v) const override { Read(tag, v); }
  void Get(const Tag& tag, std::int16_t& v) const override { Read(tag, v); }
  void Get(const Tag& tag, char& v) const override { Read(tag, v); }
  void Get(const Tag& tag, std::uint8_t& v) const override { Read(tag, v); }

  std::shared_ptr<IArray> CreateArray(const Tag& tag, std::uint32_t count) override;
  std::shared_ptr<IArray> GetArray(const Tag& tag) override;
  std::shared_ptr<const IArray> GetArray(const Tag& tag) const override;
  std::shared_ptr<IContainer> CreateContainer(const Tag& tag) override {
    auto child = NewContainerNode();
    Set(tag, child);
    return std::make_shared<ContainerImpl>(child);
  }
  std::shared_ptr<IContainer> GetContainer(const Tag& tag) override {
    return std::make_shared<ContainerImpl>(Find<ContainerValue>(tag, kContainer));
  }
  std::shared_ptr<const IContainer> GetContainer(const Tag& tag) const override {
    return std::make_shared<ContainerImpl>(Find<ContainerValue>(tag, kContainer));
  }

  bool GetBinary(ByteVector& out, bool append) const override {
    return WriteImage(*node_, out, append);
  }

 private:
  void Set(const Tag& tag, ValuePtr node) { node_->Set(tag.id, std::move(node)); }

  const ValuePtr& FindSlot(const Tag& tag) const {
    const ValuePtr* slot = node_->Find(tag.id);
    if (slot == nullptr)
      throw ContainerElementAccessError(tag.id, tag.name, NotFound, __FILE__, __LINE__);
    return *slot;
  }

  const Value& FindAny(const Tag& tag) const { return *FindSlot(tag); }

  template <class T>
  void Read(const Tag& tag, T& out) const {
    if (!ReadNode(FindAny(tag), out))
      throw ContainerElementAccessError(tag.id, tag.name, InvalidType, __FILE__, __LINE__);
  }

  // One look-up; an absent entry or one of another kind leaves out as it was.
  template <class T>
  bool TryRead(const Tag& tag, T& out) const {
    const ValuePtr* slot = node_->Find(tag.id);
    return slot != nullptr && ReadNode(**slot, out);
  }

  template <class Node>
  std::shared_ptr<Node> Find(const Tag& tag, std::uint32_t code) const {
    const ValuePtr& slot = FindSlot(tag);
    if (slot->GetType() != code)
      throw ContainerElementAccessError(tag.id, tag.name, InvalidType, __FILE__, __LINE__);
    return Share<Node>(node_, slot);
  }

  std::shared_ptr<ContainerValue> node_;
};

class ArrayImpl final : public IArray {
 public:
  explicit ArrayImpl(std::shared_ptr<ArrayValue> node) : node_(std::move(node)) {}

  std::uint32_t Size() const override { return node_->size(); }

  void Put(std::uint32_t i, const ByteVector& v) override { Set(i, MakeNode(v)); }
  void Put(std::uint32_t i, bool v) override { Set(i, MakeNode(v)); }
  void Put(std::uint32_t i, const std::wstring& v) override { Set(i, MakeNode(v)); }
  void Put(std::uint32_t i, const std::string& v) override { Set(i, MakeNode(v)); }
  void Put(std::uint32_t i, std::uint64_t v) override { Set(i, MakeNode(v)); }
  void Put(std::uint32_t i, std::int64_t v) override { Set(i, MakeNode(v)); }
  void Put(std::uint32_t i, std::uint32_t v) override { Set(i, MakeNode(v)); }
  void Put(std::uint32_t i, std::int32_t v) override { Set(i, MakeNode(v)); }
  void Put(std::uint32_t i, std::uint16_t v) override { Set(i, MakeNode(v)); }
  void Put(std::uint32_t i, std::int16_t v) override { Set(i, MakeNode(v)); }
  void Put(std::uint32_t i, char v) override { Set(i, MakeNode(v)); }
  void Put(std::uint32_t i, std::uint8_t v) override { Set(i, MakeNode(v)); }

  void Get(std::uint32_t i, ByteVector& v) const override { Read(i, v); }
  void Get(std::uint32_t i, bool& v) const override { Read(i, v); }
  void Get(std::uint32_t i, std::wstring& v) const override { Read(i, v); }
  void Get(std::uint32_t i, std::string& v) const override { Read(i, v); }
  void Get(std::uint32_t i, std::uint64_t& v) const override { Read(i, v); }
  void Get(std::uint32_t i, std::int64_t& v) const override { Read(i, v); }
  void Get(std::uint32_t i, std::uint32_t& v) const override { Read(i, v); }
  void Get(std::uint32_t i, std::int32_t& v) const override { Read(i, v); }
  void Get(std::uint32_t i, std::uint16_t& v) const override { Read(i, v); }
  void Get(std::uint32_t i, std::int16_t& v) const override { Read(i, v); }
  void Get(std::uint32_t i, char& v) const override { Read(i, v); }
  void Get(std::uint32_t i, std::uint8_t& v) const override { Read(i, v); }

  std::shared_ptr<IArray> CreateArray(std::uint32_t i, std::uint32_t count) override {
    auto child = std::make_shared<ArrayValue>(count);
    Set(i, child);
    return std::make_shared<ArrayImpl>(child);
  }
  std::shared_ptr<IArray> GetArray(std::uint32_t i) override {
    return std::make_shared<ArrayImpl>(Find<ArrayValue>(i, kArray));
  }
  std::shared_ptr<const IArray> GetArray(std::uint32_t i) const override {
    return std::make_shared<ArrayImpl>(Find<ArrayValue>(i, kArray));
  }
  std::shared_ptr<IContainer> CreateContainer(std::uint32_t i) override {
    auto child = NewContainerNode();
    Set(i, child);
    return std::make_shared<ContainerImpl>(child);
  }
  std::shared_ptr<IContainer> GetContainer(std::uint32_t i) override {
    return std::make_shared<ContainerImpl>(Find<ContainerValue>(i, kContainer));
  }
  std::shared_ptr<const IContainer> GetContainer(std::uint32_t i) const override {
    return std::make_shared<ContainerImpl>(Find<ContainerValue>(i, kContainer));
  }

 private:
  void Set(std::uint32_t i, ValuePtr node) {
    if (i >= node_->size()) throw ArrayElementAccessError(i, InvalidIndex, __FILE__, __LINE__);
    node_->SetItem(i, std::move(node));
  }

  const Value& FindAny(std::uint32_t i) const {
    if (i >= node_->size()) throw ArrayElementAccessError(i, InvalidIndex, __FILE__, __LINE__);
    const ValuePtr& item = node_->item(i);
    if (!item) throw ArrayElementAccessError(i, NotFound, __FILE__, __LINE__);
    return *item;
  }

  template <class T>
  void Read(std::uint32_t i, T& out) const {
    if (!ReadNode(FindAny(i), out))
      throw ArrayElementAccessError(i, InvalidType, __FILE__, __LINE__);
  }

  template <class Node>
  std::shared_ptr<Node> Find(std::uint32_t i, std::uint32_t code) const {
    const Value& item = FindAny(i);
    if (item.GetType() != code) throw ArrayElementAccessError(i, InvalidType, __FILE__, __LINE__);
    return Share<Node>(node_, node_->item(i));
  }

  std::shared_ptr<ArrayValue> node_;
};

std::shared_ptr<IArray> ContainerImpl::CreateArray(const Tag& tag, std::uint32_t count) {
  auto child = std::make_shared<ArrayValue>(count);
  Set(tag, child);
  return std::make_shared<ArrayImpl>(child);
}

std::shared_ptr<IArray> ContainerImpl::GetArray(const Tag& tag) {
  return std::make_shared<ArrayImpl>(Find<ArrayValue>(tag, kArray));
}

std::shared_ptr<const IArray> ContainerImpl::GetArray(const Tag& tag) const {
  return std::make_shared<ArrayImpl>(Find<ArrayValue>(tag, kArray));
}

}  // namespace

std::shared_ptr<IContainer> CreateContainer() {
  return std::make_shared<ContainerImpl>(NewContainerNode());
}

std::shared_ptr<IContainer> CreateContainer(const std::uint8_t* image, std::size_t size) {
  static const std::uint8_t kEmpty = 0;
  auto root = ReadImage(image ? image : &kEmpty, image ? size : 0);
  if (!root) throw InvalidDataError(__FILE__, __LINE__);
  return std::make_shared<ContainerImpl>(std::move(root));
}

std::shared_ptr<IContainer> CreateContainer(const ByteVector& image) {
  return CreateContainer(image.data(), image.size());
}

}  // namespace cctool::Serialization::StlDTree
