// The WMI activity handler fed with payloads laid out as the shipped
// WMI-Activity manifest declares them, decoded by TDH, queued and handled on
// the thread pool, with a real process cache and a recording broker proxy.
#include <gtest/gtest.h>

#include <cwctype>

#include "platform/base/system_info.h"
#include "velta/detail/settings_log.h"
#include "velta/handlers/tests/queued_handler_test_base.h"
#include "velta/handlers/wmi_activity_handler.h"
#include "velta/messages/wmi_activity_messages.h"

namespace VELTA::BL::testing {
namespace {

namespace msg = VELTA::Messages;
inline const GUID kWmiActivityProvider =
    *platform::ParseGuid(std::string_view("1418ef04-b0b4-4623-bf7e-d74ab47bbdaa"));
constexpr std::uint32_t kClientPid = 810;
constexpr std::uint32_t kHeaderPid = 820;

void Z(Payload& p, const std::wstring& text) {
  for (char16_t c : platform::ToUtf16(text)) p.u16(static_cast<std::uint16_t>(c));
  p.u16(0);
}

std::vector<std::uint8_t> Started(const std::wstring& operation, bool is_local,
                                  const std::wstring& machine = L"REMOTE1",
                                  std::uint32_t client = kClientPid) {
  Payload p;
  Z(p, L"{corr}");
  p.u32(1).u32(2);
  Z(p, operation);
  Z(p, machine);
  Z(p, machine + L".example");
  Z(p, L"DOMAIN\\user");
  p.u32(client).u64(T);
  Z(p, L"root\\cimv2");
  p.u32(is_local ? 1 : 0);
  return p.data();
}

std::vector<std::uint8_t> Failed(const std::wstring& operation, const std::wstring& machine,
                                 std::uint32_t client = kClientPid) {
  Payload p;
  Z(p, L"{id}");
  Z(p, machine);
  Z(p, L"DOMAIN\\user");
  p.u32(client);
  Z(p, L"Unknown");
  Z(p, operation);
  p.u32(0x80041010);
  Z(p, L"cause");
  return p.data();
}

class WmiActivityHandlerTest : public QueuedHandlerTest<WMIActivityHandler> {
 protected:
  void SetUp() override {
    QueuedHandlerTest::SetUp();
    ASSERT_EQ(platform::etw::InstallManifest(WMI_ACTIVITY_MANIFEST), 0u);
  }
  void Deliver(std::uint16_t id, std::vector<std::uint8_t> payload,
               std::uint32_t header_pid = kHeaderPid) {
    SensorEvent event(id, std::move(payload));
    event.record.EventHeader.ProviderId = kWmiActivityProvider;
    event.record.EventHeader.EventDescriptor.Version = 0;
    event.record.EventHeader.ProcessId = header_pid;
    Handler().OnEvent(event.record);
  }
  std::vector<std::shared_ptr<const msg::WMIActivity>> Sent() { return SentOf<msg::WMIActivity>(); }
  static std::wstring ComputerName() {
    wchar_t buffer[64] = {};
    DWORD size = 64;
    EXPECT_TRUE(platform::GetComputerName(buffer, &size));
    return std::wstring(buffer, size);
  }
};

TEST(WmiActivityRules, WatchedOperationsAndConsumerCreationsPass) {
  const std::wstring query =
      L"Start IWbemServices::ExecQuery - root\\cimv2 : SELECT * FROM Win32_Process";
  const struct {
    std::wstring operation;
    bool local;
    bool filtered;
  } cases[] = {
      {query, true, true},
      {query, false, false},
      {L"Start IWbemServices::ExecMethod - root\\cimv2 : Win32_Process::Create", true, false},
      {L"x StdRegProv::SetBinaryValue", true, false},
      {L"x stdregprov::setbinaryvalue", true, true},  // case-sensitive
      {L"Start IWbemServices::GetObject - root\\microsoft\\windows\\DesiredStateConfiguration : x",
       true, false},
      {L"IWbemServices::PutInstance - root\\subscription : CommandLineEventConsumer.Name=\"x\"",
       true, false},
      {L"IWbemServices::PutInstance - root\\subscription : ActiveScriptEventConsumer.Name=\"x\"",
       true, false},
      {L"IWbemServices::PutInstance - root\\subscription : LogFileEventConsumer.Name=\"x\"", true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.operation));
    EXPECT_EQ(WMIActivityHandler::IsFilteredOperation(c.operation, c.local), c.filtered);
  }
  EXPECT_EQ(WMIActivityHandler::NamespaceOfOperation(query), L"root\\cimv2 ");
  EXPECT_EQ(WMIActivityHandler::NamespaceOfOperation(L"Start x - root\\cimv2"), L"");
  EXPECT_EQ(WMIActivityHandler::NamespaceOfOperation(L"no dash : here"), L"");
}

TEST_F(WmiActivityHandlerTest, StartedOperationsAreReportedWhenWatchedOrRemote) {
  // The client names its parent by unique id.
  auto client = std::make_shared<system_audit::runtime_process_info>(
      kClientPid, 0x8101, L"C:\\Tools\\wmic.exe", L"S-1-5-18", Filled(0x11, 16), Filled(0x22, 32),
      L"", T, 0, std::vector<std::uint8_t>{}, 0, 1, 0, 2, 0, 600, 0x8100, L"", L"",
      std::vector<std::uint8_t>{}, 0, 0, L"", L"", std::vector<std::uint8_t>{}, L"");
  auto parent = MakeProcess(600, 0x8100, L"C:\\Windows\\explorer.exe");
  context_.cache.add(parent);
  context_.cache.add(client);
  const std::wstring query =
      L"Start IWbemServices::ExecQuery - root\\cimv2 : SELECT * FROM Win32_Process";
  Deliver(11, Started(query, true));
  Deliver(11, Started(query, false));
  Deliver(11,
          Started(L"Start IWbemServices::ExecMethod - root\\cimv2 : Win32_Process::Create", true));
  Deliver(1, Started(query, false));
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Handler().Statistics().Received(), 3u);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  // Remote: the header's process id stays the client's id; nobody cached has it.
  EXPECT_FALSE(sent[0]->info().IsLocal);
  EXPECT_EQ(sent[0]->info().ClientProcessId, kHeaderPid);
  EXPECT_EQ(sent[0]->process(), nullptr);
  EXPECT_EQ(sent[0]->info().Namespace, L"root\\cimv2");
  EXPECT_EQ(sent[0]->info().Type, 11);
  // Local: the client named by the event, with its parent.
  EXPECT_TRUE(sent[1]->info().IsLocal);
  EXPECT_EQ(sent[1]->info().ClientProcessId, kClientPid);
  EXPECT_EQ(sent[1]->process(), client);
  EXPECT_EQ(sent[1]->parent(), parent);
  EXPECT_EQ(sent[1]->TimeStamp(), T + 0x1000 - kEpoch);
  EXPECT_EQ(Log().Count("Filtered        : true"), 1u);
}

TEST_F(WmiActivityHandlerTest, FailedOperationsAndConsumersCarryTheirFields) {
  const std::wstring upper = ComputerName();
  std::wstring lower = upper;
  for (auto& c : lower) c = static_cast<wchar_t>(std::towlower(c));
  Deliver(5858, Failed(L"IWbemServices::PutInstance - root\\subscription : "
                       L"CommandLineEventConsumer.Name=\"x\"",
                       lower));
  Deliver(5858, Failed(L"Start IWbemServices::ExecQuery - root\\cimv2 : select", lower));
  Deliver(5858, Failed(L"Start IWbemServices::ExecQuery - root\\cimv2", L"OTHERHOST"));
  Payload temporary;
  Z(temporary, L"root\\cimv2");
  Z(temporary, L"SELECT * FROM __InstanceCreationEvent");
  Z(temporary, L"DOMAIN\\user");
  temporary.u32(kClientPid);
  Z(temporary, L"HOST");
  Z(temporary, L"cause");
  Deliver(5860, temporary.data());
  Payload permanent;
  Z(permanent, L"//./root/subscription");
  Z(permanent, L"__EventFilter.Name=\"f\"");
  Z(permanent, L"CommandLineEventConsumer.Name=\"c\"");
  Z(permanent, L"binding");
  Deliver(5861, permanent.data());
  ASSERT_TRUE(Drained());
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(sent[0]->info().IsLocal);
  EXPECT_EQ(sent[0]->info().Namespace, L"root\\subscription ");
  EXPECT_EQ(sent[0]->info().ResultCode, 0x80041010u);
  EXPECT_EQ(sent[0]->info().ClientProcessId, kClientPid);
  // The local plain query was dropped; the remote one has no ':' after " - ".
  EXPECT_FALSE(sent[1]->info().IsLocal);
  EXPECT_TRUE(sent[1]->info().Namespace.empty());
  EXPECT_EQ(sent[2]->info().ESS, L"ExecNotificationQuery");
  EXPECT_EQ(sent[2]->info().Consumer, L"Events");
  EXPECT_TRUE(sent[2]->info().Operation.empty());
  EXPECT_EQ(sent[2]->info().Query, L"SELECT * FROM __InstanceCreationEvent");
  EXPECT_EQ(sent[2]->info().ClientMachine, L"HOST");
  EXPECT_EQ(sent[3]->info().ESS, L"__EventFilter.Name=\"f\"");
  EXPECT_EQ(sent[3]->info().Consumer, L"CommandLineEventConsumer.Name=\"c\"");
  EXPECT_EQ(sent[3]->info().ClientProcessId, kHeaderPid);
}

TEST_F(WmiActivityHandlerTest, TheServicesOwnActivityIsDropped) {
  const std::wstring create =
      L"Start IWbemServices::ExecMethod - root\\cimv2 : Win32_Process::Create";
  Deliver(11, Started(create, false), context_.own_pid);
  Deliver(11, Started(create, true, L"REMOTE1", context_.own_pid));
  ASSERT_TRUE(Drained());
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Log().Count("WMIActivityNotify skipped: client process is current\r\n"
                        "Type            : 11"),
            1u);
}

}  // namespace
}  // namespace VELTA::BL::testing
