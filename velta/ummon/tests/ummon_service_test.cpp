#include "velta/ummon/ummon_service.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "platform/base/testing/host_root_test.h"
#include "velta/messages/recording_event_processor.h"

namespace VELTA::BL {
namespace {

class ServiceHost : public UserModeApiMonitorServiceHost {
 public:
  telemetry::broker::EventProcessor& MessageBrokerProxy() override { return broker; }
  bool ServerProfile() override { return environment.count(L"ServerProfile") != 0; }
  unsigned ResolveTimerMs() override { return 0; }
  Settings::UserModeApiMonitorServiceSettings CodeInjectionSettings() override {
    if (settings_fail) throw std::runtime_error("section 24 unreadable");
    return settings;
  }
  std::optional<std::uint32_t> EnvironmentValue(const wchar_t* name) override {
    auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    return it->second;
  }
  std::wstring ServiceImagePath(const std::wstring& name) override {
    return name == L"Spooler" ? L"C:\\Windows\\System32\\spoolsv.exe" : L"";
  }

  telemetry::broker::RecordingEventProcessor broker;
  Settings::UserModeApiMonitorServiceSettings settings;
  bool settings_fail = false;
  std::map<std::wstring, std::uint32_t> environment;
};

class UmmonServiceTest : public platform::testing::HostRootTest {
 protected:
  ServiceHost host_;
};

TEST_F(UmmonServiceTest, SectionAndEnableUMStartAndStopTheChannel) {
  UserModeApiMonitorService service(host_);
  service.Initialize();
  service.CompleteInitialization();
  EXPECT_TRUE(service.IsRunning());
  EXPECT_TRUE(service.ChannelRunning());
  // Defaults: only the built-in rules, with the Spooler service's image.
  EXPECT_TRUE(service.IsFilterActive());
  const auto rules = service.GetExclusionRules();
  ASSERT_FALSE(rules->empty());
  EXPECT_EQ(rules->front().Process.Path, L"C:\\Windows\\System32\\spoolsv.exe");

  // Another section changes nothing; section 24 turned off stops monitoring.
  host_.settings.Enable.Local = false;
  service.OnSectionChanged(23);
  EXPECT_TRUE(service.ChannelRunning());
  service.OnSectionChanged(kCodeInjectionSectionId);
  EXPECT_FALSE(service.IsRunning());
  EXPECT_FALSE(service.ChannelRunning());

  // Enable on, EnableUM 0: the rules are built, monitoring stays off.
  host_.settings.Enable.Local = true;
  host_.environment[L"EnableUM"] = 0;
  service.OnSectionChanged(kCodeInjectionSectionId);
  EXPECT_FALSE(service.IsRunning());
  EXPECT_FALSE(service.ChannelRunning());
  EXPECT_TRUE(service.IsFilterActive());

  host_.environment[L"EnableUM"] = 1;
  service.OnSectionChanged(kCodeInjectionSectionId);
  EXPECT_TRUE(service.ChannelRunning());

  // An unreadable section leaves everything as it was.
  host_.settings_fail = true;
  service.OnSectionChanged(kCodeInjectionSectionId);
  EXPECT_TRUE(service.ChannelRunning());

  service.Shutdown();
  EXPECT_FALSE(service.IsRunning());
  EXPECT_FALSE(service.ChannelRunning());
  service.OnSectionChanged(kCodeInjectionSectionId);  // no longer subscribed
  EXPECT_FALSE(service.ChannelRunning());
}

TEST_F(UmmonServiceTest, ServerProfileIsTheActivityLimitAndTurnsResolutionOff) {
  host_.environment[L"ServerProfile"] = 0;
  UserModeApiMonitorService service(host_);
  EXPECT_EQ(service.ActivityLimit(), 0u);
  host_.environment[L"ServerProfile"] = 40;
  EXPECT_EQ(UserModeApiMonitorService(host_).ActivityLimit(), 40u);
}

TEST_F(UmmonServiceTest, UserRulesComeBeforeTheBuiltInOnes) {
  host_.settings.UseExcludeFilter.Local = true;
  auto rule = std::make_shared<Settings::ExecImageInfo>(L"C:\\tools\\mine.exe", 0x10);
  host_.settings.ExcludeFilterRules.Local.push_back(rule);
  UserModeApiMonitorService service(host_);
  service.CompleteInitialization();
  const auto rules = service.GetExclusionRules();
  ASSERT_GE(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].Process.Path, L"C:\\tools\\mine.exe");
  EXPECT_EQ((*rules)[1].Process.Path, L"C:\\Windows\\System32\\spoolsv.exe");
  service.Shutdown();
}

}  // namespace
}  // namespace VELTA::BL
