#include "connector/section_bridges.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <typeinfo>

#include "cvn/source/connector/tests/settings_sync_testing.h"
#include "settings/store/section_table.h"

namespace VELTA::CVN::Facade {
namespace {

using namespace VELTA::CVN::testing;

Settings::ApplicationSettings SampleApplication() {
  Settings::ApplicationSettings s;
  s.ImageCachePath = {L"C:\\cache\\"};
  s.ImageCachePath.Enforced = L"D:\\enforced\\";
  s.ImageCachePath.Locked = true;
  s.Mode.Local = 3;
  s.Mode.Enforced = 5;
  s.Base.Revision.Local = 42;
  s.UseTraceRotation.Local = true;
  s.MaxTraceFilesToRotate.Local = 9;
  return s;
}

TEST(SectionBridgesTest, SettingsGoToParamsAsPlainLocalValuesUnderTheirNames) {
  ParamsPtr params;
  ASSERT_TRUE(SerializeToParams(SampleApplication(), &params));
  ASSERT_TRUE(params);
  EXPECT_EQ(VersionOf(params.get()), (std::vector<long>{1, 4}));
  EXPECT_EQ(TextOf(params.get(), L"ImageCachePath"), L"C:\\cache\\");
  EXPECT_EQ(TextOf(params.get(), L"UserDescription"), L"User Descriprion");
  EXPECT_EQ(IntOf(params.get(), L"Mode"), 3);
  EXPECT_TRUE(BoolOf(params.get(), L"UseTraceRotation"));
  EXPECT_EQ(IntOf(params.get(), L"MaxTraceFilesToRotate"), 9);
  const auto base = ChildOf(params.get(), L"BaseSettings");
  ASSERT_TRUE(base);
  EXPECT_EQ(VersionOf(base.get()), (std::vector<long>{1, 0}));
  EXPECT_EQ(LongOf(base.get(), L"Revision"), 42);

  Settings::ApplicationSettings back;
  ASSERT_TRUE(DeserializeFromParams(back, params.get()));
  EXPECT_EQ(back.ImageCachePath.Local, L"C:\\cache\\");
  EXPECT_EQ(back.ImageCachePath.Enforced, L"");
  EXPECT_FALSE(back.ImageCachePath.Locked);
  EXPECT_EQ(back.Mode.Local, 3);
  EXPECT_EQ(back.Mode.Enforced, 0);
  EXPECT_EQ(back.Base.Revision.Local, 42u);
  EXPECT_EQ(back.MaxTraceFilesToRotate.Local, 9u);
}

TEST(SectionBridgesTest, SettingsKeepAllThreePartsThroughTheBlob) {
  Facade::Blob blob;
  ASSERT_TRUE(SerializeToBlob(SampleApplication(), blob));
  // The main service's own reader takes the bytes.
  const auto read = FromFullBlob<Settings::ApplicationSettings>(blob);
  EXPECT_EQ(read.ImageCachePath.Enforced, L"D:\\enforced\\");

  Settings::ApplicationSettings back;
  ASSERT_TRUE(DeserializeFromBlob(back, blob));
  EXPECT_EQ(back.ImageCachePath.Local, L"C:\\cache\\");
  EXPECT_EQ(back.ImageCachePath.Enforced, L"D:\\enforced\\");
  EXPECT_TRUE(back.ImageCachePath.Locked);
  EXPECT_EQ(back.Mode.Enforced, 5);
  EXPECT_EQ(back.Base.Revision.Local, 42u);
}

TEST(SectionBridgesTest, UnreadableBlobsReturnFalse) {
  Settings::QuarantineSettings s;
  s.SizeLimit.Local = 77;
  EXPECT_FALSE(DeserializeFromBlob(s, Facade::Blob{}));
  EXPECT_EQ(s.SizeLimit.Local, 77u);
  EXPECT_FALSE(DeserializeFromBlob(s, Facade::Blob{1, 2, 3, 4, 5}));

  for (std::uint16_t major : {0, 2}) {
    auto container = cctool::Serialization::StlDTree::CreateContainer();
    Settings::SerializeFull(Settings::QuarantineSettings(), *container);
    container->PutVersion(cctool::Serialization::VersionInfoTag, {major, 1});
    Facade::Blob blob;
    ASSERT_TRUE(cctool::Serialization::GetBinary(*container, blob, false));
    EXPECT_FALSE(DeserializeFromBlob(s, blob)) << major;
  }
}

TEST(SectionBridgesTest, UnreadableParamsReturnFalseOrLetTheSdkErrorThrough) {
  Settings::QuarantineSettings s;
  ParamsPtr good;
  ASSERT_TRUE(SerializeToParams(s, &good));

  struct Case {
    const char* name;
    void (*change)(QVPAR::Params*);
    bool sdk_error;
  };
  const Case cases[] = {
      {"major 2", [](QVPAR::Params* p) { SetVersion(p, 2, 1); }, false},
      {"major 0", [](QVPAR::Params* p) { SetVersion(p, 0, 1); }, false},
      {"number missing", [](QVPAR::Params* p) { p->DeleteValue(L"SizeLimit", false); }, false},
      {"flag missing", [](QVPAR::Params* p) { p->DeleteValue(L"CheckSizeLimit", false); }, false},
      {"number as text", [](QVPAR::Params* p) { SetText(p, L"SizeLimit", L"7"); }, false},
      {"no version", [](QVPAR::Params* p) { p->DeleteValue(L"__VersionInfo", false); }, true},
      {"no header", [](QVPAR::Params* p) { p->DeleteValue(L"BaseSettings", false); }, true},
  };
  for (const auto& c : cases) {
    ParamsPtr params;
    good->Clone(params.out());
    c.change(params.get());
    Settings::QuarantineSettings read;
    if (c.sdk_error) {
      try {
        DeserializeFromParams(read, params.get());
        ADD_FAILURE() << c.name << ": no SDK error";
      } catch (QVERR::Error* error) {
        error->Release();
      }
    } else {
      EXPECT_FALSE(DeserializeFromParams(read, params.get())) << c.name;
    }
  }
  // A missing text or byte value reads empty: only numbers and flags must be there.
  ParamsPtr without_text;
  good->Clone(without_text.out());
  without_text->DeleteValue(L"StorePath", false);
  Settings::QuarantineSettings read;
  read.StorePath = Settings::LockableValue<std::wstring>(L"before");
  EXPECT_TRUE(DeserializeFromParams(read, without_text.get()));
  EXPECT_EQ(read.StorePath.Get(), L"");
}

TEST(SectionBridgesTest, PolicyTravelsFromBlobToParamsWithItsFlags) {
  Settings::ApplicationPolicy policy;
  policy.Mode.Value = 3;
  policy.Mode.Mandatory = true;
  policy.UserDescription.Value = L"desk";
  policy.UserDescription.KeepLocal = true;
  Facade::Blob blob;
  ASSERT_TRUE(SerializeToBlob(policy, blob));
  Settings::ApplicationPolicy read;
  ASSERT_TRUE(DeserializeFromBlob(read, blob));
  ParamsPtr params;
  ASSERT_TRUE(SerializeToParams(read, &params));

  // The policy layout wraps the version like every field.
  const auto version = ChildOf(params.get(), L"__VersionInfo");
  ASSERT_TRUE(version);
  EXPECT_FALSE(BoolOf(version.get(), L"QVPRSS_Mnd"));
  auto pair_value = ValueOf(version.get(), L"QVPRSS_Val", QVPAR::ARRAY_T);
  ASSERT_TRUE(pair_value);
  EXPECT_EQ(static_cast<QVPAR::ArrayValue*>(pair_value.get())->GetSize(), 2u);
  const auto mode = ChildOf(params.get(), L"Mode");
  ASSERT_TRUE(mode);
  EXPECT_TRUE(BoolOf(mode.get(), L"QVPRSS_Mnd"));
  auto value = ValueOf(mode.get(), L"QVPRSS_Val", QVPAR::ARRAY_T);
  ASSERT_TRUE(value);
  auto* pair = static_cast<QVPAR::ArrayValue*>(value.get());
  ASSERT_EQ(pair->GetSize(), 2u);
  ValuePtr first, second;
  pair->GetAt(0, first.out());
  pair->GetAt(1, second.out());
  ASSERT_EQ(first->GetType(), QVPAR::INT_T);
  EXPECT_EQ(static_cast<QVPAR::IntValue*>(first.get())->GetValue(), 3);
  ASSERT_EQ(second->GetType(), QVPAR::BOOL_T);
  EXPECT_FALSE(static_cast<QVPAR::BoolValue*>(second.get())->GetValue());

  Settings::ApplicationPolicy back;
  ASSERT_TRUE(DeserializeFromParams(back, params.get()));
  EXPECT_EQ(back.Mode.Value, 3);
  EXPECT_TRUE(back.Mode.Mandatory);
  EXPECT_EQ(back.UserDescription.Value, L"desk");
  EXPECT_TRUE(back.UserDescription.KeepLocal);
}

TEST(SectionParamValuesTest, ReadsByTypeCode) {
  auto params = NewSyncParams();
  SetInt(params.get(), L"number", 12);
  SetText(params.get(), L"text", L"abc");
  EXPECT_EQ(GetParamValue<std::int32_t>(params, L"number"), 12);
  EXPECT_EQ(GetParamValue<std::wstring>(params, L"text"), L"abc");
  EXPECT_THROW(GetParamValue<std::int32_t>(params, L"text"), std::bad_cast);
  EXPECT_THROW(GetParamValue<std::vector<std::uint8_t>>(params, L"number"), std::bad_cast);
  try {
    GetParamValue<std::int32_t>(params, L"absent");
    ADD_FAILURE() << "no error";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "Container params does not contain requested value.");
  }
}

TEST(SectionParamValuesTest, ListsSkipEmptyElementsAndKeepOrder) {
  auto first = NewSyncParams();
  SetInt(first.get(), L"n", 1);
  auto last = NewSyncParams();
  SetInt(last.get(), L"n", 3);
  auto list = MakeParamValue(std::vector<ParamsPtr>{first, ParamsPtr(), last});
  ASSERT_EQ(list->GetType(), QVPAR::ARRAY_T);
  EXPECT_EQ(static_cast<QVPAR::ArrayValue*>(list.get())->GetSize(), 3u);
  auto params = NewSyncParams();
  params->SetValue(L"list", list.get());
  const auto read = GetParamValue<std::vector<ParamsPtr>>(params, L"list");
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].get(), first.get());
  EXPECT_EQ(read[1].get(), last.get());

  auto empty = MakeParamValue(std::vector<ParamsPtr>{});
  EXPECT_EQ(static_cast<QVPAR::ArrayValue*>(empty.get())->GetSize(), 0u);
  auto number = MakeParamValue(std::int32_t{-4});
  EXPECT_EQ(number->GetType(), QVPAR::INT_T);
  auto text = MakeParamValue(std::wstring(L"x"));
  EXPECT_EQ(text->GetType(), QVPAR::STRING_T);
}

}  // namespace
}  // namespace VELTA::CVN::Facade
