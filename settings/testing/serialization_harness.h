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
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "extlib/cctool/include/cctool/serialization/container.h"
#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "settings/serialization/conventions.h"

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

enum class Backend { InMemory, InMemoryImage, XmlDom, Libxml };
const char* BackendName(Backend backend);
inline constexpr Backend kAllBackends[] = {Backend::InMemory, Backend::InMemoryImage,
                                           Backend::XmlDom, Backend::Libxml};

// A root container of one back end; Reloaded() stores it (image or XML text)
// and opens the stored form again, as a file or BLOB would be read.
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

template <class S>
void CheckWriter(const TableSpec& spec) {
  const S s;
  for (Form form : FormsOf(spec.kind)) {
    SCOPED_TRACE(FormName(form));
    Document doc(Backend::InMemory);
    Write(s, form, doc.root());
    CheckWrittenKeys(spec, form, TextOf(s, form), doc.root());
  }
}

// Each key is read exactly when the stored minor reaches its since-minor.
template <class S>
void CheckMinorGates(const TableSpec& spec) {
  const S defaults;
  const S sample = Sample<S>();
  const Form form = StoredForm(spec.kind);
  const auto default_elements = ChildElements(TextOf(defaults, form));
  const auto sample_elements = ChildElements(TextOf(sample, form));
  ASSERT_EQ(default_elements.size(), sample_elements.size());
  for (std::size_t i = 1; i < sample_elements.size(); ++i) {
    ASSERT_NE(default_elements[i].second, sample_elements[i].second)
        << "the sample does not change key " << ::testing::PrintToString(sample_elements[i].first);
  }
  for (Backend backend : kAllBackends) {
    for (std::uint16_t minor = 0; minor <= spec.minor; ++minor) {
      SCOPED_TRACE(std::string(BackendName(backend)) + " minor " + std::to_string(minor));
      Document doc(backend);
      Write(sample, form, doc.root());
      SetVersion(doc.root(), form, {spec.major, minor});
      S read;
      Read(read, form, *doc.Reloaded());
      const auto read_elements = ChildElements(TextOf(read, form));
      ASSERT_EQ(read_elements.size(), spec.keys.size() + 1);
      for (std::size_t k = 0; k < spec.keys.size(); ++k) {
        const bool taken = minor >= spec.keys[k].since;
        EXPECT_EQ(read_elements[k + 1].second,
                  taken ? sample_elements[k + 1].second : default_elements[k + 1].second)
            << ::testing::PrintToString(std::wstring(spec.keys[k].name))
            << (taken ? " should be read" : " should keep its default");
      }
    }
  }
}

template <class S>
void CheckMajorsRefused(const TableSpec& spec) {
  for (Form form : FormsOf(spec.kind)) {
    if (form == Form::Effective) continue;
    for (std::uint16_t major : {std::uint16_t(spec.major - 1), std::uint16_t(spec.major + 1)}) {
      SCOPED_TRACE(std::string(FormName(form)) + " major " + std::to_string(major));
      Document doc(Backend::InMemory);
      Write(Sample<S>(), form, doc.root());
      SetVersion(doc.root(), form, {major, spec.minor});
      S target;
      const std::string before = TextOf(target, form);
      EXPECT_THROW(Read(target, form, doc.root()), ser::IncompatibleVersionError);
      EXPECT_EQ(TextOf(target, form), before);
    }
  }
}

// What each form reads back as, written by the same form's writer.
template <class S>
void CheckRoundTrips(const TableSpec& spec) {
  const S sample = Sample<S>();
  for (Backend backend : kAllBackends) {
    for (Form form : FormsOf(spec.kind)) {
      SCOPED_TRACE(std::string(BackendName(backend)) + " " + FormName(form));
      Document doc(backend);
      Write(sample, form, doc.root());
      S read;
      Read(read, form, *doc.Reloaded());
      // The effective form reads back as a structure whose full form is it.
      const Form compare = form == Form::Effective ? Form::Full : form;
      EXPECT_EQ(TextOf(read, compare), TextOf(sample, form));
    }
  }
}

template <class S>
void CheckCopiesAreIndependent(const TableSpec& spec) {
  S source = Sample<S>();
  const Form form = StoredForm(spec.kind);
  const std::string before = TextOf(source, form);
  S copy(source);
  Perturb(copy);
  EXPECT_EQ(TextOf(source, form), before) << "copy construction shares data";
  EXPECT_NE(TextOf(copy, form), before);
  S assigned;
  assigned = source;
  Perturb(assigned);
  EXPECT_EQ(TextOf(source, form), before) << "copy assignment shares data";
}

template <class S>
void RunAllChecks(const TableSpec& spec) {
  {
    SCOPED_TRACE("writer");
    CheckWriter<S>(spec);
  }
  {
    SCOPED_TRACE("minor gates");
    CheckMinorGates<S>(spec);
  }
  {
    SCOPED_TRACE("majors");
    CheckMajorsRefused<S>(spec);
  }
  {
    SCOPED_TRACE("round trips");
    CheckRoundTrips<S>(spec);
  }
  {
    SCOPED_TRACE("copies");
    CheckCopiesAreIndependent<S>(spec);
  }
}

}  // namespace VELTA::Settings::testing
