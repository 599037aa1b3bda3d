// The HX and MDR message filters over one message of every class.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velta/filters/message_filters.h"
#include "velta/messages/file_messages.h"
#include "velta/messages/hx_messages.h"
#include "velta/messages/network_messages.h"
#include "velta/messages/process_messages.h"
#include "velta/messages/registry_messages.h"
#include "velta/messages/threat_messages.h"
#include "velta/messages/ummon_messages.h"
#include "velta/messages/wmi_activity_messages.h"

namespace VELTA::BL {
namespace {

namespace msg = VELTA::Messages;

// Builds a new process object on each call with fixed values, so two calls give equal but separate
// processes. Tests that need the same process twice must keep the pointer, as EveryClass does.
std::shared_ptr<system_audit::runtime_process_info> FilterProcess() {
  return std::make_shared<system_audit::runtime_process_info>(
      7, 0x70, L"C:\\app.exe", L"S-1-5-18", std::vector<std::uint8_t>(16, 1),
      std::vector<std::uint8_t>(32, 2), L"app", 0, 0, std::vector<std::uint8_t>{}, 0, 1, 0, 2, 0, 4,
      64, L"C:\\parent.exe", L"parent", std::vector<std::uint8_t>{}, 0, 0, L"", L"",
      std::vector<std::uint8_t>{}, L"");
}

// Varies only the action and leaves the rest of the data at its defaults, so two of these messages
// that get different verdicts differ because of the action alone.
std::shared_ptr<msg::NetworkConnection> Connection(msg::NetworkConnectionAction action) {
  msg::NetworkConnectionData data;
  data.action = action;
  return std::make_shared<msg::NetworkConnection>(FilterProcess(), data);
}

// One row holds a message and the verdicts expected for it. The event is held through the base
// class, so a filter has to find out the concrete class by itself. The name only labels a failed
// check.
struct MessageCase {
  const char* name;
  std::shared_ptr<telemetry::events::BaseEvent> event;
  bool hx;               // IsHxMessage
  bool agent_telemetry;  // MDR filter drops it when the companion's data are present
};

// Builds fresh messages on each call. The tests loop over whatever is returned here, so a new
// message class is covered only once it has a row with both flags set.
std::vector<MessageCase> EveryClass() {
  // One process serves all the rows that take one. CodeInjection gets it on both sides, while
  // AmsiScan is built with a null pointer in its place.
  const auto p = FilterProcess();
  return {
      {"HXCodeInject", std::make_shared<msg::HXCodeInject>(msg::HXCodeInjectRecord{}), true, false},
      {"HXConnectionOperation",
       std::make_shared<msg::HXConnectionOperation>(msg::HXConnectionOperationRecord{}), true,
       false},
      {"HXFileOperation", std::make_shared<msg::HXFileOperation>(msg::HXFileOperationRecord{}),
       true, false},
      {"HXProcessCreate", std::make_shared<msg::HXProcessCreate>(msg::HXProcessCreateRecord{}),
       true, false},
      {"HXRegistryOperation",
       std::make_shared<msg::HXRegistryOperation>(msg::HXRegistryOperationRecord{}), true, false},
      {"HXURLRequest", std::make_shared<msg::HXURLRequest>(msg::HXURLRequestRecord{}), true, false},
      {"ThreatDetect", std::make_shared<msg::ThreatDetect>(msg::ThreatDetectRecord{}), false,
       false},
      {"SilentDetect", std::make_shared<msg::SilentDetect>(msg::ThreatDetectRecord{}), false,
       false},
      {"ThreatDetectResult",
       std::make_shared<msg::ThreatDetectResult>(msg::ThreatDetectResultRecord{}), false, false},
      {"ThreatProcessing", std::make_shared<msg::ThreatProcessing>(msg::ThreatProcessingRecord{}),
       false, false},
      {"AmsiScan", std::make_shared<msg::AmsiScan>(nullptr, msg::AmsiInfo{}, 0), false, false},
      {"ProcessCreation", std::make_shared<msg::ProcessCreation>(1, p), false, true},
      {"ProcessExit", std::make_shared<msg::ProcessExit>(1, p, 0, 0), false, false},
      {"FileChanged", std::make_shared<msg::FileChanged>(1, 1, 0, 0, p, system_audit::image_info()),
       false, true},
      {"WindowsRegistryOperation",
       std::make_shared<msg::WindowsRegistryOperation>(1, p, msg::RegistryOperationInfo{}), false,
       true},
      {"CodeInjection", std::make_shared<msg::CodeInjection>(p, p, msg::CodeInjectionInfo{}), false,
       true},
      {"WMIActivity", std::make_shared<msg::WMIActivity>(p, nullptr, msg::WMIActivityInfo{}), false,
       false},
      {"NetworkConnection established", Connection(msg::kConnectionEstablished), false, true},
      {"HttpRequest", std::make_shared<msg::HttpRequest>(p, msg::HttpRequestInfo{}), false, true},
      {"HttpResponse", std::make_shared<msg::HttpResponse>(p, msg::HttpResponseInfo{}), false,
       true},
      {"FileDownload",
       std::make_shared<msg::FileDownload>(p, system_audit::image_info(), msg::FileDownloadInfo{}),
       false, false},
      {"ListenPort", std::make_shared<msg::ListenPort>(p, msg::ListenPortInfo{}), false, false},
  };
}

TEST(MessageFiltersTest, HxMessagesAreTheSixBehaviourClasses) {
  for (const auto& c : EveryClass()) {
    // A new filter for each row keeps one verdict from depending on the messages checked before
    // it.
    HXMessageFilter filter;
    EXPECT_EQ(filter.IsHxMessage(*c.event), c.hx) << c.name;
  }
}

// With the flag off no row may be dropped. With it on exactly seven rows are dropped, and kinds
// such as ProcessExit, WMIActivity, FileDownload and ListenPort still pass.
TEST(MessageFiltersTest, TheCompanionsDataDropTheAgentsOwnKinds) {
  for (const bool skip : {false, true}) {
    for (const auto& c : EveryClass()) {
      MDRMessageFilter filter(skip);
      // Both conditions must hold: ProcessCreation is kept with skip false and dropped with skip
      // true, while ProcessExit is kept both times.
      EXPECT_EQ(filter.IsFiltered(*c.event), skip && c.agent_telemetry)
          << c.name << " skipTelemetry=" << skip;
    }
  }
}

// The table above has only an established connection, so this test adds the other actions. They
// are dropped whatever the flag says.
TEST(MessageFiltersTest, OnlyEstablishedConnectionsPassWithoutTheCompanion) {
  const struct {
    msg::NetworkConnectionAction action;
    bool filtered;
  } cases[] = {
      {msg::kConnectionEstablished, false},
      {msg::kConnectionPeriodic, true},
      {msg::kConnectionClosed, true},
      {msg::kConnectionData, true},
  };
  for (const auto& c : cases) {
    MDRMessageFilter without(false);
    EXPECT_EQ(without.IsFiltered(*Connection(c.action)), c.filtered) << c.action;
    // The flag changes the verdict for the established connection only, from kept to dropped. The
    // other three were already dropped without it.
    MDRMessageFilter with(true);
    EXPECT_TRUE(with.IsFiltered(*Connection(c.action))) << c.action;
  }
}

}  // namespace
}  // namespace VELTA::BL
