#include "tool/system_audit/sniffer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/os_identity.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/module/module.h"
#include "platform/scm/testing/fake_service.h"
#include "platform/wfp/capture/capture_rules.h"
#include "platform/wfp/capture/packet.h"
#include "platform/wfp/test_control.h"
#include "tool/system/error.h"
#include "tool/system_audit/logger.h"

namespace system_audit {
namespace {

using namespace platform::wfp;

std::vector<std::string> GoldenObjects() {
  std::ifstream in(std::string(ARP_TEST_DATA) + "/sniffer_objects.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> FiltersNamed(const std::string& name) {
  std::vector<std::string> found;
  for (const std::string& line : test::DumpTable()) {
    if (line.rfind("filter|" + name + "|", 0) == 0) found.push_back(line);
  }
  return found;
}

filter_condition Uint8(const GUID& field, UINT8 value) {
  FWPM_FILTER_CONDITION0 c;
  c.fieldKey = field;
  c.conditionValue.type = FWP_UINT8;
  c.conditionValue.uint8 = value;
  return filter_condition(c);
}

filter_condition Port(const GUID& field, UINT16 port) {
  FWPM_FILTER_CONDITION0 c;
  c.fieldKey = field;
  c.conditionValue.type = FWP_UINT16;
  c.conditionValue.uint16 = port;
  return filter_condition(c);
}

filter_condition Range(const GUID& field, UINT16 low, UINT16 high) {
  FWP_RANGE0 range;
  range.valueLow.type = FWP_UINT16;
  range.valueLow.uint16 = low;
  range.valueHigh.type = FWP_UINT16;
  range.valueHigh.uint16 = high;
  FWPM_FILTER_CONDITION0 c;
  c.fieldKey = field;
  c.matchType = FWP_MATCH_RANGE;
  c.conditionValue.type = FWP_RANGE_TYPE;
  c.conditionValue.rangeValue = &range;
  return filter_condition(c);  // copies the range
}

filter_condition Direction(UINT32 value) {
  FWPM_FILTER_CONDITION0 c;
  c.fieldKey = FWPM_CONDITION_DIRECTION;
  c.conditionValue.type = FWP_UINT32;
  c.conditionValue.uint32 = value;
  return filter_condition(c);
}

std::string Utf16Hex(const std::wstring& text) {
  std::string hex;
  char pair[3];
  for (std::uint8_t b : platform::Utf16LeEncode(text, true)) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  return hex;
}

class SnifferTest : public platform::testing::HostRootTest {
 protected:
  // The channel exists before a test captures it.
  void SetUp() override {
    HostRootTest::SetUp();
    logger();
  }
  void TearDown() override {
    platform::scm::testing::StopAllServices();
    HostRootTest::TearDown();
  }
};

TEST_F(SnifferTest, StartRegistersTheCaptureObjectsInOneTransactionAndStopRemovesThem) {
  sniffer audit;
  logging::testing::ScopedCapture capture("saudit");
  audit.start();
  EXPECT_TRUE(audit.is_started());
  EXPECT_EQ(test::DumpTable(), GoldenObjects());
  EXPECT_EQ(capture->Count("400 starting transaction for wfp engine: "), 1u);
  EXPECT_EQ(capture->Count("400 commit transaction for wfp engine: "), 1u);
  // No capture driver service is installed: the sniffer stays started.
  EXPECT_EQ(capture->Count("200 unable to start service='qvncap': "), 1u);
  audit.start();
  EXPECT_EQ(capture->Count("300 sniffer already started"), 1u);
  audit.stop();
  EXPECT_FALSE(audit.is_started());
  EXPECT_TRUE(test::DumpTable().empty());
  EXPECT_EQ(test::OpenEngineCount(), 0u);
  audit.stop();
  EXPECT_EQ(capture->Count("300 sniffer already stopped"), 1u);
}

TEST_F(SnifferTest, StartsAndStopsTheCaptureDriverService) {
  ASSERT_EQ(platform::scm::testing::InstallInProcessFake(L"qvncap", {}), 0u);
  sniffer audit;
  logging::testing::ScopedCapture capture("saudit");
  audit.start();
  EXPECT_TRUE(
      platform::scm::testing::WaitForServiceState(L"qvncap", platform::scm::SERVICE_RUNNING));
  audit.stop();
  EXPECT_EQ(capture->Count("400 service='qvncap' stopped=1"), 1u);
  EXPECT_TRUE(test::DumpTable().empty());
}

TEST_F(SnifferTest, FilterConditionsGoOnlyToTheFlowEstablishedFilters) {
  sniffer audit;
  audit.add_filter_condition(Uint8(FWPM_CONDITION_IP_PROTOCOL, 6));
  audit.add_filter_condition(Uint8(FWPM_CONDITION_IP_PROTOCOL, 17));
  audit.start();
  const std::string conditions =
      "|{3971EF2B-623E-4F9A-8CB1-6E79B806B9A7}=0:1:6,"
      "{3971EF2B-623E-4F9A-8CB1-6E79B806B9A7}=0:1:17|";
  std::size_t with = 0;
  for (const std::string& line : test::DumpTable()) {
    if (line.find(conditions) != std::string::npos) {
      ++with;
      EXPECT_TRUE(line.rfind("filter|Qvncap flow v", 0) == 0) << line;
    }
  }
  EXPECT_EQ(with, 2u);
}

TEST_F(SnifferTest, DuplicateConditionsFallBackToOneFilterPerCondition) {
  sniffer audit;
  audit.add_filter_condition(Uint8(FWPM_CONDITION_IP_PROTOCOL, 6));
  audit.add_filter_condition(Uint8(FWPM_CONDITION_IP_PROTOCOL, 6));
  logging::testing::ScopedCapture capture("saudit");
  audit.start();
  EXPECT_EQ(capture->Count("400 Duplicate conditions found for filter='Qvncap flow v4'"), 1u);
  EXPECT_EQ(capture->Count("400 Try to add filters one by one for 2 conditions"), 2u);
  EXPECT_EQ(capture->Count("400 result = 0x0, fieldKey={3971ef2b-623e-4f9a-8cb1-6e79b806b9a7}"),
            4u);
  const auto flow = FiltersNamed("Qvncap flow v4");
  ASSERT_EQ(flow.size(), 2u);
  for (const std::string& line : flow)
    EXPECT_NE(line.find("|{3971EF2B-623E-4F9A-8CB1-6E79B806B9A7}=0:1:6|"), std::string::npos);
}

TEST_F(SnifferTest, PortExclusionsBecomeOneFilterPerConditionAtFourLayers) {
  sniffer audit;
  audit.add_port_exclusion(Range(FWPM_CONDITION_IP_REMOTE_PORT, 1000, 2000));
  audit.add_port_exclusion(Port(FWPM_CONDITION_IP_LOCAL_PORT, 53));
  logging::testing::ScopedCapture capture("saudit");
  audit.start();
  EXPECT_EQ(capture->Count("400 Exclusion RemotePort=[1000 .. 2000]"), 1u);
  EXPECT_EQ(capture->Count("400 Exclusion LocalPort=53"), 1u);
  const auto filters = FiltersNamed("Qvncap exclusion filter 1");
  ASSERT_EQ(filters.size(), 8u);
  EXPECT_EQ(filters[0],
            "filter|Qvncap exclusion filter 1|Qvncap exclusion filter 1|0x0|"
            "{25A181D7-176D-4A7F-9260-DA7193870B16}|{AF80470A-5596-4C13-9992-539E6FE57967}|"
            "{CA406AD5-474E-4015-935C-D9175067383C}|u8:2|0x1002|-|-|"
            "{C35A604D-D22B-4E1A-91B4-68F674EE674B}=5:258:1000-2000||");
}

TEST_F(SnifferTest, ComplexExclusionsLogTheirConditionsAndSkipLayersWithoutTheField) {
  sniffer audit;
  audit.add_complex_exclusion({Range(FWPM_CONDITION_IP_REMOTE_PORT, 49152, 65535), Direction(0),
                               Port(FWPM_CONDITION_IP_LOCAL_PORT, 80)});
  logging::testing::ScopedCapture capture("saudit");
  audit.start();
  EXPECT_EQ(capture->Count("400 Complex Exclusion:\r\nExclusion RemotePort=[49152 .. 65535]\r\n"
                           "Direction=0\r\nfieldKey={0c1ba1af-5765-453f-af22-a8f791ac775b}\r\n"),
            1u);
  // The connect layers have no direction field: tolerated.
  EXPECT_EQ(capture->Count("200 Unable to add filter2='{c38d57d1-05a7-4c33-904f-7fbceee60e82}', "
                           "result=0x80320002"),
            1u);
  EXPECT_EQ(FiltersNamed("Qvncap exclusion filter 2").size(), 2u);
}

TEST_F(SnifferTest, ApplicationExclusionsUseNativeLowerCaseIds) {
  sniffer audit;
  audit.add_exclusion(L"System");
  audit.add_exclusion(L"%SystemRoot%\\System32\\SvcHost.EXE");
  logging::testing::ScopedCapture capture("saudit");
  audit.start();
  EXPECT_EQ(capture->Count("400 Exclusion AppId='System'"), 1u);
  const std::wstring native = to_native_path(L"C:\\x.y");
  const std::wstring device = platform::ToLower(native.substr(0, native.size() - 4));
  const std::wstring svchost = device + L"\\windows\\system32\\svchost.exe";
  EXPECT_EQ(capture->Count("400 Exclusion AppId='" + platform::WideToUtf8(svchost) + "'"), 1u);
  const auto filters = FiltersNamed("Qvncap exclusion filter");
  ASSERT_EQ(filters.size(), 6u);
  const std::string conditions =
      "|{D78E1E87-8644-4EA5-9437-D809ECEFC971}=0:12:" + Utf16Hex(L"System") +
      ",{D78E1E87-8644-4EA5-9437-D809ECEFC971}=0:12:" + Utf16Hex(svchost) + "|";
  for (const std::string& line : filters) {
    EXPECT_NE(line.find("|u8:1|0x1002|"), std::string::npos) << line;
    EXPECT_NE(line.find(conditions), std::string::npos) << line;
  }
}

TEST_F(SnifferTest, AppIdsKeepSystemAndRefuseADriveWithoutDevice) {
  EXPECT_EQ(get_app_id_by_file_name(L"SYSTEM"), platform::Utf16LeEncode(L"SYSTEM", true));
  sniffer audit;
  audit.add_exclusion(L"Q:\\Tools\\probe.exe");
  logging::testing::ScopedCapture capture("saudit");
  try {
    audit.start();
    ADD_FAILURE() << "started";
  } catch (const error::win32exception& e) {
    EXPECT_NE(std::string(e.what()).find("QueryDosDevice failed"), std::string::npos);
  }
  EXPECT_EQ(
      capture->Count("200 QueryDosDevice failed: error=0x2, modulePath='Q:\\Tools\\probe.exe'"),
      1u);
  EXPECT_EQ(capture->Count("200 start sniffer failed: "), 1u);
  EXPECT_FALSE(audit.is_started());
  EXPECT_TRUE(test::DumpTable().empty());
  // The configuration went with the failed start.
  audit.start();
  EXPECT_EQ(test::DumpTable(), GoldenObjects());
}

TEST_F(SnifferTest, AFailedStepLeavesNothingAndEmptiesTheConfiguration) {
  struct Case {
    const char* function;
    const char* message;
  };
  const Case cases[] = {
      {"FwpmEngineOpen0", "Unable to opent fwp engine"},
      {"FwpmTransactionBegin0", "Unable to open fwp engine"},
      {"FwpmProviderAdd0", "Unable to add wfp provider"},
      {"FwpmProviderContextAdd0", "Unable to add wfp provider context"},
      {"FwpmSubLayerAdd0", "Unable to add wfp sublayer"},
      {"FwpmCalloutAdd0", "Unable to add wfp callout"},
      {"FwpmFilterAdd0", "Unable to add wfp filter"},
      {"FwpmTransactionCommit0", "Unable to commit wfp transaction"},
  };
  for (const Case& c : cases) {
    sniffer audit;
    audit.add_exclusion(L"System");
    audit.add_port_exclusion(Port(FWPM_CONDITION_IP_REMOTE_PORT, 80));
    test::FailNextCall(c.function, 5);
    try {
      audit.start();
      ADD_FAILURE() << c.function;
    } catch (const error::win32exception& e) {
      EXPECT_EQ(e.code(), 5u) << c.function;
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_FALSE(audit.is_started()) << c.function;
    EXPECT_TRUE(test::DumpTable().empty()) << c.function;
    EXPECT_EQ(test::OpenEngineCount(), 0u) << c.function;
    audit.start();
    EXPECT_EQ(test::DumpTable(), GoldenObjects()) << c.function;
    audit.stop();
  }
}

TEST_F(SnifferTest, ConfigurationIsRefusedWhileStarted) {
  sniffer audit;
  audit.start();
  logging::testing::ScopedCapture capture("saudit");
  struct Case {
    std::function<void()> add;
    const char* logged;
    const char* raised;
  };
  const Case cases[] = {
      {[&] { audit.add_filter_condition(Uint8(FWPM_CONDITION_IP_PROTOCOL, 6)); },
       "200 sniffer already started: unable to add a condition of filter",
       "add filter was failed: unable to add a condition of filter"},
      {[&] { audit.add_port_exclusion(Port(FWPM_CONDITION_IP_REMOTE_PORT, 80)); },
       "200 sniffer already started: unable to add a excludes of filter",
       "add filter was failed: unable to add a excludes of filter"},
      {[&] { audit.add_exclusion(L"System"); },
       "200 sniffer already started: unable to add an exclusion",
       "add exclusion was failed: unable to add an exclusion"},
      {[&] { audit.add_complex_exclusion({Direction(0)}); },
       "200 sniffer already started: unable to add an complex exclusion",
       "add exclusion was failed: unable to add a complex exclusion"},
  };
  for (const Case& c : cases) {
    try {
      c.add();
      ADD_FAILURE() << c.raised;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.raised);
    }
    EXPECT_EQ(capture->Count(c.logged), 1u) << c.logged;
  }
  // Restarting without new configuration adds the callouts and their filters only.
  audit.stop();
  audit.start();
  EXPECT_EQ(test::DumpTable(), GoldenObjects());
}

TEST_F(SnifferTest, UnderWindowsXpTheEmulationTakesNoCalloutsAndNoService) {
  platform::OsIdentity xp = platform::GetOsIdentity();
  xp.major_version = 5;
  xp.minor_version = 1;
  platform::SetOsIdentity(xp);
  ASSERT_EQ(platform::scm::testing::InstallInProcessFake(L"qvncap", {}), 0u);
  logging::testing::ScopedCapture capture("saudit");
  sniffer audit;
  EXPECT_EQ(capture->Count("400 Use custom implementation of WFP subsystem under Windows XP"), 1u);
  audit.start();
  std::vector<std::string> expected;
  for (const std::string& line : GoldenObjects()) {
    if (line.rfind("callout|", 0) != 0) expected.push_back(line);
  }
  EXPECT_EQ(test::DumpTable(), expected);
  audit.stop();
  EXPECT_TRUE(test::DumpTable().empty());
  EXPECT_EQ(capture->Count("service='qvncap'"), 0u);
  EXPECT_TRUE(
      platform::scm::testing::WaitForServiceState(L"qvncap", platform::scm::SERVICE_STOPPED, 1000));
}

TEST_F(SnifferTest, WithoutTheLibraryOnVistaTheSnifferCannotStart) {
  platform::module_testing::SetLoadError(L"fwpuclnt.dll", 126);
  logging::testing::ScopedCapture capture("saudit");
  {
    sniffer audit;
    EXPECT_EQ(capture->Count("100 Unable to localte API to use with WFP subsystem"), 1u);
    EXPECT_THROW(audit.start(), error::win32exception);
  }
  platform::module_testing::SetLoadError(L"fwpuclnt.dll", 0);
}

// Conditions own their values: copies outlive the originals and never share them.
TEST_F(SnifferTest, ConditionCopiesOwnTheirRangesAndBlobs) {
  filter_conditions copies;
  {
    filter_conditions originals = {Range(FWPM_CONDITION_IP_REMOTE_PORT, 7, 9),
                                   filter_condition::blob(FWPM_CONDITION_ALE_APP_ID, {1, 2, 3})};
    copies = originals;
    filter_conditions more = copies;
    more = originals;
  }
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].get().conditionValue.rangeValue->valueHigh.uint16, 9);
  const FWP_BYTE_BLOB* blob = copies[1].get().conditionValue.byteBlob;
  ASSERT_EQ(blob->size, 3u);
  EXPECT_EQ(blob->data[2], 3);
}

// The capture driver reads what the sniffer registered under the keys they share.
TEST_F(SnifferTest, TheCaptureDriverReadsTheRegisteredRules) {
  namespace capture = platform::wfp::capture;
  sniffer audit;
  audit.add_filter_condition(Uint8(FWPM_CONDITION_IP_PROTOCOL, 6));
  audit.add_port_exclusion(Range(FWPM_CONDITION_IP_REMOTE_PORT, 1000, 2000));
  audit.add_exclusion(L"System");
  audit.set_provider_context(capture::kReportDatagrams);
  audit.start();
  const auto rules = capture::CaptureRules::From(ReadCommittedObjects());
  ASSERT_TRUE(rules.active());
  EXPECT_EQ(rules.flags(), capture::kReportDatagrams);
  capture::ClassifiedFlow flow;
  flow.protocol = capture::kProtocolTcp;
  flow.local_port = 40000;
  flow.remote_port = 443;
  EXPECT_TRUE(rules.Captures(flow));
  flow.remote_port = 1500;
  EXPECT_FALSE(rules.Captures(flow)) << "an excluded port";
  flow.remote_port = 443;
  flow.app_id = platform::Utf16LeEncode(L"System", true);
  EXPECT_FALSE(rules.Captures(flow)) << "an excluded program";
  flow.app_id.clear();
  flow.protocol = capture::kProtocolUdp;
  EXPECT_FALSE(rules.Captures(flow)) << "the conditions ask for TCP";
  audit.stop();
  EXPECT_FALSE(capture::CaptureRules::From(ReadCommittedObjects()).active());
}

TEST_F(SnifferTest, AKilledOwnerLeavesNoFilters) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // The process is killed while the sniffer is started.
    sniffer audit;
    char result = 'y';
    try {
      audit.start();
    } catch (...) {
      result = 'n';
    }
    [[maybe_unused]] ssize_t n = ::write(ready[1], &result, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char result = 0;
  ASSERT_EQ(::read(ready[0], &result, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(result, 'y');
  EXPECT_EQ(test::DumpTable(), GoldenObjects());
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(test::DumpTable().empty());
}

}  // namespace
}  // namespace system_audit
