#include "velta/orsa/tests/producer_fixture.h"

#include <atomic>
#include <fstream>
#include <iterator>

#include "platform/base/testing/wait.h"
#include "platform/fs/file.h"
#include "platform/registry/registry.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/storage_api.h"
#include "velta/filters/filter_log.h"
#include "velta/orsa/serializer_internal.h"

namespace VELTA::BL::testing {

namespace reg = platform::registry;

namespace {

constexpr wchar_t kEnvironment[] = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment";

HKEY OpenEnvironment() {
  HKEY key = nullptr;
  EXPECT_EQ(
      reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, kEnvironment, 0, reg::KEY_ALL_ACCESS, &key, nullptr),
      ERROR_SUCCESS);
  return key;
}

std::string ReadSource(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

void WriteText(const std::wstring& path, const std::string& text) {
  const auto slash = path.rfind(L'\\');
  ASSERT_EQ(platform::fs::CreateDirectories(path.substr(0, slash)), 0u);
  ASSERT_EQ(platform::fs::WriteFileBytes(path, text.data(), text.size()), 0u);
}

void WriteRuleDocument(const std::wstring& folder, const std::wstring& name,
                       const std::string& rules) {
  WriteText(folder + name, "<?xml version='1.0'?>\n<Filters>\n" + rules + "</Filters>\n");
}

void WriteEmptyRuleDocuments(const std::wstring& folder) {
  WriteText(folder + L"filters.xsd", ReadSource(FILTERS_SCHEMA));
  for (const wchar_t* kind : {L"process", L"dll", L"registry", L"file", L"network", L"logonsession",
                              L"consoleinput", L"detects"}) {
    WriteRuleDocument(folder, std::wstring(kind) + L".include.filters.xml", "");
    WriteRuleDocument(folder, std::wstring(kind) + L".exclude.filters.xml", "");
  }
}

void SetEnvironmentNumber(const wchar_t* name, std::uint32_t value) {
  HKEY key = OpenEnvironment();
  reg::SetDwordValue(key, name, value);
  reg::RegCloseKey(key);
}

void SetEnvironmentText(const wchar_t* name, const std::wstring& value) {
  HKEY key = OpenEnvironment();
  reg::SetStringValue(key, name, value);
  reg::RegCloseKey(key);
}

void SetEnvironmentQword(const wchar_t* name, std::uint64_t value) {
  HKEY key = OpenEnvironment();
  reg::RegSetValueEx(key, name, reg::REG_QWORD, reinterpret_cast<const BYTE*>(&value),
                     sizeof value);
  reg::RegCloseKey(key);
}

void ProducerTest::SetUp() {
  HostRootTest::SetUp();
  // Each user of the channel configures it when it first takes it: let all
  // of them take it before the capture.
  detail::SettingsLogger();
  Filter::FilterLogger();
  Messages::OrsaServer::detail::Log();
  capture_ = std::make_unique<logging::testing::ScopedCapture>("bl");
  data_ = GetDataFolder();
  WriteEmptyRuleDocuments(data_);
  agent_ = std::make_unique<SystemMonitorAgent>();
  agent_->StartCriticalPart();
  DrainWorkQueue();
  cache_ = std::make_shared<system_audit::caches::image_info_cache>(L"C:\\Cache\\Orsa\\");
}

void ProducerTest::DrainWorkQueue() {
  // The first start's section announcements run on the agent's work queue;
  // the Maintenance section's sets the channels' levels from the trace
  // configuration. Capture once they have all run.
  auto done = std::make_shared<std::atomic<bool>>(false);
  agent_->GetWorkQueue().Post([done] { done->store(true); });
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return done->load(); }));
  capture_.reset();
  capture_ = std::make_unique<logging::testing::ScopedCapture>("bl");
}

void ProducerTest::TearDown() {
  producer_.reset();
  cache_.reset();
  agent_->Shutdown();
  agent_.reset();
  capture_.reset();
  platform::SetClock(nullptr);
  HostRootTest::TearDown();
}

void ProducerTest::MakeProducer(Settings::ThrottlingSettings throttling) {
  producer_.reset();
  producer_ = std::make_unique<OrsaServerMessageProducer>(
      *agent_, std::make_shared<const Settings::OrsaServerSettings>(),
      std::make_shared<const Settings::ThrottlingSettings>(throttling), cache_);
}

}  // namespace VELTA::BL::testing
