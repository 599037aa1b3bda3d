// Test support for described records: field-by-field comparison that names the
// first differing field, a filler that gives every field a value different
// from its default, and round trips through the binary image and XML forms.
// Works for every structure with a Schema<S> (and for task results with a
// ResultSchema<R>), at every nesting level.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "extlib/cctool/include/cctool/serialization/container.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "extlib/cctool/include/cctool/serialization/xml_container.h"
#include "platform/base/text.h"
#include "platform/xml/dom.h"
#include "settings/serialization/conventions.h"
#include "settings/tasks/task_result.h"

namespace VELTA::Settings::testing {

template <class T>
struct IsRecordListT : std::false_type {};
template <class R>
struct IsRecordListT<RecordList<R>> : std::true_type {};
template <class T>
struct IsLockableT : std::false_type {};
template <class T>
struct IsLockableT<LockableValue<T>> : std::true_type {};
template <class T>
struct IsVectorT : std::false_type {};
template <class T>
struct IsVectorT<std::vector<T>> : std::true_type {};

// ---- comparison -------------------------------------------------------------------------------

// Appends "path: what" for every difference.
template <class T>
void Compare(const T& a, const T& b, const std::string& path, std::vector<std::string>& diffs);

template <class S, class Fields>
void CompareFields(const S& a, const S& b, const Fields& fields, const std::string& path,
                   std::vector<std::string>& diffs) {
  std::apply(
      [&](const auto&... field) {
        (Compare(a.*(field.member), b.*(field.member),
                 path + "." + platform::WideToUtf8(field.name), diffs),
         ...);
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
  } else if constexpr (IsRecordListT<T>::value) {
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
  } else if constexpr (IsLockableT<T>::value) {
    Compare(a.Local, b.Local, path + ".Local", diffs);
    Compare(a.Enforced, b.Enforced, path + ".Enforced", diffs);
    Compare(a.Locked, b.Locked, path + ".Locked", diffs);
  } else {
    if (!(a == b)) diffs.push_back(path + ": values differ");
  }
}

template <class T>
::testing::AssertionResult RecordsEqual(const T& a, const T& b) {
  std::vector<std::string> diffs;
  Compare(a, b, "", diffs);
  if (diffs.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  for (const auto& d : diffs) failure << d << "\n";
  return failure;
}

// ---- filling ----------------------------------------------------------------------------------

// Gives every field a value unlike its default; seed makes two fills differ.
// Lists get two elements. Texts include characters outside 8-bit code pages.
template <class T>
void Fill(T& value, std::uint32_t& seed);

template <class S, class Fields>
void FillFields(S& s, const Fields& fields, std::uint32_t& seed) {
  std::apply([&](const auto&... field) { (Fill(s.*(field.member), seed), ...); }, fields);
}

template <class T>
void Fill(T& value, std::uint32_t& seed) {
  ++seed;
  if constexpr (DescribedResult<T>) {
    Fill(static_cast<TaskResult&>(value), seed);
    FillFields(value, ResultSchema<T>::Fields(), seed);
  } else if constexpr (Described<T>) {
    FillFields(value, Schema<T>::Fields(), seed);
  } else if constexpr (IsRecordListT<T>::value) {
    using R = typename T::value_type::element_type;
    T items;
    for (int i = 0; i < 2; ++i) {
      auto item = std::make_shared<R>();
      Fill(*item, seed);
      items.push_back(item);
    }
    value.swap(items);
  } else if constexpr (IsLockableT<T>::value) {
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
    value = L"w" + std::to_wstring(seed) + L" \u00e9\u042f\U0001F600";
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

// ---- round trips ------------------------------------------------------------------------------

// The value written into a fresh in-memory tree.
template <class T>
std::shared_ptr<cctool::Serialization::IContainer> Written(const T& value) {
  auto c = cctool::Serialization::StlDTree::CreateContainer();
  Serialize(value, *c);
  return c;
}

// The value read from a container over a copy of `into`.
template <class T>
T ReadFrom(const cctool::Serialization::IContainer& c, T into = T()) {
  Deserialize(into, c);
  return into;
}

// Through the binary image of the in-memory tree (the control interface form).
template <class T>
T ThroughImage(const T& value, T into = T()) {
  auto written = cctool::Serialization::StlDTree::CreateContainer();
  Serialize(value, *written);
  cctool::Serialization::ByteVector image;
  EXPECT_TRUE(cctool::Serialization::GetBinary(*written, image, false));
  auto read = cctool::Serialization::StlDTree::CreateContainer(image);
  Deserialize(into, *read);
  return into;
}

// Through the text of an XML document (the file form).
template <class T>
T ThroughXml(const T& value, T into = T(), std::string* text = nullptr) {
  auto document = platform::xml::Document::Create();
  auto root = document->CreateElement(L"Record");
  document->SetDocumentElement(root);
  Serialize(value, *cctool::Serialization::Xml::CreateContainer(root));
  const auto bytes = document->SaveBytes(true);
  if (text) text->assign(bytes.begin(), bytes.end());
  auto reread = platform::xml::Document::Create();
  EXPECT_TRUE(reread->LoadBytes(bytes.data(), bytes.size()));
  Deserialize(into, *cctool::Serialization::Xml::CreateContainer(*reread->DocumentElement()));
  return into;
}

}  // namespace VELTA::Settings::testing
