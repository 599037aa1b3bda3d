#include "platform/mgmtsdk/qvpar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using QVSTD::AutoPtr;

AutoPtr<QVPAR::Params> NewParams() {
  AutoPtr<QVPAR::Params> params;
  QVPAR_CreateParams(params.out());
  return params;
}

AutoPtr<QVPAR::Value> Text(const wchar_t* text) {
  QVPAR::StringValue* value = nullptr;
  QVPAR::CreateValue(text, &value);
  return AutoPtr<QVPAR::Value>(value);
}

long RaisedCode(const std::function<void()>& call) {
  try {
    call();
  } catch (QVERR::Error* error) {
    const long code = error->code();
    error->Release();
    return code;
  }
  return 0;
}

std::vector<std::wstring> Names(const QVPAR::Params& params) {
  std::size_t count = 0;
  wchar_t** names = nullptr;
  params.GetNames(&count, &names);
  std::vector<std::wstring> result(names, names + count);
  QVSTD_FreeArrayWSTR(names, count);
  return result;
}

TEST(Params, KeepsNamesInTheOrderTheyWereAddedAndReplacesOnStore) {
  auto params = NewParams();
  params->AddValue(L"b", Text(L"1").get());
  params->AddValue(L"a", Text(L"2").get());
  params->SetValue(L"b", Text(L"3").get());
  params->SetValue(L"c", Text(L"4").get());
  EXPECT_EQ(Names(*params), (std::vector<std::wstring>{L"b", L"a", L"c"}));

  AutoPtr<QVPAR::StringValue> b;
  QVPAR::GetValue(params.get(), L"b", b.out());
  EXPECT_STREQ(b->GetValue(), L"3");
  EXPECT_TRUE(params->DeleteValue(L"a", false));
  EXPECT_FALSE(params->DeleteValue(L"a", false));
  EXPECT_EQ(Names(*params), (std::vector<std::wstring>{L"b", L"c"}));
}

TEST(Params, MissingNamesRaiseOnGetButNotOnFind) {
  auto params = NewParams();
  params->AddValue(L"n", Text(L"x").get());
  AutoPtr<QVPAR::Value> value;
  EXPECT_FALSE(params->FindValue(L"missing", value.out()));
  EXPECT_FALSE(value);
  EXPECT_FALSE(params->HasValue(L"missing"));
  EXPECT_EQ(RaisedCode([&] { params->GetValue(L"missing", value.out()); }), QVPAR::kErrorNotFound);
  EXPECT_EQ(RaisedCode([&] { params->AddValue(L"n", Text(L"y").get()); }),
            QVPAR::kErrorAlreadyExists);
  EXPECT_EQ(RaisedCode([&] {
              AutoPtr<QVPAR::IntValue> number;
              QVPAR::GetValue(params.get(), L"n", number.out());
            }),
            QVPAR::kErrorWrongType);
  EXPECT_EQ(RaisedCode([&] { params->ReplaceValue(L"missing", Text(L"z").get()); }),
            QVPAR::kErrorNotFound);
}

TEST(Params, CloneIsDeep) {
  auto child = NewParams();
  child->AddValue(L"c", Text(L"x").get());
  QVPAR::ParamsValue* child_value = nullptr;
  QVPAR::CreateValue(child.get(), &child_value);
  auto parent = NewParams();
  parent->AddValue(L"child", child_value);
  child_value->Release();

  AutoPtr<QVPAR::Params> copy;
  parent->Clone(copy.out());
  child->SetValue(L"c", Text(L"changed").get());

  AutoPtr<QVPAR::ParamsValue> copied_child;
  QVPAR::GetValue(copy.get(), L"child", copied_child.out());
  AutoPtr<QVPAR::Params> inner(copied_child->GetValue());
  AutoPtr<QVPAR::StringValue> text;
  QVPAR::GetValue(inner.get(), L"c", text.out());
  EXPECT_STREQ(text->GetValue(), L"x");
}

TEST(Params, ArraysGrowWithEmptyValuesAndRefuseIndexesOutside) {
  AutoPtr<QVPAR::ValuesFactory> factory;
  QVPAR_CreateValuesFactory(factory.out());
  AutoPtr<QVPAR::ArrayValue> array;
  factory->MakeArrayValue(array.out());
  array->SetSize(2);
  array->SetAt(1, Text(L"second").get());
  AutoPtr<QVPAR::Value> first;
  array->GetAt(0, first.out());
  EXPECT_EQ(first->GetType(), QVPAR::EMPTY_T);
  AutoPtr<QVPAR::Value> second;
  array->GetAt(1, second.out());
  EXPECT_EQ(second->GetType(), QVPAR::STRING_T);
  EXPECT_EQ(RaisedCode([&] { array->GetAt(2, first.out()); }), QVPAR::kErrorBadIndex);
}

TEST(Params, CreateParamsBodyHoldsTheEntriesInOrder) {
  const QVPAR::param_entry_t entries[] = {
      {L"DisplayName", QVPAR::STRING_T, L"task", 0},
      {L"GroupId", QVPAR::INT_T, nullptr, 7},
      {L"Created", QVPAR::DATE_TIME_T, nullptr, 1700000000},
      {L"Size", QVPAR::LONG_T, nullptr, 0, 0x123456789LL},
  };
  AutoPtr<QVPAR::Params> body;
  QVPAR::CreateParamsBody(entries, 4, body.out());
  EXPECT_EQ(Names(*body),
            (std::vector<std::wstring>{L"DisplayName", L"GroupId", L"Created", L"Size"}));
  AutoPtr<QVPAR::LongValue> size;
  QVPAR::GetValue(body.get(), L"Size", size.out());
  EXPECT_EQ(size->GetValue(), 0x123456789LL);
  AutoPtr<QVPAR::IntValue> group;
  QVPAR::GetValue(body.get(), L"GroupId", group.out());
  EXPECT_EQ(group->GetValue(), 7);
  AutoPtr<QVPAR::Value> created;
  body->GetValue(L"Created", created.out());
  ASSERT_EQ(created->GetType(), QVPAR::DATE_TIME_T);
  EXPECT_EQ(static_cast<QVPAR::DateTimeValue*>(created.get())->GetValue(), 1700000000);
}

TEST(Params, StringValuesNeverGiveANullText) {
  AutoPtr<QVPAR::ValuesFactory> factory;
  QVPAR_CreateValuesFactory(factory.out());
  AutoPtr<QVPAR::StringValue> fresh;
  factory->MakeStringValue(fresh.out());
  ASSERT_NE(fresh->GetValue(), nullptr);
  EXPECT_STREQ(fresh->GetValue(), L"");
  fresh->SetValue(L"text");
  fresh->SetValue(nullptr);
  ASSERT_NE(fresh->GetValue(), nullptr);
  EXPECT_STREQ(fresh->GetValue(), L"");
}

TEST(Params, IntValuesAre32BitsWide) {
  struct Case {
    long set;
    long reads;
  } const cases[] = {
      {-1, -1},
      {2147483647, 2147483647},
      {static_cast<long>(4294967295u), -1},   // an unsigned 32-bit value with all bits set
      {static_cast<long>(0x100000005LL), 5},  // bits above 32 do not exist
  };
  for (const auto& c : cases) {
    AutoPtr<QVPAR::IntValue> value;
    QVPAR::CreateValue(c.set, value.out());
    EXPECT_EQ(value->GetValue(), c.reads) << c.set;
    AutoPtr<QVPAR::Value> copy;
    value->Clone(copy.out());
    EXPECT_EQ(static_cast<QVPAR::IntValue*>(copy.get())->GetValue(), c.reads) << c.set;
  }
}

}  // namespace
