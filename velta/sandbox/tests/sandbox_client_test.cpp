#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "platform/base/os_identity.h"
#include "tool/system/velta_error.h"
#include "velta/sandbox/tests/service_fixture.h"

namespace sandbox_testing {
namespace {

TEST_F(SandboxServiceTest, ConfigurationIsAskedOnceWithTheSandboxHeaders) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Configure();
  StartService();
  Control("set", R"({"config": {"vms": [{"vm_id": "Win11x64"}], "n": 1}})");
  const std::string first = service_->GetSandboxConfig();
  EXPECT_EQ(web::json::value::parse(first).at("vms").at(0).at("vm_id").as_string(), "Win11x64");
  Control("set", R"({"config": {"changed": true}})");
  EXPECT_EQ(service_->GetSandboxConfig(), first);  // served from the cache
  const auto requests = RequestsTo("GET", "/ssb/v1/config");
  ASSERT_EQ(requests.size(), 1u);
  const auto& headers = requests[0].at("headers");
  EXPECT_EQ(headers.at("Accept").as_string(), "application/json");
  // Connection tokens are case-insensitive; the HTTP library spells its own.
  std::string connection = headers.at("Connection").as_string();
  for (auto& c : connection) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(connection, "keep-alive");
  EXPECT_EQ(headers.at("X-Vex-Hostname").as_string(),
            platform::WideToUtf8(platform::GetComputerDnsName()));
  EXPECT_EQ(headers.at("User-Agent").as_string(),
            "EDR/4.0 (10.0.19041 N/A Build 19041; Win32; x64) VELTA/3.12.1.399");
  EXPECT_TRUE(service_->status().connected.load());
  // A new base version empties the cached configuration.
  service_->SetCachedBaseVersion(L"2025-01-01T00:00:00Z");
  EXPECT_NE(service_->GetSandboxConfig(), first);
}

TEST_F(SandboxServiceTest, ConfigurationErrorsAreProductErrors) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Configure(false);
  StartService();
  EXPECT_FALSE(service_->GetHttpClient());
  EXPECT_EQ(CodeOf([&] { service_->GetSandboxConfig(); }), 1400u);
  EXPECT_FALSE(service_->GetStatus().enabled);
  EXPECT_TRUE(service_->GetStatus().serverUri.empty());

  Configure(true);
  agent_.commutator.Fire(VELTA::BL::ApplicationSettingsChangedSignal{13, 0, 0});
  ASSERT_TRUE(service_->GetHttpClient());
  EXPECT_EQ(service_->GetStatus().serverUri, L"http://127.0.0.1:" + std::to_wstring(port_) + L"/");
  Control("force", R"({"route": "config", "status": 500, "body": "oops"})");
  EXPECT_EQ(CodeOf([&] { service_->GetSandboxConfig(); }), 1415u);
  EXPECT_TRUE(service_->status().lastRequestFailed.load());
  ASSERT_EQ(agent_.events.Of("21").size(), 1u);
  EXPECT_EQ(agent_.events.Of("21")[0].rfind("21|1415|", 0), 0u);
  EXPECT_GE(agent_.proxy_clears.load(), 1);

  Configure(true, {});
  agent_.settings.Servers.Local.clear();
  agent_.commutator.Fire(VELTA::BL::ApplicationSettingsChangedSignal{14, 0, 0});
  EXPECT_FALSE(service_->GetHttpClient());
  EXPECT_EQ(CodeOf([&] { service_->GetSandboxConfig(); }), 1401u);
}

// The configuration, status and cache answers are small: one above 1 MiB is
// not read.
TEST_F(SandboxServiceTest, AConfigurationAboveOneMebibyteIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Configure(true);
  StartService();
  const auto answer = [](std::size_t size) {
    const std::string head = "{\\\"a\\\": \\\"";
    const std::string tail = "\\\"}";
    return std::string(R"({"route": "config", "status": 200, "body": ")") + head +
           std::string(size - 9, 'x') + tail + "\"}";
  };
  Control("force", answer(VELTA::BL::SandboxHttpClient::kMaxSmallReply + 1));
  EXPECT_EQ(CodeOf([&] { service_->GetSandboxConfig(); }), 1415u);
  Control("force", answer(VELTA::BL::SandboxHttpClient::kMaxSmallReply));
  EXPECT_FALSE(service_->GetSandboxConfig().empty());
}

TEST_F(SandboxServiceTest, OtherSectionsAreIgnoredAndUnreadableSettingsDisable) {
  Configure(true, {1});
  StartService();
  ASSERT_TRUE(service_->GetHttpClient());
  Configure(false, {1});
  agent_.commutator.Fire(VELTA::BL::ApplicationSettingsChangedSignal{12, 0, 0});
  EXPECT_TRUE(service_->IsEnabled());
  agent_.readable = false;
  agent_.commutator.Fire(VELTA::BL::ApplicationSettingsChangedSignal{13, 0, 0});
  EXPECT_FALSE(service_->IsEnabled());
  EXPECT_TRUE(service_->GetHttpClient());  // the client stays until the next good change
}

TEST_F(SandboxServiceTest, ClusterStatusRunsEveryThirdTimeAndRotatesOnFailure) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Configure(true, {static_cast<std::uint32_t>(port_), static_cast<std::uint32_t>(port_)});
  StartService();
  for (int i = 0; i < 4; ++i) service_->QueryClusterState();
  EXPECT_EQ(RequestsTo("GET", "/ssb/v1/status").size(), 2u);  // runs 1 and 4
  EXPECT_EQ(service_->GetCachedBaseVersion(), L"2024-03-05T07:08:09Z");
  const auto before = service_->server_index();
  service_->QueryClusterState();
  service_->QueryClusterState();
  Control("force", R"({"route": "status", "status": 503, "body": "down"})");
  service_->QueryClusterState();
  EXPECT_EQ(service_->server_index(), (before + 1) % 2);
  EXPECT_FALSE(service_->status().connected.load());
  ASSERT_EQ(agent_.events.Of("22").size(), 1u);
}

TEST_F(SandboxServiceTest, ServersAreChosenByTheInstallationAndRotated) {
  Configure(true, {1, 2, 3});
  StartService();
  std::mt19937 expected(0);
  {
    // The standard CRC-32 of the identifier's text seeds the generator.
    const std::string id = "00112233-4455-6677-8899-aabbccddeeff";
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : id) {
      crc ^= c;
      for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    expected.seed(crc ^ 0xFFFFFFFFu);
  }
  std::uniform_int_distribution<std::uint32_t> draw(0, 65535);
  EXPECT_EQ(service_->server_index(), draw(expected) % 3);
  const auto index = service_->server_index();
  service_->ReconnectServer();
  EXPECT_EQ(service_->server_index(), (index + 1) % 3);
  EXPECT_EQ(service_->GetStatus().serverUri,
            L"http://127.0.0.1:" + std::to_wstring((index + 1) % 3 + 1) + L"/");
  agent_.commutator.Fire(VELTA::BL::ApplicationSettingsChangedSignal{13, 0, 0});
  EXPECT_EQ(service_->server_index(), draw(expected) % 3);
  auto settings = service_->GetSettings();
  EXPECT_TRUE(service_->CreateHttpClient(5, settings));  // 5 mod 3
}

TEST_F(SandboxServiceTest, QueuePathGetsASeparatorOrFallsBack) {
  Configure(true, {1});
  agent_.settings.RequestQueuePath.Local = L"C:\\queue";
  StartService();
  EXPECT_EQ(service_->GetSettings()->RequestQueuePath.Get(), L"C:\\queue\\");
  EXPECT_TRUE(std::filesystem::is_directory(drive_c() / "queue"));
  // A file where a folder of the path should be.
  std::ofstream(drive_c() / "blocked").put('x');
  agent_.settings.RequestQueuePath.Local = L"C:\\blocked\\queue\\";
  agent_.commutator.Fire(VELTA::BL::ApplicationSettingsChangedSignal{13, 0, 0});
  EXPECT_EQ(service_->GetSettings()->RequestQueuePath.Get(), L"C:\\data\\Sandbox\\Queue\\");
}

TEST(SandboxErrorInfo, BodiesGiveTypeAndMessage) {
  struct Case {
    const char* body;
    const wchar_t* type;
    const wchar_t* message;
  } cases[] = {
      {R"({"type": "SaturationError", "message": "busy"})", L"SaturationError", L"busy"},
      {"not json", L"Unexpected", L"Unexpected Error"},
      {R"({"type": "X"})", L"Unexpected", L"Unexpected Error"},
      {R"({"type": 1, "message": "m"})", L"Unexpected", L"Unexpected Error"},
  };
  for (const auto& c : cases) {
    const auto [type, message] = SandboxService::ParseErrorInfo(c.body);
    EXPECT_EQ(type, c.type) << c.body;
    EXPECT_EQ(message, c.message) << c.body;
  }
}

TEST(SandboxDrops, SaturationIsReportedOncePerPeriodPastTheLimit) {
  SandboxService::SandboxStatus status;
  const auto start = std::chrono::steady_clock::now();
  status.periodStart = start;
  int reported = 0;
  for (int i = 1; i <= 26; ++i) {
    const bool report = status.RegisterDroppedMultitask(start + std::chrono::minutes(i));
    if (report) {
      ++reported;
      EXPECT_EQ(i, 25);
    }
  }
  EXPECT_EQ(reported, 1);
  // Exactly 1440 minutes: neither in the period nor a new one.
  EXPECT_FALSE(status.RegisterDroppedMultitask(start + std::chrono::minutes(1440)));
  EXPECT_EQ(status.dropCount.load(), 27u);
  EXPECT_FALSE(status.RegisterDroppedMultitask(start + std::chrono::minutes(1441)));
  EXPECT_EQ(status.dropCount.load(), 1u);
  EXPECT_FALSE(status.dropReported.load());
}

}  // namespace
}  // namespace sandbox_testing
