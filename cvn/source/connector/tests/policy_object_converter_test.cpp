/*
 * Checks the converter that carries one policy section between the product's stored blob and the
 * agent's parameter container, with the quarantine section as the example. A read goes from the
 * store through the settings type into a container with a value and a mandatory flag; a write
 * takes the same way back and removes what it has taken from a second container, the unsupported
 * one. StoredPolicies stands in for the product: it holds blobs by section id, counts writes and
 * can refuse either direction with a code. Failures are checked by SDK error code, log text and
 * unchanged store.
 */
#include "connector/policy_object_converter.h"

#include <gtest/gtest.h>

#include <map>

#include "cvn/source/connector/tests/connector_testing.h"
#include "cvn/source/connector/tests/settings_sync_testing.h"
#include "platform/base/testing/host_root_test.h"
#include "settings/settings_ser/quarantine_settings.h"

namespace VELTA::CVN::Facade {
namespace {

namespace S = Settings;
using namespace VELTA::CVN::testing;

using QuarantinePolicyConverter = PolicyObjectConverter<16, S::QuarantinePolicy>;

// Gives each test an empty policy store of its own and captures the log, since several outcomes
// show up just as a log line.
class PolicyObjectConverterTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    store_ = std::make_shared<StoredPolicies>();
  }

  // The agent's container for the section and the policy inside it.
  template <class T>
  ParamsPtr Read(DataObjectConverter& converter, T* t) {
    // The converter hands the container back through a raw pointer, and ParamsPtr takes it over at
    // once so that the early returns below release it.
    QVPAR::Params* out = nullptr;
    converter.GetFromProduct(0, &out);
    ParamsPtr params(out);
    EXPECT_TRUE(params);
    // ASSERT macros cannot be used in a function that returns a value, so each failed expectation
    // needs its own check before the pointer is used.
    if (!params) return params;
    // This flag belongs to the section as a whole. It stays false even when a single setting
    // inside is mandatory, as SizeLimit is in the write-back test.
    EXPECT_FALSE(BoolOf(params.get(), L"QVPRSS_Mnd"));
    ParamsPtr value = ChildOf(params.get(), L"QVPRSS_Val");
    EXPECT_TRUE(value);
    if (value) {
      std::size_t count = 0;
      wchar_t** names = nullptr;
      value->GetNames(&count, &names);
      EXPECT_GT(count, 0u);
      if (count == 0) return params;
      // The version entry has to be the first name in the container, not merely present.
      EXPECT_EQ(std::wstring(names[0]), L"__VersionInfo");
      QVSTD_FreeArrayWSTR(names, count);
      EXPECT_TRUE(DeserializeFromParams(*t, value.get()));
    }
    return params;
  }

  ScopedCapture capture_;
  std::shared_ptr<StoredPolicies> store_;
};

TEST_F(PolicyObjectConverterTest, MissingPolicyReadsAsTheDefaultsWithoutAWrite) {
  QuarantinePolicyConverter converter(ConnectorLogger(), store_);
  S::QuarantinePolicy seen;
  // Starts from a value other than the default, so the 200 expected below can only come from the
  // read.
  seen.SizeLimit.Value = 1;
  ASSERT_TRUE(Read(converter, &seen));
  EXPECT_EQ(seen.SizeLimit.Value, 200u);
  EXPECT_EQ(seen.StorePath.Value, L"%VELTAAPPDATA%\\Quarantine\\");
  EXPECT_EQ(
      capture_.sink().count("400 Policy dosent exist. Make default policy for section: Quarantine"),
      1u);
  // Defaults are made up for the answer alone; reading must not store them.
  EXPECT_EQ(store_->writes, 0);
}

TEST_F(PolicyObjectConverterTest, RefusedOrUnreadableReadRaises1186AndHandsNothing) {
  QuarantinePolicyConverter converter(ConnectorLogger(), store_);
  QVPAR::Params* out = nullptr;
  // Two different failures end in the same code 1186, and just the log tells them apart: first the
  // store refuses with code 5, then it returns three bytes that are no policy.
  store_->refuse = 5;
  ExpectSdkError([&] { converter.GetFromProduct(0, &out); }, 1186, "");
  EXPECT_EQ(capture_.sink().count("200 Cant get BLOB of policy from BL: Error code: 5"), 1u);
  store_->refuse = 0;
  store_->sections[16] = {9, 9, 9};
  ExpectSdkError([&] { converter.GetFromProduct(0, &out); }, 1186, "");
  EXPECT_EQ(capture_.sink().count("200 Cant read BLOB of policy: Quarantine"), 1u);
  // The caller's pointer stays null after both failures, so there is nothing to release.
  EXPECT_EQ(out, nullptr);
}

// A malformed or refused policy from the server leaves the stored policy as
// it was, and the agent hears of it; the policy stays among what the product
// did not take.
TEST_F(PolicyObjectConverterTest, UnreadableOrRefusedWriteRaises1186AndKeepsTheStoredPolicy) {
  S::QuarantinePolicy stored;
  stored.SizeLimit.Value = 700;
  store_->sections[16] = PolicyToBlob(stored);
  QuarantinePolicyConverter converter(ConnectorLogger(), store_);
  S::QuarantinePolicy seen;
  const ParamsPtr good = Read(converter, &seen);
  ASSERT_TRUE(good);

  ParamsPtr broken;
  // The damage is done to a clone, because the intact container is needed again for the refused
  // write below.
  good->Clone(broken.out());
  // A "__VersionInfo" of major version 2.
  auto holder = NewSyncParams();
  SetVersion(holder.get(), 2, 0);
  // The version entry is itself a container with its own QVPRSS_Val, so the array with major
  // version 2 has to be placed one level further down.
  const auto version = GetChildParams(GetChildParams(broken.get(), L"QVPRSS_Val").get(),
                                      L"__VersionInfo");
  ASSERT_TRUE(version);
  version->ReplaceValue(L"QVPRSS_Val",
                        ValueOf(holder.get(), L"__VersionInfo", QVPAR::ARRAY_T).get());
  QVPAR::Params* unsupported = nullptr;
  // The unsupported container starts as a full copy of the input. A value still in it after the
  // call counts as not taken, which is why QVPRSS_Val must remain after a failure.
  broken->Clone(&unsupported);
  ExpectSdkError([&] { converter.PutToProduct(broken.get(), &unsupported); }, 1186, "");
  ParamsPtr left(unsupported);
  EXPECT_TRUE(left->HasValue(L"QVPRSS_Val"));

  // Here the policy itself is readable and the store refuses it with code 7. The stored limit of
  // 700 and the write count of 0 show that neither attempt changed anything.
  store_->refuse_write = 7;
  ExpectSdkError([&] { converter.PutToProduct(good.get(), &unsupported); }, 1186, "");
  EXPECT_TRUE(left->HasValue(L"QVPRSS_Val"));
  EXPECT_EQ(store_->writes, 0);
  EXPECT_EQ(PolicyFromBlob<S::QuarantinePolicy>(store_->sections.at(16)).value().SizeLimit.Value,
            700u);
  EXPECT_EQ(capture_.sink().count("200 Cant set BLOB of policy to BL:  Error code: 7"), 1u);
}

TEST_F(PolicyObjectConverterTest, ReadAndWriteBackKeepsValuesAndFlagsAndReportsTheRest) {
  S::QuarantinePolicy stored;
  stored.SizeLimit.Value = 700;
  stored.SizeLimit.Mandatory = true;
  stored.RestorePath.Value = L"D:\\restored\\";
  stored.RestorePath.KeepLocal = true;
  store_->sections[16] = PolicyToBlob(stored);
  QuarantinePolicyConverter converter(ConnectorLogger(), store_);
  S::QuarantinePolicy seen;
  ParamsPtr params = Read(converter, &seen);
  ASSERT_TRUE(params);
  // Adds an entry that the converter does not know, to see it reported back.
  SetInt(params.get(), L"Extra", 3);

  QVPAR::Params* unsupported = nullptr;
  params->Clone(&unsupported);
  // Emptying the store makes sure that the policy read back below was put there by PutToProduct
  // and is not the one stored at the start.
  store_->sections.clear();
  converter.PutToProduct(params.get(), &unsupported);
  ParamsPtr left(unsupported);
  // Only the policy value is removed as taken. The section's mandatory flag and the unknown entry
  // both stay behind as unsupported.
  EXPECT_FALSE(left->HasValue(L"QVPRSS_Val"));
  EXPECT_TRUE(left->HasValue(L"QVPRSS_Mnd"));
  EXPECT_TRUE(left->HasValue(L"Extra"));
  ASSERT_EQ(store_->writes, 1);
  const auto written = PolicyFromBlob<S::QuarantinePolicy>(store_->sections.at(16)).value();
  // The flags of the single settings have to survive both conversions along with their values.
  EXPECT_EQ(written.SizeLimit.Value, 700u);
  EXPECT_TRUE(written.SizeLimit.Mandatory);
  EXPECT_EQ(written.RestorePath.Value, L"D:\\restored\\");
  EXPECT_TRUE(written.RestorePath.KeepLocal);
  EXPECT_EQ(capture_.sink().count("500 Processing unsuported fields."), 1u);
}

// An input with no QVPRSS_Val at all raises code 1192, unlike the 1186 for a value that is present
// but cannot be read or stored.
TEST_F(PolicyObjectConverterTest, InputWithoutPolicyValueRaisesTheSdkErrorAndWritesNothing) {
  QuarantinePolicyConverter converter(ConnectorLogger(), store_);
  auto params = NewSyncParams();
  QVPAR::Params* unsupported = nullptr;
  try {
    converter.PutToProduct(params.get(), &unsupported);
    ADD_FAILURE() << "no SDK error";
  } catch (QVERR::Error* error) {
    EXPECT_EQ(error->code(), 1192);
    error->Release();
  }
  EXPECT_EQ(store_->writes, 0);
}

// The ids 9, 21 and 25 lie between named sections, and -1, 0 and 29 to 32 lie outside them. Each
// must give the fixed invalid text, so a log line can be written for any number.
TEST(PolicySectionNameTest, NamesKnownSectionsOnly) {
  EXPECT_STREQ(PolicySectionName(24), "CodeInjection");
  EXPECT_STREQ(PolicySectionName(15), "QelProxy");
  EXPECT_STREQ(PolicySectionName(1), "Application");
  EXPECT_STREQ(PolicySectionName(28), "MdrService");
  for (std::int32_t id : {-1, 0, 9, 21, 25, 29, 30, 31, 32})
    EXPECT_STREQ(PolicySectionName(id), "Invalid Policy Section") << id;
}

}  // namespace
}  // namespace VELTA::CVN::Facade
