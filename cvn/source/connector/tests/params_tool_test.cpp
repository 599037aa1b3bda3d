/*
 * Checks how a parameter container is printed as a text tree and how the small helpers around it
 * read children, policy values and display names. Each test builds its container through the SDK's
 * factory functions and compares the result with an exact text or pointer. The expected trees fix
 * spacing and labels to the character, so a change of the printed format has to be made here as
 * well. Most helpers answer a missing value with an empty result, while a missing policy value
 * raises an SDK error.
 */
#include "connector/params_tool.h"

#include <gtest/gtest.h>

#include <string>

#include "connector/sdk_errors.h"

namespace VELTA::CVN {
namespace {

using QVSTD::AutoPtr;

AutoPtr<QVPAR::Params> NewParams() {
  AutoPtr<QVPAR::Params> params;
  QVPAR_CreateParams(params.out());
  return params;
}

AutoPtr<QVPAR::ValuesFactory> Factory() {
  AutoPtr<QVPAR::ValuesFactory> factory;
  QVPAR_CreateValuesFactory(factory.out());
  return factory;
}

// T names the SDK value class and V is deduced from the argument, so the literal's type matters:
// 5L is passed as a long for an IntValue, and std::int64_t for a LongValue.
template <class T, class V>
void Add(QVPAR::Params& params, const wchar_t* name, V value) {
  AutoPtr<T> made;
  QVPAR::CreateValue(value, made.out());
  params.AddValue(name, made.get());
}

TEST(ParamsToString, WritesTheDocumentedTree) {
  auto inner = NewParams();
  Add<QVPAR::StringValue>(*inner, L"c", L"x");
  auto root = NewParams();
  Add<QVPAR::IntValue>(*root, L"a", 5L);
  // The arguments are child, parent, name: inner becomes the entry "b" of root and is printed one
  // level deeper, four columns further in.
  SetChildParams(inner.get(), root.get(), L"b");
  EXPECT_EQ(ParamsToString(root.get()),
            L"\n+--- (Params)\n"
            L"    +---a = (long)5\n"
            L"    +---b (Params)\n"
            L"        +---c = (string)x\n");
}

TEST(ParamsToString, WritesEachValueTypeAsItsLabel) {
  auto factory = Factory();
  auto params = NewParams();
  Add<QVPAR::StringValue>(*params, L"empty text", L"");
  Add<QVPAR::BoolValue>(*params, L"flag", true);
  // This number does not fit in 32 bits, so it shows that the wide type is printed without being
  // cut.
  Add<QVPAR::LongValue>(*params, L"big", std::int64_t{-9000000000});
  const std::uint8_t bytes[3] = {1, 2, 3};
  {
    AutoPtr<QVPAR::BinaryValue> blob;
    QVPAR::CreateValue(bytes, sizeof(bytes), blob.out());
    params->AddValue(L"blob", blob.get());
  }
  {
    AutoPtr<QVPAR::DateTimeValue> epoch;
    // The value is left as the factory made it and prints as the start of 1970, whereas -1 below
    // prints as <null>. Zero is thus a real time and not a missing one.
    factory->MakeDateTimeValue(epoch.out());
    params->AddValue(L"epoch", epoch.get());
    AutoPtr<QVPAR::DateTimeValue> before;
    factory->MakeDateTimeValue(before.out());
    before->SetValue(-1);
    params->AddValue(L"before", before.get());
  }
  {
    AutoPtr<QVPAR::EmptyValue> nothing;
    factory->MakeEmptyValue(nothing.out());
    params->AddValue(L"nothing", nothing.get());
    AutoPtr<QVPAR::DoubleValue> ratio;
    factory->MakeDoubleValue(ratio.out());
    ratio->SetValue(0.5);
    params->AddValue(L"ratio", ratio.get());
    AutoPtr<QVPAR::DateValue> day;
    factory->MakeDateValue(day.out());
    day->SetValue("2024-01-02");
    params->AddValue(L"day", day.get());
  }
  // A null child still leaves an entry, printed as "(Params) <null>". The null value added at the
  // end has no type to show and prints as "= <null>".
  SetChildParams(nullptr, params.get(), L"no child");
  {
    AutoPtr<QVPAR::ArrayValue> list;
    factory->MakeArrayValue(list.out());
    // Two slots are made and just the second is filled, so slot 0 must show up as an empty value
    // instead of being skipped.
    list->SetSize(2);
    AutoPtr<QVPAR::IntValue> one;
    QVPAR::CreateValue(1L, one.out());
    list->SetAt(1, one.get());
    params->AddValue(L"list", list.get());
  }
  params->AddValue(L"no value", nullptr);

  EXPECT_EQ(ParamsToString(params.get()),
            L"\n+--- (Params)\n"
            L"    +---empty text = <empty string>\n"
            L"    +---flag = (bool)true\n"
            L"    +---big = (long long)-9000000000\n"
            L"    +---blob = BLOB (size = 3)\n"
            L"    +---epoch = 01-01-1970 00-00-00\n"
            L"    +---before = <null> (-1)\n"
            L"    +---nothing (Empty) <null> \n"
            L"    +---ratio = (double)0.5\n"
            L"    +---day = (date)2024-01-02\n"
            L"    +---no child (Params) <null> \n"
            L"    +---list (Array)\n"
            L"    |   +---0 (Empty) <null> \n"
            L"    |   +---1 = (long)1\n"
            L"    +---no value = <null>\n");
}

// A null pointer and an empty container stay distinguishable: the first gives "(NULL)", the second
// the header row alone.
TEST(ParamsToString, NullAndEmptyContainers) {
  EXPECT_EQ(ParamsToString(nullptr), L"(NULL)");
  EXPECT_EQ(ParamsToString(NewParams().get()), L"\n+--- (Params)\n");
}

TEST(PolicyValue, WrapsAndUnwrapsTheSameContainer) {
  auto value = NewParams();
  auto policy = MakePolicyValue(value.get());
  // Compares pointers, so unwrapping must return the very container that was wrapped and not a
  // copy with equal content.
  EXPECT_EQ(GetPolicyValue(policy.get()).get(), value.get());
  AutoPtr<QVPAR::BoolValue> mandatory;
  QVPAR::GetValue(policy.get(), kPolicyMandatoryName, mandatory.out());
  EXPECT_FALSE(mandatory->GetValue());
}

TEST(PolicyValue, MissingValueRaisesTheSdkError) {
  auto policy = NewParams();
  try {
    GetPolicyValue(policy.get());
    FAIL() << "nothing raised";
  } catch (QVERR::Error* error) {
    EXPECT_EQ(error->module(), "QVSTD");
    EXPECT_EQ(error->code(), SdkError::kNoPolicyValue);
    error->Release();
  }
}

// An absent name, a text and a stored null child all give a null pointer without raising, so a
// caller cannot tell the three apart from the result.
TEST(ChildParams, AnythingButAContainerReadsAsNone) {
  auto parent = NewParams();
  Add<QVPAR::StringValue>(*parent, L"text", L"x");
  SetChildParams(nullptr, parent.get(), L"empty");
  EXPECT_FALSE(GetChildParams(parent.get(), L"missing"));
  EXPECT_FALSE(GetChildParams(parent.get(), L"text"));
  EXPECT_FALSE(GetChildParams(parent.get(), L"empty"));
}

TEST(DisplayName, ReadsTheTextOrNothing) {
  auto params = NewParams();
  EXPECT_EQ(GetDisplayName(params.get()), L"");
  Add<QVPAR::IntValue>(*params, L"DisplayName", 3L);
  EXPECT_EQ(GetDisplayName(params.get()), L"");
  // The number is removed before the text is added, so the last check reads a name that holds the
  // text alone.
  params->DeleteValue(L"DisplayName", false);
  Add<QVPAR::StringValue>(*params, L"DisplayName", L"Scan");
  EXPECT_EQ(GetDisplayName(params.get()), L"Scan");
}

}  // namespace
}  // namespace VELTA::CVN
