// A table-driven check of one serialized structure, for the tests of every
// settings, policy, task and result structure. A test writes the key table of
// the structure as its documentation gives it (id, name, kind, since-minor,
// default) and calls RunAllChecks<S>(table); the harness then checks:
//   - the writer's version, keys, element names, order and value kinds in the
//     structure's forms (plain, full and effective for sections, policy);
//   - the defaults of a default-constructed structure;
//   - which keys the reader takes at each stored minor, through the in-memory
//     tree, its binary image and both XML back ends;
//   - that majors 0 and 2 are refused and leave the destination unchanged;
//   - round trips of every form through every back end;
//   - that a copy is independent of its source (nested records included).
// Sample values come from Perturb(), which changes every field of a structure
// through its Schema (so every key of the sample differs from the default).
//
// Beside the key tables: round trips of whole structures through every back
// end (Carry, CheckSectionForms, CheckPolicyForm), and for described records
// and task results a field-by-field comparison that names the first
// difference (RecordsEqual), a filler giving every field a value unlike its
// default (Filled) and round trips through the image and XML file forms.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "extlib/cctool/include/cctool/serialization/container.h"
#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "settings/serialization/conventions.h"
#include "settings/tasks/task_result.h"

namespace VELTA::Settings::testing {

namespace ser = cctool::Serialization;

enum class Kind {
  Bool,
  Int32,  // also enumerations
  UInt32,
  Int64,
  UInt64,
  WString,
  Binary,
  WStringArray,
  Record,       // child record with its own version
  RecordArray,  // array of child records
  Header,       // the "BaseSettings" child
};

// What the structure is: a settings section (lockable fields), a policy
// (policy fields) or a plain record (lists, task settings, results).
enum class StructKind { Section, Policy, Record };

// Expected default of a key: nothing to check, or a value of the key's kind
// (arrays: the expected element count as uint64).
using DefaultValue = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, std::wstring>;

// Short forms of the expected defaults, as the key tables write them.
inline DefaultValue W(const wchar_t* text) {
  return std::wstring(text);
}
inline DefaultValue I(std::int64_t v) {
  return v;
}
inline DefaultValue U(std::uint64_t v) {
  return v;
}
inline DefaultValue Zero() {
  return std::uint64_t{0};
}
inline DefaultValue ZeroI() {
  return std::int64_t{0};
}

struct KeySpec {
  std::uint32_t id;
  const wchar_t* name;
  Kind kind;
  std::uint16_t since;
  DefaultValue value = {};
};

struct TableSpec {
  StructKind kind;
  std::uint16_t major = 1;
  std::uint16_t minor = 0;
  std::vector<KeySpec> keys;
};

// ---- back ends -------------------------------------------------------------------------------

// The in-memory tree (as written, and through its binary image), the two XML
// back ends (each also reading the other's text) and JSON.
enum class Backend { InMemory, InMemoryImage, XmlDom, Libxml, DomToLibxml, LibxmlToDom, Json };
const char* BackendName(Backend backend);
// The back ends of Document and the key-table checks.
inline constexpr Backend kAllBackends[] = {Backend::InMemory, Backend::InMemoryImage,
                                           Backend::XmlDom, Backend::Libxml};

// A root container of one of kAllBackends; Reloaded() stores it (image or XML
// text) and opens the stored form again, as a file or BLOB would be read.
class Document {
 public:
  explicit Document(Backend backend);
  ~Document();
  ser::IContainer& root() { return *root_; }
  std::shared_ptr<ser::IContainer> Reloaded() const;

 private:
  struct Impl;
  Backend backend_;
  std::shared_ptr<ser::IContainer> root_;
  std::shared_ptr<void> dom_;  // the DOM document of the XmlDom back end
};

// The libxml2 text of a container written by a writer.
std::string XmlText(const std::function<void(ser::IContainer&)>& write);
// Child elements of the root of a document: names in order with their markup.
std::vector<std::pair<std::wstring, std::string>> ChildElements(const std::string& xml);
// Child element names of the element at the path of names below the root.
std::vector<std::wstring> ChildNames(const std::string& xml, const std::vector<std::wstring>& path);

// Reads a file of the module's test data folder (VELTA_TEST_DATA).
std::string ReadTestData(const std::string& name);
// A container over a stored XML text, through the DOM or the libxml2 back end.
std::shared_ptr<ser::IContainer> LoadXml(const std::string& text, Backend backend);

// ---- sample values ---------------------------------------------------------------------------

namespace detail {

template <class T>
void PerturbValue(T& value);

template <class S>
void PerturbStruct(S& s) {
  std::apply([&](const auto&... field) { (PerturbValue(s.*(field.member)), ...); },
             Schema<S>::Fields());
}

template <class T>
void PerturbValue(T& value) {
  if constexpr (Settings::detail::IsLockable<T>::value) {
    PerturbValue(value.Local);
    PerturbValue(value.Enforced);
    PerturbValue(value.Enforced);
    value.Locked = !value.Locked;
  } else if constexpr (Settings::detail::IsPolicyValue<T>::value) {
    PerturbValue(value.Value);
    value.KeepLocal = !value.KeepLocal;
    value.Mandatory = !value.Mandatory;
  } else if constexpr (std::is_same_v<T, bool>) {
    value = !value;
  } else if constexpr (std::is_enum_v<T>) {
    value = static_cast<T>(static_cast<std::int32_t>(value) + 1);
  } else if constexpr (std::is_integral_v<T>) {
    value = static_cast<T>(value + 1);
  } else if constexpr (std::is_same_v<T, std::wstring>) {
    value += L"x";
  } else if constexpr (std::is_same_v<T, ByteVector>) {
    value.push_back(static_cast<std::uint8_t>(value.size() + 0xA5));
  } else if constexpr (std::is_same_v<T, std::vector<std::wstring>>) {
    for (auto& item : value) item += L"x";
    value.push_back(L"item" + std::to_wstring(value.size()));
  } else if constexpr (Settings::detail::IsRecordList<T>::value) {
    using R = typename T::value_type::element_type;
    for (auto& item : value) PerturbValue(*item);  // in place: shows shared records
    auto added = std::make_shared<R>();
    PerturbValue(*added);
    value.push_back(std::move(added));
  } else if constexpr (Described<T>) {
    PerturbStruct(value);
  } else {
    static_assert(sizeof(T) == 0, "no sample for this kind");
  }
}

}  // namespace detail

template <class S>
S Sample() {
  S s;
  detail::PerturbValue(s);
  return s;
}

template <class S>
void Perturb(S& s) {
  detail::PerturbValue(s);
}

// ---- forms -----------------------------------------------------------------------------------

// Forms a structure does not have fail the test.
template <class S>
void Write(const S& s, Form form, ser::IContainer& c) {
  if constexpr (IsPolicyStruct<S>()) {
    if (form == Form::Policy) return SerializePolicy(s, c);
  } else if constexpr (IsSectionStruct<S>()) {
    if (form == Form::Plain) return Serialize(s, c);
    if (form == Form::Full) return SerializeFull(s, c);
    if (form == Form::Effective) return SerializeEffective(s, c);
  } else {
    if (form == Form::Plain) return Serialize(s, c);
    if (form == Form::Policy) return SerializePolicy(s, c);
  }
  ADD_FAILURE() << "the structure has no " << static_cast<int>(form) << " form";
}

template <class S>
void Read(S& s, Form form, const ser::IContainer& c) {
  if constexpr (IsPolicyStruct<S>()) {
    if (form == Form::Policy) return DeserializePolicy(s, c);
  } else if constexpr (IsSectionStruct<S>()) {
    if (form == Form::Plain) return Deserialize(s, c);
    if (form == Form::Full || form == Form::Effective) return DeserializeFull(s, c);
  } else {
    if (form == Form::Plain) return Deserialize(s, c);
    if (form == Form::Policy) return DeserializePolicy(s, c);
  }
  ADD_FAILURE() << "the structure has no " << static_cast<int>(form) << " form";
}

const char* FormName(Form form);
// The forms a structure of this kind has.
std::vector<Form> FormsOf(StructKind kind);
// The form in which a structure of this kind is stored in files.
Form StoredForm(StructKind kind);

template <class S>
std::string TextOf(const S& s, Form form) {
  return XmlText([&](ser::IContainer& c) { Write(s, form, c); });
}

// Replaces the version record of a written structure.
void SetVersion(ser::IContainer& c, Form form, ser::VersionInfo version);

// ---- checks ----------------------------------------------------------------------------------

// Non-template parts, on the written containers.
void CheckWrittenKeys(const TableSpec& spec, Form form, const std::string& xml,
                      const ser::IContainer& written);

// What the checks do with a structure, behind one type-independent interface:
// the checks themselves are compiled once, in the harness library, and each
// structure adds only these few small functions to a test.
class StructOps {
 public:
  virtual ~StructOps() = default;
  virtual std::shared_ptr<void> Default() const = 0;
  virtual std::shared_ptr<void> Sample() const = 0;
  virtual std::shared_ptr<void> Copy(const void* s) const = 0;
  virtual void Assign(void* to, const void* from) const = 0;
  virtual void Perturb(void* s) const = 0;
  virtual void Write(const void* s, Form form, ser::IContainer& c) const = 0;
  // Raises what the structure's reader raises.
  virtual void Read(void* s, Form form, const ser::IContainer& c) const = 0;
};

template <class S>
class StructOpsOf final : public StructOps {
 public:
  std::shared_ptr<void> Default() const override { return std::make_shared<S>(); }
  std::shared_ptr<void> Sample() const override {
    return std::make_shared<S>(testing::Sample<S>());
  }
  std::shared_ptr<void> Copy(const void* s) const override {
    return std::make_shared<S>(*static_cast<const S*>(s));
  }
  void Assign(void* to, const void* from) const override {
    *static_cast<S*>(to) = *static_cast<const S*>(from);
  }
  void Perturb(void* s) const override { testing::Perturb(*static_cast<S*>(s)); }
  void Write(const void* s, Form form, ser::IContainer& c) const override {
    testing::Write(*static_cast<const S*>(s), form, c);
  }
  void Read(void* s, Form form, const ser::IContainer& c) const override {
    testing::Read(*static_cast<S*>(s), form, c);
  }
};

// The writer's version, keys, element names, order and kinds in every form.
void CheckWriter(const TableSpec& spec, const StructOps& ops);
// Each key is read exactly when the stored minor reaches its since-minor.
void CheckMinorGates(const TableSpec& spec, const StructOps& ops);
// Majors one below and one above are refused and leave the destination unchanged.
void CheckMajorsRefused(const TableSpec& spec, const StructOps& ops);
// What each form reads back as, written by the same form's writer.
void CheckRoundTrips(const TableSpec& spec, const StructOps& ops);
// A copy (constructed or assigned) shares nothing with its source.
void CheckCopiesAreIndependent(const TableSpec& spec, const StructOps& ops);
void RunAllChecks(const TableSpec& spec, const StructOps& ops);

template <class S>
void CheckWriter(const TableSpec& spec) {
  CheckWriter(spec, StructOpsOf<S>());
}
template <class S>
void CheckMinorGates(const TableSpec& spec) {
  CheckMinorGates(spec, StructOpsOf<S>());
}
template <class S>
void CheckMajorsRefused(const TableSpec& spec) {
  CheckMajorsRefused(spec, StructOpsOf<S>());
}
template <class S>
void CheckRoundTrips(const TableSpec& spec) {
  CheckRoundTrips(spec, StructOpsOf<S>());
}
template <class S>
void CheckCopiesAreIndependent(const TableSpec& spec) {
  CheckCopiesAreIndependent(spec, StructOpsOf<S>());
}
template <class S>
void RunAllChecks(const TableSpec& spec) {
  RunAllChecks(spec, StructOpsOf<S>());
}

// ---- round trips through every back end ------------------------------------------------------

using Writer = std::function<void(ser::IContainer&)>;
using Reader = std::function<void(const ser::IContainer&)>;

// The back ends a structure is carried through: every one above, and the
// cross-reading XML pairs only for structures without byte vectors, whose text
// forms the two XML back ends do not share.
std::vector<Backend> CarryBackends(bool with_xml_cross);

// Writes with write into a fresh container of the back end, carries the
// result across the back end's stored form and reads it with read.
void Carry(Backend backend, const Writer& write, const Reader& read);

// The binary image of the in-memory tree that write fills: equal images, equal content.
std::vector<std::uint8_t> ImageOf(const Writer& write);
// A fresh, empty in-memory tree.
std::shared_ptr<ser::IContainer> NewTree();
// Writes under a DOM root named "Record", saves the document as text (into
// text when given), parses it again and reads the new document's root.
void CarryXmlRecord(const Writer& write, const Reader& read, std::string* text);

template <class S>
std::vector<std::uint8_t> Image(const S& s, void (*write)(const S&, ser::IContainer&)) {
  return ImageOf([&](ser::IContainer& c) { write(s, c); });
}
template <class S>
std::vector<std::uint8_t> FullImage(const S& s) {
  return Image<S>(s, &SerializeFull<S>);
}
template <class S>
std::vector<std::uint8_t> PlainImage(const S& s) {
  return Image<S>(s, &Serialize<S>);
}
template <class S>
std::vector<std::uint8_t> EffectiveImage(const S& s) {
  return Image<S>(s, &SerializeEffective<S>);
}
template <class P>
std::vector<std::uint8_t> PolicyImage(const P& p) {
  return Image<P>(p, &SerializePolicy<P>);
}

// Round trips of a settings section in the full, plain and effective forms.
template <class S>
void CheckSectionForms(const S& sample, Backend backend) {
  SCOPED_TRACE(BackendName(backend));
  S full;
  Carry(
      backend, [&](ser::IContainer& c) { SerializeFull(sample, c); },
      [&](const ser::IContainer& c) { DeserializeFull(full, c); });
  EXPECT_EQ(FullImage(full), FullImage(sample)) << "full form";

  S plain;
  Carry(
      backend, [&](ser::IContainer& c) { Serialize(sample, c); },
      [&](const ser::IContainer& c) { Deserialize(plain, c); });
  EXPECT_EQ(PlainImage(plain), PlainImage(sample)) << "plain form";

  // The effective form reads back with the values in force as local values.
  S effective;
  Carry(
      backend, [&](ser::IContainer& c) { SerializeEffective(sample, c); },
      [&](const ser::IContainer& c) { DeserializeFull(effective, c); });
  EXPECT_EQ(EffectiveImage(effective), EffectiveImage(sample)) << "effective form";
}

template <class P>
void CheckPolicyForm(const P& sample, Backend backend) {
  SCOPED_TRACE(BackendName(backend));
  P read;
  Carry(
      backend, [&](ser::IContainer& c) { SerializePolicy(sample, c); },
      [&](const ser::IContainer& c) { DeserializePolicy(read, c); });
  EXPECT_EQ(PolicyImage(read), PolicyImage(sample)) << "policy form";
}

// The version record of a container written in plain or full form.
ser::VersionInfo StoredVersion(const ser::IContainer& c);

// ---- described records: comparison, filling, round trips ------------------------------------

// Appends "path: what" for every difference.
template <class T>
void Compare(const T& a, const T& b, const std::string& path, std::vector<std::string>& diffs);

std::string FieldPath(const std::string& path, const wchar_t* name);

template <class S, class Fields>
void CompareFields(const S& a, const S& b, const Fields& fields, const std::string& path,
                   std::vector<std::string>& diffs) {
  std::apply(
      [&](const auto&... field) {
        (Compare(a.*(field.member), b.*(field.member), FieldPath(path, field.name), diffs), ...);
      },
      fields);
}

template <class T>
void Compare(const T& a, const T& b, const std::string& path, std::vector<std::string>& diffs) {
  if constexpr (DescribedResult<T>) {
    Compare(static_cast<const TaskResult&>(a), static_cast<const TaskResult&>(b),
            path + ".TaskResult", diffs);
    CompareFields(a, b, ResultSchema<T>::Fields(), path, diffs);
  } else if constexpr (Described<T>) {
    CompareFields(a, b, Schema<T>::Fields(), path, diffs);
  } else if constexpr (Settings::detail::IsRecordList<T>::value) {
    if (a.size() != b.size()) {
      diffs.push_back(path + ": " + std::to_string(a.size()) + " vs " + std::to_string(b.size()) +
                      " elements");
      return;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      const std::string at = path + "[" + std::to_string(i) + "]";
      if (!a[i] || !b[i]) {
        if (a[i] != b[i]) diffs.push_back(at + ": null element");
        continue;
      }
      Compare(*a[i], *b[i], at, diffs);
    }
  } else if constexpr (Settings::detail::IsLockable<T>::value) {
    Compare(a.Local, b.Local, path + ".Local", diffs);
    Compare(a.Enforced, b.Enforced, path + ".Enforced", diffs);
    Compare(a.Locked, b.Locked, path + ".Locked", diffs);
  } else {
    if (!(a == b)) diffs.push_back(path + ": values differ");
  }
}

::testing::AssertionResult NoDifferences(const std::vector<std::string>& diffs);

template <class T>
::testing::AssertionResult RecordsEqual(const T& a, const T& b) {
  std::vector<std::string> diffs;
  Compare(a, b, "", diffs);
  return NoDifferences(diffs);
}

// Gives every field a value unlike its default; seed makes two fills differ.
// Lists get two elements. Texts include characters outside 8-bit code pages.
template <class T>
void Fill(T& value, std::uint32_t& seed);

template <class S, class Fields>
void FillFields(S& s, const Fields& fields, std::uint32_t& seed) {
  std::apply([&](const auto&... field) { (Fill(s.*(field.member), seed), ...); }, fields);
}

std::wstring FilledText(std::uint32_t seed);

template <class T>
void Fill(T& value, std::uint32_t& seed) {
  ++seed;
  if constexpr (DescribedResult<T>) {
    Fill(static_cast<TaskResult&>(value), seed);
    FillFields(value, ResultSchema<T>::Fields(), seed);
  } else if constexpr (Described<T>) {
    FillFields(value, Schema<T>::Fields(), seed);
  } else if constexpr (Settings::detail::IsRecordList<T>::value) {
    using R = typename T::value_type::element_type;
    T items;
    for (int i = 0; i < 2; ++i) {
      auto item = std::make_shared<R>();
      Fill(*item, seed);
      items.push_back(item);
    }
    value.swap(items);
  } else if constexpr (Settings::detail::IsLockable<T>::value) {
    Fill(value.Local, seed);
    Fill(value.Enforced, seed);
    value.Locked = !value.Locked;
  } else if constexpr (std::is_same_v<T, bool>) {
    value = !value;
  } else if constexpr (std::is_enum_v<T>) {
    value = static_cast<T>(static_cast<std::underlying_type_t<T>>(value) + 1 + seed % 3);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    value = (std::uint64_t{1} << 40) + seed;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    value = -(std::int64_t{1} << 36) - seed;
  } else if constexpr (std::is_integral_v<T>) {
    value = static_cast<T>(value + 1 + seed % 50);
  } else if constexpr (std::is_same_v<T, std::wstring>) {
    value = FilledText(seed);
  } else if constexpr (std::is_same_v<T, std::string>) {
    value = "n" + std::to_string(seed) + "\n\tnext";
  } else if constexpr (std::is_same_v<T, ByteVector>) {
    value = ByteVector{0x00, 0xFF, static_cast<std::uint8_t>(seed), 0x7F};
  } else if constexpr (std::is_same_v<T, std::vector<std::wstring>>) {
    value = {L"a" + std::to_wstring(seed), L"b" + std::to_wstring(seed)};
  } else if constexpr (std::is_same_v<T, std::vector<std::int32_t>>) {
    value = {static_cast<std::int32_t>(seed), -static_cast<std::int32_t>(seed) - 1};
  } else {
    static_assert(sizeof(T) == 0, "no filler for this kind");
  }
}

template <class T>
T Filled(std::uint32_t seed = 1) {
  T value;
  Fill(value, seed);
  return value;
}

// The value written into a fresh in-memory tree.
template <class T>
std::shared_ptr<ser::IContainer> Written(const T& value) {
  auto c = NewTree();
  Serialize(value, *c);
  return c;
}

// The same with its version record replaced by major.minor.
template <class T>
std::shared_ptr<ser::IContainer> WrittenAt(const T& value, std::uint16_t major,
                                           std::uint16_t minor) {
  auto c = Written(value);
  WriteVersionInfo(*c, {major, minor});
  return c;
}

// The value read from a container over a copy of `into`.
template <class T>
T ReadFrom(const ser::IContainer& c, T into = T()) {
  Deserialize(into, c);
  return into;
}

// Through the binary image of the in-memory tree (the control interface form).
template <class T>
T ThroughImage(const T& value, T into = T()) {
  Carry(
      Backend::InMemoryImage, [&](ser::IContainer& c) { Serialize(value, c); },
      [&](const ser::IContainer& c) { Deserialize(into, c); });
  return into;
}

// Through the text of an XML document (the file form).
template <class T>
T ThroughXml(const T& value, T into = T(), std::string* text = nullptr) {
  CarryXmlRecord([&](ser::IContainer& c) { Serialize(value, c); },
                 [&](const ser::IContainer& c) { Deserialize(into, c); }, text);
  return into;
}

}  // namespace VELTA::Settings::testing
