#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "extlib/cctool/include/cctool/serialization/xml_container.h"
#include "extlib/cctool/src/serialization/msxml_xml_element.h"
#include "extlib/cctool/src/serialization/xml_value_text.h"

namespace cctool::Serialization::Xml {

namespace {

// Non-copyable handles: a container or array is a view of one element.
class NonCopyable {
 protected:
  NonCopyable() = default;
  NonCopyable(const NonCopyable&) = delete;
  NonCopyable& operator=(const NonCopyable&) = delete;
};

class ArrayImpl;

// Every failure of an element operation becomes the access error of the
// entry, with the cause chained behind it.
#define CCTOOL_XML_WRAP_TAG(tag, body)                                                             \
  try {                                                                                            \
    body;                                                                                          \
  } catch (const Error& cause) {                                                                   \
    throw ContainerElementAccessError((tag).id, (tag).name, NotFound, __FILE__, __LINE__, &cause); \
  }
#define CCTOOL_XML_WRAP_INDEX(index, body)                                        \
  try {                                                                           \
    body;                                                                         \
  } catch (const Error& cause) {                                                  \
    throw ArrayElementAccessError((index), NotFound, __FILE__, __LINE__, &cause); \
  }

class ContainerImpl final : public IContainer, private NonCopyable {
 public:
  explicit ContainerImpl(XmlElement element) : element_(std::move(element)) {}

  bool Contains(const Tag& tag) const override { return element_.HasChild(tag.name); }

  bool TryGet(const Tag& t, bool& v) const override { return TryGetValue(t, v); }
  bool TryGet(const Tag& t, std::wstring& v) const override { return TryGetValue(t, v); }

  void Put(const Tag& t, const ByteVector& v) override { PutValue(t, ElementValue(v)); }
  void Put(const Tag& t, bool v) override { PutValue(t, ElementValue(v)); }
  void Put(const Tag& t, const std::wstring& v) override { PutValue(t, ElementValue(v)); }
  void Put(const Tag& t, const std::string& v) override { PutValue(t, ElementValue(v)); }
  void Put(const Tag& t, std::uint64_t v) override { PutValue(t, ElementValue(v)); }
  void Put(const Tag& t, std::int64_t v) override { PutValue(t, ElementValue(v)); }
  void Put(const Tag& t, std::uint32_t v) override { PutValue(t, ElementValue(v)); }
  void Put(const Tag& t, std::int32_t v) override { PutValue(t, ElementValue(v)); }
  void Put(const Tag& t, std::uint16_t v) override { PutValue(t, ElementValue(v)); }
  void Put(const Tag& t, std::int16_t v) override { PutValue(t, ElementValue(v)); }
  void Put(const Tag& t, char v) override { PutValue(t, ElementValue(v)); }
  void Put(const Tag& t, std::uint8_t v) override { PutValue(t, ElementValue(v)); }

  void Get(const Tag& t, ByteVector& v) const override { GetValue(t, v); }
  void Get(const Tag& t, bool& v) const override { GetValue(t, v); }
  void Get(const Tag& t, std::wstring& v) const override { GetValue(t, v); }
  void Get(const Tag& t, std::string& v) const override { GetValue(t, v); }
  void Get(const Tag& t, std::uint64_t& v) const override { GetValue(t, v); }
  void Get(const Tag& t, std::int64_t& v) const override { GetValue(t, v); }
  void Get(const Tag& t, std::uint32_t& v) const override { GetValue(t, v); }
  void Get(const Tag& t, std::int32_t& v) const override { GetValue(t, v); }
  void Get(const Tag& t, std::uint16_t& v) const override { GetValue(t, v); }
  void Get(const Tag& t, std::int16_t& v) const override { GetValue(t, v); }
  void Get(const Tag& t, char& v) const override { GetValue(t, v); }
  void Get(const Tag& t, std::uint8_t& v) const override { GetValue(t, v); }
  void GetVersion(const Tag& tag, VersionInfo& version) const override;

  std::shared_ptr<IArray> CreateArray(const Tag& tag, std::uint32_t count) override;
  std::shared_ptr<IArray> GetArray(const Tag& tag) override;
  std::shared_ptr<const IArray> GetArray(const Tag& tag) const override;
  // clang-format off
  std::shared_ptr<IContainer> CreateContainer(const Tag& tag) override {
    CCTOOL_XML_WRAP_TAG(tag, return std::make_shared<ContainerImpl>(element_.AddChild(tag.name)))
  }
  std::shared_ptr<IContainer> GetContainer(const Tag& tag) override {
    CCTOOL_XML_WRAP_TAG(tag, return std::make_shared<ContainerImpl>(element_.GetChild(tag.name)))
  }
  // clang-format on
  std::shared_ptr<const IContainer> GetContainer(const Tag& tag) const override {
    return const_cast<ContainerImpl*>(this)->GetContainer(tag);
  }

 private:
  void PutValue(const Tag& tag, const ElementValue& value) {
    CCTOOL_XML_WRAP_TAG(tag, element_.AddChild(tag.name).SetValue(value))
  }
  // clang-format off
  template <class T>
  void GetValue(const Tag& tag, T& out) const {
    CCTOOL_XML_WRAP_TAG(tag, {
      ElementValue value(std::in_place_type<T>);
      element_.GetChildValue(tag.name, value);
      out = std::get<T>(std::move(value));
    })
  }
  // clang-format on
  template <class T>
  bool TryGetValue(const Tag& tag, T& out) const {
    ElementValue value(std::in_place_type<T>);
    if (!element_.TryGetChildValue(tag.name, value)) return false;
    out = std::get<T>(std::move(value));
    return true;
  }

  XmlElement element_;
};

class ArrayImpl final : public IArray, private NonCopyable {
 public:
  explicit ArrayImpl(XmlElement element) : element_(std::move(element)) {}

  std::uint32_t Size() const override { return element_.GetItemCount(); }

  void Put(std::uint32_t i, const ByteVector& v) override { PutValue(i, ElementValue(v)); }
  void Put(std::uint32_t i, bool v) override { PutValue(i, ElementValue(v)); }
  void Put(std::uint32_t i, const std::wstring& v) override { PutValue(i, ElementValue(v)); }
  void Put(std::uint32_t i, const std::string& v) override { PutValue(i, ElementValue(v)); }
  void Put(std::uint32_t i, std::uint64_t v) override { PutValue(i, ElementValue(v)); }
  void Put(std::uint32_t i, std::int64_t v) override { PutValue(i, ElementValue(v)); }
  void Put(std::uint32_t i, std::uint32_t v) override { PutValue(i, ElementValue(v)); }
  void Put(std::uint32_t i, std::int32_t v) override { PutValue(i, ElementValue(v)); }
  void Put(std::uint32_t i, std::uint16_t v) override { PutValue(i, ElementValue(v)); }
  void Put(std::uint32_t i, std::int16_t v) override { PutValue(i, ElementValue(v)); }
  void Put(std::uint32_t i, char v) override { PutValue(i, ElementValue(v)); }
  void Put(std::uint32_t i, std::uint8_t v) override { PutValue(i, ElementValue(v)); }

  void Get(std::uint32_t i, ByteVector& v) const override { GetValue(i, v); }
  void Get(std::uint32_t i, bool& v) const override { GetValue(i, v); }
  void Get(std::uint32_t i, std::wstring& v) const override { GetValue(i, v); }
  void Get(std::uint32_t i, std::string& v) const override { GetValue(i, v); }
  void Get(std::uint32_t i, std::uint64_t& v) const override { GetValue(i, v); }
  void Get(std::uint32_t i, std::int64_t& v) const override { GetValue(i, v); }
  void Get(std::uint32_t i, std::uint32_t& v) const override { GetValue(i, v); }
  void Get(std::uint32_t i, std::int32_t& v) const override { GetValue(i, v); }
  void Get(std::uint32_t i, std::uint16_t& v) const override { GetValue(i, v); }
  void Get(std::uint32_t i, std::int16_t& v) const override { GetValue(i, v); }
  void Get(std::uint32_t i, char& v) const override { GetValue(i, v); }
  void Get(std::uint32_t i, std::uint8_t& v) const override { GetValue(i, v); }

  // clang-format off
  std::shared_ptr<IArray> CreateArray(std::uint32_t i, std::uint32_t count) override {
    CCTOOL_XML_WRAP_INDEX(i, {
      auto item = element_.ReplaceItem(i);
      item.AppendItems(count);
      return std::make_shared<ArrayImpl>(std::move(item));
    })
  }
  std::shared_ptr<IArray> GetArray(std::uint32_t i) override {
    CCTOOL_XML_WRAP_INDEX(i, return std::make_shared<ArrayImpl>(element_.GetItem(i)))
  }
  // clang-format on
  std::shared_ptr<const IArray> GetArray(std::uint32_t i) const override {
    return const_cast<ArrayImpl*>(this)->GetArray(i);
  }
  // clang-format off
  std::shared_ptr<IContainer> CreateContainer(std::uint32_t i) override {
    CCTOOL_XML_WRAP_INDEX(i, return std::make_shared<ContainerImpl>(element_.ReplaceItem(i)))
  }
  std::shared_ptr<IContainer> GetContainer(std::uint32_t i) override {
    CCTOOL_XML_WRAP_INDEX(i, return std::make_shared<ContainerImpl>(element_.GetItem(i)))
  }
  // clang-format on
  std::shared_ptr<const IContainer> GetContainer(std::uint32_t i) const override {
    return const_cast<ArrayImpl*>(this)->GetContainer(i);
  }

 private:
  void PutValue(std::uint32_t i, const ElementValue& value) {
    CCTOOL_XML_WRAP_INDEX(i, element_.ReplaceItem(i).SetValue(value))
  }
  // clang-format off
  template <class T>
  void GetValue(std::uint32_t i, T& out) const {
    CCTOOL_XML_WRAP_INDEX(i, {
      ElementValue value(std::in_place_type<T>);
      element_.GetItemValue(i, value);
      out = std::get<T>(std::move(value));
    })
  }

  // clang-format on
  XmlElement element_;
};

// clang-format off
std::shared_ptr<IArray> ContainerImpl::CreateArray(const Tag& tag, std::uint32_t count) {
  CCTOOL_XML_WRAP_TAG(tag, {
    auto child = element_.AddChild(tag.name);
    child.AppendItems(count);
    return std::make_shared<ArrayImpl>(std::move(child));
  })
}

std::shared_ptr<IArray> ContainerImpl::GetArray(const Tag& tag) {
  CCTOOL_XML_WRAP_TAG(tag, return std::make_shared<ArrayImpl>(element_.GetChild(tag.name)))
}
// clang-format on

std::shared_ptr<const IArray> ContainerImpl::GetArray(const Tag& tag) const {
  return const_cast<ContainerImpl*>(this)->GetArray(tag);
}

void ContainerImpl::GetVersion(const Tag& tag, VersionInfo& version) const {
  // A version written as "major.minor" text (the libxml2 back end's own
  // form) reads too, so that either back end reads the other's files.
  if (auto child = element_.FindChild(tag.name)) {
    if (child->GetItemCount() == 0) {
      ElementValue text{std::wstring()};
      VersionInfo read;
      try {
        child->GetValue(text);
      } catch (const Error&) {
      }
      if (detail::ParseVersionText(std::get<std::wstring>(text), read.major, read.minor)) {
        version = read;
        return;
      }
    } else {
      // The array form, read from the child already found (and its items
      // already selected).
      const ArrayImpl array(std::move(*child));
      VersionInfo read;
      array.Get(0, read.major);
      array.Get(1, read.minor);
      version = read;
      return;
    }
  }
  IContainer::GetVersion(tag, version);
}

#undef CCTOOL_XML_WRAP_TAG
#undef CCTOOL_XML_WRAP_INDEX

}  // namespace

std::shared_ptr<IContainer> CreateContainer(const platform::xml::Element& element) {
  return std::make_shared<ContainerImpl>(XmlElement(element));
}

}  // namespace cctool::Serialization::Xml
