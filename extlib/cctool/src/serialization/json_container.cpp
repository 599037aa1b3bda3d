#include "extlib/cctool/include/cctool/serialization/json_container.h"

#include <cpprest/asyncrt_utils.h>
#include <cpprest/json.h>

#include <cmath>
#include <stdexcept>
#include <variant>
#include <vector>

#include "platform/base/text.h"

namespace cctool::Serialization {

namespace {

using web::json::json_exception;
using web::json::value;

// Where a view points inside its root: member names and array indexes.
// Views are resolved on every call, so they stay valid however the tree
// around them grows, and they keep the root alive.
using Step = std::variant<std::string, std::size_t>;
using Path = std::vector<Step>;

struct Tree {
  value root;  // a new root is null
};
using TreePtr = std::shared_ptr<Tree>;

std::string Key(const Tag& tag) {
  return platform::WideToUtf8(tag.name ? tag.name : L"");
}

Path Append(Path path, Step step) {
  path.push_back(std::move(step));
  return path;
}

// Writable resolution: missing members are created as null, arrays grow.
value& Resolve(Tree& tree, const Path& path) {
  value* v = &tree.root;
  for (const auto& step : path) {
    if (const auto* key = std::get_if<std::string>(&step))
      v = &(*v)[*key];
    else
      v = &(*v)[std::get<std::size_t>(step)];
  }
  return *v;
}

// Read-only resolution: every step must exist.
const value& ResolveConst(const Tree& tree, const Path& path) {
  const value* v = &tree.root;
  for (const auto& step : path) {
    if (const auto* key = std::get_if<std::string>(&step))
      v = &v->at(*key);
    else
      v = &v->at(std::get<std::size_t>(step));
  }
  return *v;
}

value Wrapped(const char* type, value inner) {
  value object = value::object();
  object["type"] = value::string(type);
  object["value"] = std::move(inner);
  return object;
}

template <bool kParams>
value Encode(const ByteVector& v) {
  value text = value::string(utility::conversions::to_base64(v));
  return kParams ? Wrapped("binary", std::move(text)) : text;
}
template <bool kParams>
value Encode(std::uint64_t v) {
  return kParams ? Wrapped("long", value::number(v)) : value::number(v);
}
template <bool kParams>
value Encode(std::int64_t v) {
  return kParams ? Wrapped("long", value::number(v)) : value::number(v);
}
template <bool kParams>
value Encode(bool v) {
  return value::boolean(v);
}
template <bool kParams>
value Encode(const std::wstring& v) {
  return value::string(platform::WideToUtf8(v));
}
template <bool kParams>
value Encode(const std::string& v) {
  // Narrow text is read as UTF-8 and stored as the converted text: sequences
  // that are not UTF-8 become U+FFFD instead of failing or being kept raw.
  return value::string(platform::WideToUtf8(platform::Utf8ToWide(v)));
}
template <bool kParams>
value Encode(std::uint32_t v) {
  return value::number(v);
}
template <bool kParams>
value Encode(std::int32_t v) {
  return value::number(v);
}
template <bool kParams>
value Encode(std::uint16_t v) {
  return value::number(static_cast<std::uint32_t>(v));
}
template <bool kParams>
value Encode(std::int16_t v) {
  return value::number(static_cast<std::int32_t>(v));
}
template <bool kParams>
value Encode(char v) {
  return value::number(static_cast<std::int32_t>(static_cast<signed char>(v)));
}
template <bool kParams>
value Encode(std::uint8_t v) {
  return value::number(static_cast<std::uint32_t>(v));
}

// The integer of a JSON number as the conversion type C: integral numbers by
// their two's-complement pattern, fractions truncated toward zero.
template <class C>
C NumberAs(const value& v) {
  const web::json::number& n = v.as_number();
  if (n.is_integral()) {
    if (n.is_int64()) return static_cast<C>(n.to_int64());
    return static_cast<C>(n.to_uint64());
  }
  const double d = std::trunc(n.to_double());
  // Out-of-range fractions have no defined conversion: refuse them.
  if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 18446744073709551616.0)
    throw json_exception("number out of range");
  if (d < 0) return static_cast<C>(static_cast<std::int64_t>(d));
  if (d >= 9223372036854775808.0) return static_cast<C>(static_cast<std::uint64_t>(d));
  return static_cast<C>(static_cast<std::int64_t>(d));
}

template <bool kParams, class T>
void Decode(const value& v, T& out) {
  if constexpr (std::is_same_v<T, ByteVector>) {
    const value& text = kParams ? v.at("value") : v;
    auto bytes = utility::conversions::from_base64(text.as_string());
    out.assign(bytes.begin(), bytes.end());
  } else if constexpr (std::is_same_v<T, bool>) {
    out = v.as_bool();
  } else if constexpr (std::is_same_v<T, std::wstring>) {
    out = platform::Utf8ToWide(v.as_string());
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = v.as_string();
  } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
    out = NumberAs<T>(kParams ? v.at("value") : v);
  } else if constexpr (std::is_signed_v<T>) {
    out = static_cast<T>(NumberAs<std::int32_t>(v));
  } else {
    out = static_cast<T>(NumberAs<std::uint32_t>(v));
  }
}

template <bool kParams>
value NewChildContainer() {
  return kParams ? Wrapped("params", value::object()) : value::object();
}

template <bool kParams>
class ArrayImpl;

template <bool kParams, class Base>
class ContainerBase : public Base {
 public:
  ContainerBase(TreePtr tree, Path path) : tree_(std::move(tree)), path_(std::move(path)) {}

  bool Contains(const Tag& tag) const override {
    const value* v = TryResolve();
    return v && v->is_object() && v->has_field(Key(tag));
  }

  void Put(const Tag& t, const ByteVector& v) override { Set(t, Encode<kParams>(v)); }
  void Put(const Tag& t, bool v) override { Set(t, Encode<kParams>(v)); }
  void Put(const Tag& t, const std::wstring& v) override { Set(t, Encode<kParams>(v)); }
  void Put(const Tag& t, const std::string& v) override { Set(t, Encode<kParams>(v)); }
  void Put(const Tag& t, std::uint64_t v) override { Set(t, Encode<kParams>(v)); }
  void Put(const Tag& t, std::int64_t v) override { Set(t, Encode<kParams>(v)); }
  void Put(const Tag& t, std::uint32_t v) override { Set(t, Encode<kParams>(v)); }
  void Put(const Tag& t, std::int32_t v) override { Set(t, Encode<kParams>(v)); }
  void Put(const Tag& t, std::uint16_t v) override { Set(t, Encode<kParams>(v)); }
  void Put(const Tag& t, std::int16_t v) override { Set(t, Encode<kParams>(v)); }
  void Put(const Tag& t, char v) override { Set(t, Encode<kParams>(v)); }
  void Put(const Tag& t, std::uint8_t v) override { Set(t, Encode<kParams>(v)); }
  void PutVersion(const Tag& tag, const VersionInfo& version) override {
    value pair = value::array(2);
    pair[0] = value::number(static_cast<std::uint32_t>(version.major));
    pair[1] = value::number(static_cast<std::uint32_t>(version.minor));
    Set(tag, std::move(pair));
  }

  void Get(const Tag& t, ByteVector& v) const override { Read(t, v); }
  void Get(const Tag& t, bool& v) const override { Read(t, v); }
  void Get(const Tag& t, std::wstring& v) const override { Read(t, v); }
  void Get(const Tag& t, std::string& v) const override { Read(t, v); }
  void Get(const Tag& t, std::uint64_t& v) const override { Read(t, v); }
  void Get(const Tag& t, std::int64_t& v) const override { Read(t, v); }
  void Get(const Tag& t, std::uint32_t& v) const override { Read(t, v); }
  void Get(const Tag& t, std::int32_t& v) const override { Read(t, v); }
  void Get(const Tag& t, std::uint16_t& v) const override { Read(t, v); }
  void Get(const Tag& t, std::int16_t& v) const override { Read(t, v); }
  void Get(const Tag& t, char& v) const override { Read(t, v); }
  void Get(const Tag& t, std::uint8_t& v) const override { Read(t, v); }
  void GetVersion(const Tag& tag, VersionInfo& version) const override {
    const value& pair = Member(tag);
    VersionInfo read;
    Decode<false>(pair.at(0), read.major);
    Decode<false>(pair.at(1), read.minor);
    version = read;
  }

  std::shared_ptr<IArray> CreateArray(const Tag& tag, std::uint32_t count) override {
    Set(tag, value::array(count));
    return std::make_shared<ArrayImpl<kParams>>(tree_, Append(path_, Key(tag)));
  }
  std::shared_ptr<IArray> GetArray(const Tag& tag) override {
    Path path = Append(path_, Key(tag));
    if (!Resolve(*tree_, path).is_array()) throw json_exception("not an array");
    return std::make_shared<ArrayImpl<kParams>>(tree_, std::move(path));
  }
  std::shared_ptr<const IArray> GetArray(const Tag& tag) const override {
    if (!Member(tag).is_array()) throw json_exception("not an array");
    return std::make_shared<ArrayImpl<kParams>>(tree_, Append(path_, Key(tag)));
  }
  std::shared_ptr<IContainer> CreateContainer(const Tag& tag) override {
    Set(tag, NewChildContainer<kParams>());
    return Child(Append(path_, Key(tag)));
  }
  std::shared_ptr<IContainer> GetContainer(const Tag& tag) override {
    Path path = ChildPath(Append(path_, Key(tag)));
    Resolve(*tree_, path);
    return View(std::move(path));
  }
  std::shared_ptr<const IContainer> GetContainer(const Tag& tag) const override {
    Path path = ChildPath(Append(path_, Key(tag)));
    ResolveConst(*tree_, path);
    return View(std::move(path));
  }

 protected:
  const TreePtr& tree() const { return tree_; }

 private:
  const value* TryResolve() const {
    try {
      return &ResolveConst(*tree_, path_);
    } catch (const json_exception&) {
      return nullptr;
    }
  }
  void Set(const Tag& tag, value v) { Resolve(*tree_, path_)[Key(tag)] = std::move(v); }
  const value& Member(const Tag& tag) const { return ResolveConst(*tree_, path_).at(Key(tag)); }
  template <class T>
  void Read(const Tag& tag, T& out) const {
    T result{};
    Decode<kParams>(Member(tag), result);
    out = std::move(result);
  }
  static Path ChildPath(Path member) {
    return kParams ? Append(std::move(member), std::string("value")) : member;
  }
  std::shared_ptr<IContainer> Child(Path member) const {
    return View(ChildPath(std::move(member)));
  }
  std::shared_ptr<IContainer> View(Path path) const;

  TreePtr tree_;
  Path path_;
};

template <bool kParams>
class RefContainerImpl final : public ContainerBase<kParams, IContainer> {
 public:
  using ContainerBase<kParams, IContainer>::ContainerBase;
};

template <bool kParams>
class ContainerImpl final : public ContainerBase<kParams, IContainerWithBinary> {
 public:
  ContainerImpl() : ContainerBase<kParams, IContainerWithBinary>(std::make_shared<Tree>(), {}) {}
  bool GetBinary(ByteVector& out, bool append) const override {
    const std::string text = this->tree()->root.serialize();
    if (!append) out.clear();
    out.insert(out.end(), text.begin(), text.end());
    return true;
  }
};

template <bool kParams, class Base>
std::shared_ptr<IContainer> ContainerBase<kParams, Base>::View(Path path) const {
  return std::make_shared<RefContainerImpl<kParams>>(tree_, std::move(path));
}

template <bool kParams>
class ArrayImpl final : public IArray {
 public:
  ArrayImpl(TreePtr tree, Path path) : tree_(std::move(tree)), path_(std::move(path)) {}

  std::uint32_t Size() const override {
    return static_cast<std::uint32_t>(ResolveConst(*tree_, path_).size());
  }

  void Put(std::uint32_t i, const ByteVector& v) override { Set(i, Encode<kParams>(v)); }
  void Put(std::uint32_t i, bool v) override { Set(i, Encode<kParams>(v)); }
  void Put(std::uint32_t i, const std::wstring& v) override { Set(i, Encode<kParams>(v)); }
  void Put(std::uint32_t i, const std::string& v) override { Set(i, Encode<kParams>(v)); }
  void Put(std::uint32_t i, std::uint64_t v) override { Set(i, Encode<kParams>(v)); }
  void Put(std::uint32_t i, std::int64_t v) override { Set(i, Encode<kParams>(v)); }
  void Put(std::uint32_t i, std::uint32_t v) override { Set(i, Encode<kParams>(v)); }
  void Put(std::uint32_t i, std::int32_t v) override { Set(i, Encode<kParams>(v)); }
  void Put(std::uint32_t i, std::uint16_t v) override { Set(i, Encode<kParams>(v)); }
  void Put(std::uint32_t i, std::int16_t v) override { Set(i, Encode<kParams>(v)); }
  void Put(std::uint32_t i, char v) override { Set(i, Encode<kParams>(v)); }
  void Put(std::uint32_t i, std::uint8_t v) override { Set(i, Encode<kParams>(v)); }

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
    Set(i, value::array(count));
    return std::make_shared<ArrayImpl>(tree_, Append(path_, std::size_t{i}));
  }
  std::shared_ptr<IArray> GetArray(std::uint32_t i) override {
    Path path = Append(path_, std::size_t{i});
    if (!Resolve(*tree_, path).is_array()) throw json_exception("not an array");
    return std::make_shared<ArrayImpl>(tree_, std::move(path));
  }
  std::shared_ptr<const IArray> GetArray(std::uint32_t i) const override {
    Path path = Append(path_, std::size_t{i});
    if (!ResolveConst(*tree_, path).is_array()) throw json_exception("not an array");
    return std::make_shared<ArrayImpl>(tree_, std::move(path));
  }
  std::shared_ptr<IContainer> CreateContainer(std::uint32_t i) override {
    Set(i, NewChildContainer<kParams>());
    return View(ChildPath(i));
  }
  std::shared_ptr<IContainer> GetContainer(std::uint32_t i) override {
    Path path = ChildPath(i);
    Resolve(*tree_, path);
    return View(std::move(path));
  }
  std::shared_ptr<const IContainer> GetContainer(std::uint32_t i) const override {
    Path path = ChildPath(i);
    ResolveConst(*tree_, path);
    return View(std::move(path));
  }

 private:
  void Set(std::uint32_t i, value v) { Resolve(*tree_, path_)[std::size_t{i}] = std::move(v); }
  template <class T>
  void Read(std::uint32_t i, T& out) const {
    T result{};
    Decode<kParams>(ResolveConst(*tree_, path_).at(std::size_t{i}), result);
    out = std::move(result);
  }
  Path ChildPath(std::uint32_t i) const {
    Path path = Append(path_, std::size_t{i});
    return kParams ? Append(std::move(path), std::string("value")) : path;
  }
  std::shared_ptr<IContainer> View(Path path) const {
    return std::make_shared<RefContainerImpl<kParams>>(tree_, std::move(path));
  }

  TreePtr tree_;
  Path path_;
};

}  // namespace

namespace Json {
std::shared_ptr<IContainerWithBinary> NewContainer() {
  return std::make_shared<ContainerImpl<false>>();
}
}  // namespace Json

namespace Params::Json {
std::shared_ptr<IContainerWithBinary> NewContainer() {
  return std::make_shared<ContainerImpl<true>>();
}
}  // namespace Params::Json

}  // namespace cctool::Serialization
