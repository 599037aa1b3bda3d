#include "connector/settings_object_converter.h"

#include <gtest/gtest.h>

#include "connector/product_connection.h"
#include "cvn/source/connector/tests/connector_testing.h"
#include "cvn/source/connector/tests/settings_sync_testing.h"
#include "ipcclient/testing/scripted_control_server.h"
#include "platform/base/testing/host_root_test.h"
#include "settings/store/section_table.h"

namespace VELTA::CVN::Facade {
namespace {

namespace cr = VELTA::ControlRpc;
using namespace VELTA::CVN::testing;
using VELTA::testing::ScriptedControlServer;

using QuarantineConverter = SettingsObjectConverter<16, Settings::QuarantineSettings>;

class SettingsObjectConverterTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    server_ = std::make_unique<ScriptedControlServer>();
  }
  void TearDown() override {
    connection_.reset();
    server_.reset();
    HostRootTest::TearDown();
  }

  void AnswerSettings(std::int16_t code, const Blob& blob) {
    cr::Out<24> out;
    out.bytes = blob;
    server_->Answer<24>(code, out);
  }

  // The BLOBs handed to procedure 25, with the section each went to.
  std::vector<std::pair<std::int64_t, Blob>> Written() const {
    std::vector<std::pair<std::int64_t, Blob>> written;
    for (const auto& call : server_->calls()) {
      if (call.procedure != 25) continue;
      written.emplace_back(std::get<std::int64_t>(call.fields.at(0)),
                           std::get<std::vector<std::uint8_t>>(call.fields.at(1)));
    }
    return written;
  }

  ParamsPtr Get(QuarantineConverter& converter) {
    QVPAR::Params* out = nullptr;
    converter.GetFromProduct(0, &out);
    return ParamsPtr(out);
  }

  std::unique_ptr<ScriptedControlServer> server_;
  ScopedCapture capture_;
  std::shared_ptr<ProductConnection> connection_ =
      std::make_shared<ProductConnection>(TracerProvider());
  QuarantineConverter converter_{TracerProvider().logger(), connection_};
};

// A read that fails hands the agent nothing: defaults in its place would be
// taken for the service's values and could be written back over them.
TEST_F(SettingsObjectConverterTest, RefusedReadRaises1186WithTheCodeLoggedAndHandsNothing) {
  for (const auto& [code, logged] : {std::pair<std::int16_t, const char*>{5, "5"}, {-1, "-1"}}) {
    AnswerSettings(code, {});
    QVPAR::Params* out = nullptr;
    ExpectSdkError([&] { converter_.GetFromProduct(0, &out); }, 1186, "");
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(capture_.sink().count(
                  std::string("200 Cant get BLOB of settings from BL: Error code: ") + logged),
              1u);
  }
  EXPECT_EQ(capture_.sink().count("500 Try to get BLOB of settings: Quarantine"), 2u);
}

TEST_F(SettingsObjectConverterTest, ReadGivesLocalValuesAndRevisionZero) {
  Settings::QuarantineSettings stored;
  stored.SizeLimit.Local = 300;
  stored.SizeLimit.Enforced = 999;
  stored.SizeLimit.Locked = true;
  stored.RestorePath.Local = L"R:\\";
  stored.Base.Revision.Local = 9;
  AnswerSettings(0, FullBlob(stored));

  const auto params = Get(converter_);
  ASSERT_TRUE(params);
  EXPECT_EQ(IntOf(params.get(), L"SizeLimit"), 300);
  EXPECT_EQ(TextOf(params.get(), L"RestorePath"), L"R:\\");
  const auto base = ChildOf(params.get(), L"BaseSettings");
  ASSERT_TRUE(base);
  EXPECT_EQ(LongOf(base.get(), L"Revision"), 0);
  EXPECT_TRUE(Written().empty());
}

TEST_F(SettingsObjectConverterTest, UnreadableOrEmptyBlobRaises1186AndHandsNothing) {
  for (const Blob& blob : {Blob{9, 9, 9}, Blob{}}) {
    AnswerSettings(0, blob);
    QVPAR::Params* out = nullptr;
    ExpectSdkError([&] { converter_.GetFromProduct(0, &out); }, 1186, "");
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(capture_.sink().count("200 Cant read BLOB of settings: Quarantine"), 2u);
}

TEST_F(SettingsObjectConverterTest, WriteSendsLocalValuesWithRevisionZero) {
  Settings::QuarantineSettings sent;
  sent.SizeLimit.Local = 123;
  sent.Base.Revision.Local = 7;
  ParamsPtr params;
  ASSERT_TRUE(SerializeToParams(sent, &params));
  auto unsupported = NewSyncParams();
  SetInt(unsupported.get(), L"kept", 1);
  QVPAR::Params* unsupported_ptr = unsupported.get();

  converter_.PutToProduct(params.get(), &unsupported_ptr);

  EXPECT_EQ(unsupported_ptr, unsupported.get());
  std::size_t names = 0;
  wchar_t** list = nullptr;
  unsupported->GetNames(&names, &list);
  QVSTD_FreeArrayWSTR(list, names);
  EXPECT_EQ(names, 1u);
  const auto written = Written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].first, 16);
  const auto stored = FromFullBlob<Settings::QuarantineSettings>(written[0].second);
  EXPECT_EQ(stored.SizeLimit.Local, 123u);
  EXPECT_FALSE(stored.SizeLimit.Locked);
  EXPECT_EQ(stored.Base.Revision.Local, 0u);
  EXPECT_EQ(capture_.sink().count("500 Try to set BLOB of settings: Quarantine"), 1u);
}

// One malformed document from the server must not reset the section.
TEST_F(SettingsObjectConverterTest, UnreadableAgentContainerRaises1186AndWritesNothing) {
  Settings::QuarantineSettings sent;
  sent.SizeLimit.Local = 123;
  ParamsPtr good;
  ASSERT_TRUE(SerializeToParams(sent, &good));
  const std::vector<void (*)(QVPAR::Params*)> changes = {
      [](QVPAR::Params* p) { p->DeleteValue(L"FreeSpaceThreshold", false); },
      [](QVPAR::Params* p) { SetVersion(p, 2, 1); }};
  for (const auto change : changes) {
    ParamsPtr params;
    good->Clone(params.out());
    change(params.get());
    QVPAR::Params* unsupported = nullptr;
    ExpectSdkError([&] { converter_.PutToProduct(params.get(), &unsupported); }, 1186, "");
  }
  EXPECT_TRUE(Written().empty());
  EXPECT_EQ(capture_.sink().count("200 Cant read settings Quarantine from Params"), 2u);
}

TEST_F(SettingsObjectConverterTest, AgentContainerWithoutVersionRaisesTheSdkErrorAndWritesNothing) {
  ParamsPtr params;
  ASSERT_TRUE(SerializeToParams(Settings::QuarantineSettings(), &params));
  params->DeleteValue(L"__VersionInfo", false);
  QVPAR::Params* unsupported = nullptr;
  try {
    converter_.PutToProduct(params.get(), &unsupported);
    ADD_FAILURE() << "no SDK error";
  } catch (QVERR::Error* error) {
    error->Release();
  }
  EXPECT_TRUE(Written().empty());
}

TEST_F(SettingsObjectConverterTest, ReadAndWriteBackKeepsLocalValuesAndDropsEnforcement) {
  Settings::QuarantineSettings stored;
  stored.CheckSizeLimit.Local = true;
  stored.SizeLimit.Enforced = 50;
  stored.SizeLimit.Locked = true;
  stored.Base.Revision.Local = 3;
  AnswerSettings(0, FullBlob(stored));
  const auto params = Get(converter_);
  ASSERT_TRUE(params);
  QVPAR::Params* unsupported = nullptr;
  converter_.PutToProduct(params.get(), &unsupported);

  const auto written = Written();
  ASSERT_EQ(written.size(), 1u);
  const auto back = FromFullBlob<Settings::QuarantineSettings>(written[0].second);
  EXPECT_TRUE(back.CheckSizeLimit.Local);
  EXPECT_EQ(back.SizeLimit.Local, 200u);
  EXPECT_EQ(back.SizeLimit.Enforced, 0u);
  EXPECT_FALSE(back.SizeLimit.Locked);
  EXPECT_EQ(back.Base.Revision.Local, 0u);
}

TEST_F(SettingsObjectConverterTest, RefusedWriteIsLoggedAndRaises1186) {
  server_->Answer<25>(-1);
  ParamsPtr params;
  ASSERT_TRUE(SerializeToParams(Settings::QuarantineSettings(), &params));
  QVPAR::Params* unsupported = nullptr;
  ExpectSdkError([&] { converter_.PutToProduct(params.get(), &unsupported); }, 1186, "");
  EXPECT_EQ(capture_.sink().count("200 Cant set BLOB of settings to BL:  Error code: -1"), 1u);

  EXPECT_FALSE(converter_.SetSettingsBlob({}));
  EXPECT_EQ(capture_.sink().count("200 Trying to set empty BLOB of settings to BL. Skipped."), 1u);
  EXPECT_EQ(Written().size(), 1u);
}

TEST_F(SettingsObjectConverterTest, ServiceAbsentIsLoggedAndRaises1186) {
  server_.reset();
  QVPAR::Params* out = nullptr;
  ExpectSdkError([&] { converter_.GetFromProduct(0, &out); }, 1186, "");
  EXPECT_EQ(out, nullptr);
  ParamsPtr params;
  ASSERT_TRUE(SerializeToParams(Settings::QuarantineSettings(), &params));
  QVPAR::Params* unsupported = nullptr;
  ExpectSdkError([&] { converter_.PutToProduct(params.get(), &unsupported); }, 1186, "");
  EXPECT_EQ(capture_.sink().count("200 Unexpected error occured: "), 2u);
}

TEST_F(SettingsObjectConverterTest, ConverterWithoutLoggerConvertsSilently) {
  QuarantineConverter silent(nullptr, connection_);
  const auto before = capture_.sink().lines().size();
  AnswerSettings(0, FullBlob(Settings::QuarantineSettings()));
  const auto params = Get(silent);
  ASSERT_TRUE(params);
  QVPAR::Params* unsupported = nullptr;
  silent.PutToProduct(params.get(), &unsupported);
  EXPECT_EQ(Written().size(), 1u);
  std::size_t from_converter = 0;
  const auto lines = capture_.sink().lines();
  for (std::size_t i = before; i < lines.size(); ++i) {
    if (lines[i].find("BLOB of settings") != std::string::npos) ++from_converter;
  }
  EXPECT_EQ(from_converter, 0u);
}

}  // namespace
}  // namespace VELTA::CVN::Facade
