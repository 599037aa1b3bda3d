/*
 * Checks the container that lets the settings serializers read and write the SDK's parameter sets.
 * Tests write through a container and inspect the parameters with SDK calls, or build the
 * parameters with the Put helpers and read them through a container, so each direction is tested
 * without relying on the other. The first group covers single values and their failures, the
 * second nested containers and arrays, and the last whole settings structures, including the
 * narrow XML container. Wrappers share the parameter object they are given, so what one writes a
 * later one reads.
 */
#include "extlib/cctool/include/cctool/serialization/params_container.h"

#include "extlib/cctool/include/cctool/serialization/libxml_container.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "settings/settings_ser/application_settings.h"
#include "settings/tasks/task_settings.h"
#include "settings/testing/serialization_harness.h"

namespace {

namespace ser = cctool::Serialization;
using QVSTD::AutoPtr;

AutoPtr<QVPAR::Params> NewParams() {
  AutoPtr<QVPAR::Params> params;
  QVPAR_CreateParams(params.out());
  return params;
}

// Fetches an entry through the SDK rather than the container, so the tests see the type and number
// really stored.
AutoPtr<QVPAR::Value> Stored(QVPAR::Params& params, const wchar_t* name) {
  AutoPtr<QVPAR::Value> value;
  params.GetValue(name, value.out());
  return value;
}

// Checks the stored type along with the number: a 64-bit entry fails here even if its number is
// the one expected.
long IntOf(const QVPAR::Value& value) {
  EXPECT_EQ(value.GetType(), QVPAR::INT_T);
  return static_cast<const QVPAR::IntValue&>(value).GetValue();
}

// The argument must be an array value, because the cast does not check it; callers test the type
// first.
AutoPtr<QVPAR::Value> Element(const QVPAR::Value& array, std::size_t index) {
  AutoPtr<QVPAR::Value> element;
  static_cast<const QVPAR::ArrayValue&>(array).GetAt(index, element.out());
  return element;
}

// Values of the agent's own making, as it hands them to the connector.
void PutInt(QVPAR::Params& params, const wchar_t* name, long number) {
  // Makes a 32-bit entry. PutLong makes a 64-bit one, and the container does not convert between
  // them, so a test must pick the helper that fits the field being read.
  AutoPtr<QVPAR::IntValue> value;
  QVPAR::CreateValue(number, value.out());
  params.AddValue(name, value.get());
}
void PutLong(QVPAR::Params& params, const wchar_t* name, std::int64_t number) {
  AutoPtr<QVPAR::LongValue> value;
  QVPAR::CreateValue(number, value.out());
  params.AddValue(name, value.get());
}
void PutText(QVPAR::Params& params, const wchar_t* name, const wchar_t* text) {
  AutoPtr<QVPAR::StringValue> value;
  QVPAR::CreateValue(text, value.out());
  params.AddValue(name, value.get());
}
void PutBool(QVPAR::Params& params, const wchar_t* name, bool flag) {
  AutoPtr<QVPAR::BoolValue> value;
  QVPAR::CreateValue(flag, value.out());
  params.AddValue(name, value.get());
}
// Builds the version entry by hand, in the layout PutVersion writes: major at index 0, minor at
// index 1. Widening to long keeps 65535 positive.
void PutVersionArray(QVPAR::Params& params, std::uint16_t major, std::uint16_t minor) {
  AutoPtr<QVPAR::ValuesFactory> factory;
  QVPAR_CreateValuesFactory(factory.out());
  AutoPtr<QVPAR::ArrayValue> array;
  factory->MakeArrayValue(array.out());
  array->SetSize(2);
  AutoPtr<QVPAR::IntValue> number;
  QVPAR::CreateValue(static_cast<long>(major), number.out());
  array->SetAt(0, number.get());
  QVPAR::CreateValue(static_cast<long>(minor), number.out());
  array->SetAt(1, number.get());
  params.AddValue(L"__VersionInfo", array.get());
}
// The child is attached while still empty and then returned for filling. This works because the
// entry refers to the same object, so values added later appear under the parent.
AutoPtr<QVPAR::Params> PutChild(QVPAR::Params& params, const wchar_t* name) {
  AutoPtr<QVPAR::Params> child = NewParams();
  AutoPtr<QVPAR::ParamsValue> holder;
  QVPAR::CreateValue(child.get(), holder.out());
  params.AddValue(name, holder.get());
  return child;
}

// The SDK throws pointers to reference-counted errors, so the handler must release what it
// catches. Exceptions of other types pass through to the test.
bool RaisesSdkError(const std::function<void()>& call) {
  try {
    call();
  } catch (QVERR::Error* error) {
    error->Release();
    return true;
  }
  return false;
}

// ---- value mapping ---------------------------------------------------------------------------

struct IntCase {
  // One value with the number expected in the parameters. The two functions hide the C++ type, so
  // a single table can hold cases of different integer kinds.
  const char* what;
  std::function<void(ser::IContainer&, const ser::Tag&)> put;
  long stored;
  std::function<bool(const ser::IContainer&, const ser::Tag&)> reads_back;
};

// Captures the value with its type T, so that Put and Get resolve to the overloads for that kind.
template <class T>
IntCase Int(const char* what, T value, long stored) {
  return IntCase{what, [value](ser::IContainer& c, const ser::Tag& t) { c.Put(t, value); }, stored,
                 [value](const ser::IContainer& c, const ser::Tag& t) {
                   T read{};
                   c.Get(t, read);
                   return read == value;
                 }};
}

// The stored column shows the conversion: kinds narrower than 32 bits keep their number, so uint16
// 65535 stays 65535, while uint32 4294967295 does not fit a signed 32-bit integer and is stored as
// -1.
TEST(ParamsContainerValues, NarrowIntegersAreStoredAs32BitIntegersAndReadBack) {
  const IntCase cases[] = {
      Int<std::int16_t>("int16 -1", -1, -1),
      Int<std::uint16_t>("uint16 65535", 65535, 65535),
      Int<std::uint32_t>("uint32 all bits", 4294967295u, -1),
      Int<std::int32_t>("int32 min", INT32_MIN, INT32_MIN),
      Int<char>("char -5", static_cast<char>(-5), -5),
      Int<std::uint8_t>("uint8 200", 200, 200),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto params = NewParams();
    auto container = ser::Params::WrapParams(params.get());
    const ser::Tag tag{7, L"Field"};
    c.put(*container, tag);
    EXPECT_EQ(IntOf(*Stored(*params, L"Field")), c.stored);
    // Reads through a second wrapper, so the value must come from the parameters and not from
    // anything the writer remembers.
    EXPECT_TRUE(c.reads_back(*ser::Params::WrapConstParams(params.get()), tag));
  }
}

// A stored number a narrower kind cannot hold is refused, never cut to its
// low bits (70000 is no 4464); 32-bit kinds keep the bits as written.
TEST(ParamsContainerValues, StoredIntegersThatDoNotFitAreRefused) {
  auto params = NewParams();
  PutInt(*params, L"Big", 70000);
  PutInt(*params, L"Minus", -1);
  PutInt(*params, L"Byte", 255);
  PutInt(*params, L"Small", -128);
  auto container = ser::Params::WrapConstParams(params.get());
  // Starts at 7, a number none of the entries hold, to show that a refused read leaves the
  // destination alone.
  std::uint16_t u16 = 7;
  EXPECT_THROW(container->Get(ser::Tag{1, L"Big"}, u16), std::out_of_range);
  EXPECT_THROW(container->Get(ser::Tag{2, L"Minus"}, u16), std::out_of_range);
  EXPECT_EQ(u16, 7);
  std::uint8_t u8 = 0;
  EXPECT_THROW(container->Get(ser::Tag{1, L"Big"}, u8), std::out_of_range);
  container->Get(ser::Tag{3, L"Byte"}, u8);
  EXPECT_EQ(u8, 255);
  std::int16_t i16 = 0;
  EXPECT_THROW(container->Get(ser::Tag{1, L"Big"}, i16), std::out_of_range);
  container->Get(ser::Tag{4, L"Small"}, i16);
  EXPECT_EQ(i16, -128);
  // A char takes a byte of either reading.
  char c = 0;
  // The accepted range runs from -128 to 255, covering signed and unsigned bytes; both ends are
  // read below, and 70000 lies outside.
  EXPECT_THROW(container->Get(ser::Tag{1, L"Big"}, c), std::out_of_range);
  container->Get(ser::Tag{3, L"Byte"}, c);
  EXPECT_EQ(static_cast<unsigned char>(c), 255);
  container->Get(ser::Tag{4, L"Small"}, c);
  EXPECT_EQ(static_cast<signed char>(c), -128);
  std::uint32_t u32 = 0;
  // The same entry was refused as a uint16 above. Here the widths are equal, so -1 comes back as
  // 4294967295.
  container->Get(ser::Tag{2, L"Minus"}, u32);
  EXPECT_EQ(u32, 4294967295u);
  std::int32_t i32 = 0;
  container->Get(ser::Tag{1, L"Big"}, i32);
  EXPECT_EQ(i32, 70000);
}

TEST(ParamsContainerValues, SixtyFourBitKindsShareOneTypeAndNeverMixWith32Bit) {
  auto params = NewParams();
  auto container = ser::Params::WrapParams(params.get());
  // This is 2 below 2 to the power of 64, so the signed read of the same bits gives -2.
  container->Put(ser::Tag{1, L"U64"}, std::uint64_t{0xFFFFFFFFFFFFFFFEull});
  container->Put(ser::Tag{2, L"I32"}, std::int32_t{5});
  EXPECT_EQ(Stored(*params, L"U64")->GetType(), QVPAR::LONG_T);

  std::int64_t as_signed = 0;
  container->Get(ser::Tag{1, L"U64"}, as_signed);
  EXPECT_EQ(as_signed, -2);
  std::int32_t narrow = 0;
  // The number -2 would fit in 32 bits, and 5 below would fit in 64, so it is the stored type that
  // is refused. That is why the error is bad_cast and not the out_of_range of a number too large.
  EXPECT_THROW(container->Get(ser::Tag{1, L"U64"}, narrow), std::bad_cast);
  std::int64_t wide = 0;
  EXPECT_THROW(container->Get(ser::Tag{2, L"I32"}, wide), std::bad_cast);
  bool flag = false;
  EXPECT_THROW(container->Get(ser::Tag{2, L"I32"}, flag), std::bad_cast);
  std::wstring text;
  EXPECT_THROW(container->Get(ser::Tag{2, L"I32"}, text), std::bad_cast);
}

TEST(ParamsContainerValues, TextsBoolsAndBytes) {
  auto params = NewParams();
  auto container = ser::Params::WrapParams(params.get());
  container->Put(ser::Tag{1, L"Wide"}, std::wstring(L"caf\u00e9 \u0416"));
  // Narrow text is widened on the way in: the single byte 0xE9 must be stored as the wide
  // character U+00E9.
  container->Put(ser::Tag{2, L"Narrow"}, std::string("caf\xe9"));  // ANSI (1252) e-acute
  container->Put(ser::Tag{3, L"Flag"}, true);
  container->Put(ser::Tag{4, L"Bytes"}, ser::ByteVector{1, 2, 3});
  // An empty vector must leave an entry of size 0, which differs from having no entry at all.
  container->Put(ser::Tag{5, L"Empty"}, ser::ByteVector{});

  AutoPtr<QVPAR::Value> narrow = Stored(*params, L"Narrow");
  ASSERT_EQ(narrow->GetType(), QVPAR::STRING_T);
  EXPECT_STREQ(static_cast<QVPAR::StringValue*>(narrow.get())->GetValue(), L"caf\u00e9");
  AutoPtr<QVPAR::Value> empty = Stored(*params, L"Empty");
  ASSERT_EQ(empty->GetType(), QVPAR::BINARY_T);
  EXPECT_EQ(static_cast<QVPAR::BinaryValue*>(empty.get())->GetSize(), 0u);

  std::wstring wide;
  container->Get(ser::Tag{1, L"Wide"}, wide);
  EXPECT_EQ(wide, L"caf\u00e9 \u0416");
  // A character outside the ANSI code page is refused by the narrow form,
  // never turned into '?'.
  std::string as_narrow = "kept";
  // The Cyrillic letter U+0416 has no place in code page 1252, so the whole read fails and the
  // destination keeps its old text.
  EXPECT_THROW(container->Get(ser::Tag{1, L"Wide"}, as_narrow), std::range_error);
  EXPECT_EQ(as_narrow, "kept");
  container->Get(ser::Tag{2, L"Narrow"}, as_narrow);
  EXPECT_EQ(as_narrow, "caf\xe9");
  bool flag = false;
  container->Get(ser::Tag{3, L"Flag"}, flag);
  EXPECT_TRUE(flag);
  ser::ByteVector bytes;
  container->Get(ser::Tag{4, L"Bytes"}, bytes);
  EXPECT_EQ(bytes, (ser::ByteVector{1, 2, 3}));
  // Given a byte first, so that an empty result shows the read cleared the vector.
  bytes = {9};
  container->Get(ser::Tag{5, L"Empty"}, bytes);
  EXPECT_TRUE(bytes.empty());
}

// What a missing entry does depends on the kind asked for. Booleans and numbers raise
// out_of_range, texts and bytes come back empty, and containers, arrays and versions raise the
// SDK's own error. Callers that must tell a missing text from an empty one have to ask Contains.
TEST(ParamsContainerValues, MissingEntriesFailByKind) {
  auto params = NewParams();
  auto container = ser::Params::WrapConstParams(params.get());
  const ser::Tag missing{1, L"Missing"};
  bool flag = false;
  // Caught by hand because the message is checked as well as the type.
  try {
    container->Get(missing, flag);
    FAIL() << "nothing raised";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "Container params does not contain requested value.");
  }
  std::uint16_t number = 0;
  EXPECT_THROW(container->Get(missing, number), std::out_of_range);
  std::wstring text = L"old";
  container->Get(missing, text);
  EXPECT_EQ(text, L"");
  ser::ByteVector bytes{1};
  container->Get(missing, bytes);
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(container->Contains(missing));

  // These errors are thrown as pointers, which a handler for std::exception would not catch, hence
  // the helper.
  EXPECT_TRUE(RaisesSdkError([&] { container->GetContainer(missing); }));
  EXPECT_TRUE(RaisesSdkError([&] { container->GetArray(missing); }));
  ser::VersionInfo version;
  EXPECT_TRUE(RaisesSdkError([&] { container->GetVersion(ser::VersionInfoTag, version); }));
  // The optional reads of the serializers take the missing entry quietly.
  EXPECT_FALSE(container->TryGet(missing, flag));
}

// A tag has a number and a name, but only the name reaches the parameters. Two tags with the same
// name therefore share one entry: the second Put replaces the first, and a tag numbered 99 still
// finds it.
TEST(ParamsContainerValues, KeysAreNamesAlone) {
  auto params = NewParams();
  auto container = ser::Params::WrapParams(params.get());
  container->Put(ser::Tag{1, L"Same"}, std::int32_t{1});
  container->Put(ser::Tag{2, L"Same"}, std::int32_t{2});
  std::size_t count = 0;
  wchar_t** names = nullptr;
  params->GetNames(&count, &names);
  // The name array is allocated by the SDK and must go back through its own function; count stays
  // valid for the check.
  QVSTD_FreeArrayWSTR(names, count);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(IntOf(*Stored(*params, L"Same")), 2);
  EXPECT_TRUE(container->Contains(ser::Tag{99, L"Same"}));
}

// ---- structure -------------------------------------------------------------------------------

TEST(ParamsContainerTree, VersionIsATwoIntegerArray) {
  auto params = NewParams();
  // The wrapper is a temporary that is gone after this statement, so the version must already be
  // in the parameters by then.
  ser::Params::WrapParams(params.get())->PutVersion(ser::VersionInfoTag, {1, 2});
  AutoPtr<QVPAR::Value> array = Stored(*params, L"__VersionInfo");
  ASSERT_EQ(array->GetType(), QVPAR::ARRAY_T);
  ASSERT_EQ(static_cast<QVPAR::ArrayValue*>(array.get())->GetSize(), 2u);
  EXPECT_EQ(IntOf(*Element(*array, 0)), 1);
  EXPECT_EQ(IntOf(*Element(*array, 1)), 2);

  // One the agent made itself reads the same way.
  auto agent = NewParams();
  // 65535 is the largest number a version part can hold, and it must come back unchanged from a
  // signed 32-bit entry.
  PutVersionArray(*agent, 3, 65535);
  ser::VersionInfo version;
  ser::Params::WrapConstParams(agent.get())->GetVersion(ser::VersionInfoTag, version);
  EXPECT_EQ(version.major, 3);
  EXPECT_EQ(version.minor, 65535);
}

TEST(ParamsContainerTree, CreateContainerOpensAnExistingChildAndReplacesAValueOfAnotherKind) {
  auto params = NewParams();
  PutInt(*params, L"Number", 42);
  auto container = ser::Params::WrapParams(params.get());
  container->CreateContainer(ser::Tag{1, L"Child"})->Put(ser::Tag{1, L"A"}, true);
  // The second call with the same name must return the first child, still holding A, and not a
  // fresh one.
  auto again = container->CreateContainer(ser::Tag{1, L"Child"});
  bool a = false;
  again->Get(ser::Tag{1, L"A"}, a);
  EXPECT_TRUE(a);

  // Read as a container or an array, the integer gives an empty stand-alone one.
  EXPECT_EQ(container->GetArray(ser::Tag{2, L"Number"})->Size(), 0u);
  EXPECT_FALSE(container->GetContainer(ser::Tag{2, L"Number"})->Contains(ser::Tag{1, L"B"}));
  // Written as a container, the integer gives way to a new child that keeps
  // what is written into it.
  auto replaced = container->CreateContainer(ser::Tag{2, L"Number"});
  replaced->Put(ser::Tag{1, L"B"}, true);
  ASSERT_EQ(Stored(*params, L"Number")->GetType(), QVPAR::PARAMS_T);
  bool b = false;
  // Starts again from the parameters, which shows that the new child was attached to them and not
  // just held by the wrapper.
  ser::Params::WrapConstParams(params.get())
      ->GetContainer(ser::Tag{2, L"Number"})
      ->Get(ser::Tag{1, L"B"}, b);
  EXPECT_TRUE(b);
}

TEST(ParamsContainerTree, ArraysOfContainersAreArraysOfParamsValues) {
  auto params = NewParams();
  auto container = ser::Params::WrapParams(params.get());
  // The size is fixed on creation, and each element is then turned into a container by its index.
  auto array = container->CreateArray(ser::Tag{1, L"List"}, 3);
  EXPECT_EQ(array->Size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) array->CreateContainer(i)->Put(ser::Tag{1, L"Index"}, i);

  AutoPtr<QVPAR::Value> stored = Stored(*params, L"List");
  ASSERT_EQ(stored->GetType(), QVPAR::ARRAY_T);
  for (std::uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Element(*stored, i)->GetType(), QVPAR::PARAMS_T);
    // Starts at 99, which is no index in use, so a read that wrote nothing would be noticed.
    std::uint32_t index = 99;
    ser::Params::WrapConstParams(params.get())
        ->GetArray(ser::Tag{1, L"List"})
        ->GetContainer(i)
        ->Get(ser::Tag{1, L"Index"}, index);
    EXPECT_EQ(index, i);
  }
  // Elements of another kind read as empty stand-alone children.
  array->Put(0, std::int32_t{5});
  EXPECT_FALSE(array->GetContainer(0)->Contains(ser::Tag{1, L"Index"}));
  EXPECT_EQ(array->GetArray(0)->Size(), 0u);
  std::int32_t five = 0;
  array->Get(0, five);
  EXPECT_EQ(five, 5);
  std::wstring text;
  EXPECT_THROW(array->Get(0, text), std::bad_cast);
}

// Wrappers can be destroyed in any order without losing data, because what they write lives in the
// parameter object.
TEST(ParamsContainerTree, ChildrenOutliveTheirParentsAndTheWrappedObjectOutlivesThem) {
  std::shared_ptr<ser::IContainer> child;
  std::shared_ptr<ser::IArray> nested;
  AutoPtr<QVPAR::Params> params = NewParams();
  {
    // This container goes at the end of the block, while child and nested stay in use.
    auto container = ser::Params::WrapParams(params.get());
    child = container->CreateContainer(ser::Tag{1, L"Child"});
    nested = child->CreateArray(ser::Tag{1, L"Nested"}, 1);
  }
  // Written after the root wrapper is gone, yet it must still reach params through the remaining
  // links.
  nested->CreateArray(0, 2)->Put(1, std::wstring(L"deep"));
  child->Put(ser::Tag{2, L"After"}, std::int64_t{-7});
  // Both wrappers are dropped before reading, so the values below can come only from params.
  child.reset();
  nested.reset();

  auto read = ser::Params::WrapConstParams(params.get());
  std::int64_t after = 0;
  read->GetContainer(ser::Tag{1, L"Child"})->Get(ser::Tag{2, L"After"}, after);
  EXPECT_EQ(after, -7);
  std::wstring deep;
  read->GetContainer(ser::Tag{1, L"Child"})
      ->GetArray(ser::Tag{1, L"Nested"})
      ->GetArray(0)
      ->Get(1, deep);
  EXPECT_EQ(deep, L"deep");
  // A null pointer is refused at once with invalid_argument instead of failing at the first
  // access.
  EXPECT_THROW(ser::Params::WrapParams(nullptr), std::invalid_argument);
}

// ---- settings structures ---------------------------------------------------------------------

using VELTA::Settings::testing::PlainImage;
using VELTA::Settings::testing::Sample;

// Writes a structure into fresh parameters and reads it into a new object through a separate
// wrapper. A field lost on the way keeps the default of read and shows up as a difference from the
// sample.
template <class S>
S ThroughParams(const S& sample) {
  auto params = NewParams();
  VELTA::Settings::Serialize(sample, *ser::Params::WrapParams(params.get()));
  S read;
  VELTA::Settings::Deserialize(read, *ser::Params::WrapConstParams(params.get()));
  return read;
}

// Structures are compared through PlainImage, so one expression serves every type. The label names
// the structure, because each comparison looks alike in the output.
TEST(ParamsContainerSettings, TaskSettingsRoundTrip) {
  using namespace VELTA::Settings;
  {
    const auto sample = Sample<GetFileSettings>();
    EXPECT_EQ(PlainImage(ThroughParams(sample)), PlainImage(sample)) << "GetFileSettings";
  }
  {
    const auto sample = Sample<RemoveFileSettings>();
    EXPECT_EQ(PlainImage(ThroughParams(sample)), PlainImage(sample)) << "RemoveFileSettings";
  }
  {
    auto sample = Sample<ServiceControlSettings>();
    sample.SHA256.clear();  // an empty byte vector too
    EXPECT_EQ(PlainImage(ThroughParams(sample)), PlainImage(sample)) << "ServiceControlSettings";
  }
  {
    const auto sample = Sample<GetForensicSettings>();
    EXPECT_EQ(PlainImage(ThroughParams(sample)), PlainImage(sample)) << "GetForensicSettings";
  }
  {
    const auto sample = Sample<TerminateProcessSettings>();
    EXPECT_EQ(PlainImage(ThroughParams(sample)), PlainImage(sample)) << "TerminateProcess";
  }
}

TEST(ParamsContainerSettings, SectionAndPolicyFormsRoundTrip) {
  using namespace VELTA::Settings;
  const auto section = Sample<MaintenanceSettings>();
  auto full = NewParams();
  // The full form has its own pair of functions, and the policy below another. Each is read back
  // with the reader that matches its writer and compared through the image of the same form.
  SerializeFull(section, *ser::Params::WrapParams(full.get()));
  MaintenanceSettings read;
  DeserializeFull(read, *ser::Params::WrapConstParams(full.get()));
  EXPECT_EQ(VELTA::Settings::testing::FullImage(read),
            VELTA::Settings::testing::FullImage(section));

  const auto policy = Sample<ApplicationPolicy>();
  auto policy_params = NewParams();
  SerializePolicy(policy, *ser::Params::WrapParams(policy_params.get()));
  ApplicationPolicy policy_read;
  DeserializePolicy(policy_read, *ser::Params::WrapConstParams(policy_params.get()));
  EXPECT_EQ(VELTA::Settings::testing::PolicyImage(policy_read),
            VELTA::Settings::testing::PolicyImage(policy));
}

// What the writer leaves in the parameters: the layout the management server reads.
TEST(ParamsContainerSettings, WrittenTaskSettingsHaveTheServersLayout) {
  using namespace VELTA::Settings;
  // Hash is not set here, yet its name is expected below: the writer leaves an entry for an empty
  // text too.
  GetFileSettings settings;
  settings.BaseSettings.Timestamp = 1700000000;
  settings.Path = L"C:\\file.exe";
  settings.HashAlgorithm = TaskHashAlgorithm::Sha256;
  settings.MaxFileSize = 1u << 20;
  auto params = NewParams();
  Serialize(settings, *ser::Params::WrapParams(params.get()));

  std::size_t count = 0;
  wchar_t** names = nullptr;
  params->GetNames(&count, &names);
  // Copies the names into strings before the SDK's array is freed in the next statement.
  const std::vector<std::wstring> written(names, names + count);
  QVSTD_FreeArrayWSTR(names, count);
  // The comparison includes the order, with the version first and the fields after it.
  EXPECT_EQ(written, (std::vector<std::wstring>{L"__VersionInfo", L"BaseSettings", L"Path",
                                                L"HashAlgorithm", L"Hash", L"MaxFileSize"}));
  EXPECT_EQ(Stored(*params, L"__VersionInfo")->GetType(), QVPAR::ARRAY_T);
  AutoPtr<QVPAR::Value> base = Stored(*params, L"BaseSettings");
  ASSERT_EQ(base->GetType(), QVPAR::PARAMS_T);
  AutoPtr<QVPAR::Params> base_params(static_cast<QVPAR::ParamsValue*>(base.get())->GetValue());
  AutoPtr<QVPAR::Value> timestamp = Stored(*base_params, L"Timestamp");
  ASSERT_EQ(timestamp->GetType(), QVPAR::LONG_T);
  EXPECT_EQ(static_cast<QVPAR::LongValue*>(timestamp.get())->GetValue(), 1700000000);
  // The enumeration is stored as its number, 3 for Sha256; the next test reads 1 as Md5.
  EXPECT_EQ(IntOf(*Stored(*params, L"HashAlgorithm")), 3);
  // 1 << 20 is 1048576 and would fit in 32 bits, but the stored type follows the field and not the
  // size of the number, and a reader that asks for the other width is refused.
  EXPECT_EQ(Stored(*params, L"MaxFileSize")->GetType(), QVPAR::LONG_T);
}

// Parameters as the agent hands them over, built value by value.
TEST(ParamsContainerSettings, ReadsTaskSettingsTheAgentBuilt) {
  using namespace VELTA::Settings;
  auto params = NewParams();
  // The structure and the nested BaseSettings each carry a version entry of their own.
  PutVersionArray(*params, 1, 1);
  auto base = PutChild(*params, L"BaseSettings");
  PutVersionArray(*base, 1, 1);
  // Timestamp and MaxFileSize must be 64-bit entries and HashAlgorithm a 32-bit one, matching what
  // the writer leaves.
  PutLong(*base, L"Timestamp", 1600000000);
  PutBool(*base, L"AutoGenerated", true);
  PutText(*params, L"Path", L"%windir%\\notepad.exe");
  PutInt(*params, L"HashAlgorithm", 1);
  PutText(*params, L"Hash", L"0123456789abcdef0123456789abcdef");
  PutLong(*params, L"MaxFileSize", 4096);

  GetFileSettings read;
  Deserialize(read, *ser::Params::WrapConstParams(params.get()));
  EXPECT_EQ(read.BaseSettings.Timestamp, 1600000000);
  EXPECT_TRUE(read.BaseSettings.AutoGenerated);
  // The environment variable comes back as written; reading does not expand it.
  EXPECT_EQ(read.Path, L"%windir%\\notepad.exe");
  EXPECT_EQ(read.HashAlgorithm, TaskHashAlgorithm::Md5);
  EXPECT_EQ(read.Hash, L"0123456789abcdef0123456789abcdef");
  EXPECT_EQ(read.MaxFileSize, 4096u);

  // Another major, and a required integer of the wrong kind, fail the whole
  // read and leave the destination as it was.
  auto wrong = NewParams();
  PutVersionArray(*wrong, 2, 0);
  // Starts as a copy of a good result, so a change made by either failing read below would show in
  // the image.
  GetFileSettings untouched = read;
  EXPECT_ANY_THROW(Deserialize(untouched, *ser::Params::WrapConstParams(wrong.get())));
  EXPECT_EQ(PlainImage(untouched), PlainImage(read));
  auto mistyped = NewParams();
  // Works on a clone so that params stays intact. Only HashAlgorithm is changed, to the text of
  // Path, which makes the type of that one entry the cause of the failure.
  params->Clone(mistyped.out());
  mistyped->SetValue(L"HashAlgorithm", Stored(*params, L"Path").get());
  EXPECT_THROW(Deserialize(untouched, *ser::Params::WrapConstParams(mistyped.get())),
               std::bad_cast);
  EXPECT_EQ(PlainImage(untouched), PlainImage(read));
}

// The connector's XML text of a structure, through the narrow-character
// libxml2 container: for ASCII names and values it is the wide variant's
// document, and it holds what the structure's reader takes back.
TEST(ParamsContainerSettings, NarrowXmlOfASectionIsTheWideDocument) {
  using namespace VELTA::Settings;
  auto section = Sample<MaintenanceSettings>();
  section.TraceFolder.Local = L"C:\\ProgramData\\Trace";
  section.DumpFolder.Enforced = L"D:\\dumps";
  // Both variants go through this one function, so a difference in the bytes can come only from
  // the container passed in.
  auto bytes = [&](const std::shared_ptr<ser::IContainer>& root) {
    SerializeFull(section, *root);
    ser::ByteVector out;
    EXPECT_TRUE(ser::GetBinary(*root, out, false));
    return std::string(out.begin(), out.end());
  };
  // The explicit std::string arguments select the narrow container, while the wide literals below
  // select the wide one. The root name and namespace are the same, as the byte comparison
  // requires.
  const std::string narrow = bytes(ser::Libxml::CreateContainer(
      std::string("Maintenance"), std::string("urn:lumetrica:velta:settings")));
  const std::string wide =
      bytes(ser::Libxml::CreateContainer(L"Maintenance", L"urn:lumetrica:velta:settings"));
  EXPECT_EQ(narrow, wide);
  // Looks for one known fragment as well, since two equal but incomplete documents would pass the
  // comparison above.
  EXPECT_NE(narrow.find("<TraceFolder><element>C:\\ProgramData\\Trace</element>"),
            std::string::npos)
      << narrow;

  // The loader takes a range of bytes, which points into narrow, so that string must stay alive
  // and unchanged during the load.
  const auto* begin = reinterpret_cast<const std::uint8_t*>(narrow.data());
  MaintenanceSettings read;
  DeserializeFull(read, *ser::Libxml::LoadContainer(begin, begin + narrow.size()));
  EXPECT_EQ(VELTA::Settings::testing::FullImage(read),
            VELTA::Settings::testing::FullImage(section));
}

}  // namespace
