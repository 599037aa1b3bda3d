// The kill chain as the velta program builds it: events handed to the
// engine of the program's feature table, then a detection of the child,
// leave one archive in the detects folder, read here by Python's zipfile and
// json (not by our reader), product event 65 with the same id on a session
// of the test's own, and the bytes the connector's "get_killchain" hands out.
#include <gtest/gtest.h>

#include "connector/kill_chain_archive.h"

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/testing/wait.h"
#include "platform/base/text.h"
#include "platform/etw/host.h"
#include "platform/etw/test_control.h"
#include "platform/fs/directory.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "tool/etw/tracer.h"
#include "tool/system_audit/image_info.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/agent_program.h"
#include "velta/detail/storage_api.h"
#include "velta/etw/product_session.h"
#include "velta/kill_chain/build_requests.h"
#include "velta/messages/file_messages.h"
#include "velta/messages/hx_messages.h"
#include "velta/messages/network_messages.h"
#include "velta/messages/recording_event_processor.h"
#include "velta/messages/threat_messages.h"
#include "velta/tests/agent_clock_test.h"
#include "velta/tests/kill_chain_reading.h"

namespace VELTA::BL::testing::kill_chain_program {
namespace {

namespace msg = VELTA::Messages;
using bytes = std::vector<std::uint8_t>;

// Unique process ids. The helpers derive the plain process id by dropping the low four bits:
// 0x7200 gives 0x720, which is 1824.
constexpr std::uint64_t kParent = 0x7100;
constexpr std::uint64_t kChild = 0x7200;
// Raw bytes in GUID memory order. As text the first three groups are read little-endian and the
// last eight bytes as they stand: 11 22 33 44 becomes 44332211, 55 66 becomes 6655, 77 88 becomes
// 8877, then 99aa-bbccddeeff01. The archive's name and event 65 carry that text.
constexpr msg::ThreatId kThreat = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                   0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};

// Takes the broker proxy's slot in the program's table: being a Feature lets the slot hold it, and
// being an event processor lets it accept what is sent there.
class BrokerProxyFeature : public Feature, public telemetry::broker::RecordingEventProcessor {};

std::shared_ptr<msg::HXProcessCreate> Creation(std::uint64_t upid, std::uint64_t parent,
                                               const std::wstring& image) {
  msg::HXProcessCreateRecord r;
  r.processId = static_cast<std::uint32_t>(upid >> 4);
  r.uniqueProcessId = upid;
  r.uniqueParentProcessId = parent;
  r.fileName = image;
  r.commandLine = image + L" --run";
  return std::make_shared<msg::HXProcessCreate>(r);
}

// What ties the file and connection events to the child is the upid; the other fields are filler,
// mostly zero or empty. The process id is cut from the upid as in Creation, so the two agree.
std::shared_ptr<system_audit::runtime_process_info> Actor(std::uint64_t upid) {
  return std::make_shared<system_audit::runtime_process_info>(
      static_cast<std::uint32_t>(upid >> 4), upid, L"C:\\Temp\\child.exe", L"S-1-5-21-1", bytes{},
      bytes{}, L"child.exe --run", 0, 0, bytes{}, 0, 0, 0, 0, 0, 0, 0, L"", L"", bytes{}, 0, 0, L"",
      L"", bytes{}, L"");
}

// Python's reading of the archive.
std::string ReadWithPython(const std::filesystem::path& archive) {
  // The script and the path both go to the shell in single quotes, so neither may hold one. Error
  // output is joined to the text, and the exit status is not looked at: a Python traceback shows
  // up as missing lines, printed in the failure message. When popen fails the text is empty.
  const std::string script = kArchiveReader;
  const std::string command = "python3 -c '" + script + "' '" + archive.string() + "' 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

class KillChainProgramTest : public AgentClockTest {
 protected:
  void SetUp() override {
    AgentClockTest::SetUp();
    // The event tracing host has to be up before the agent or the test's session uses it, so a
    // failure stops the test here.
    ASSERT_EQ(platform::etw::InitHost(), 0u);
  }
  void TearDown() override {
    if (agent_ && !agent_->IsShuttingDown()) agent_->Shutdown();
    agent_.reset();
    AgentClockTest::TearDown();
  }
  std::unique_ptr<SystemMonitorAgent> agent_;
};

TEST_F(KillChainProgramTest, ADetectedChildBecomesAnArchiveOfItsChainAndEvent65) {
  // The table is the whole program's, with one slot replaced, so the engine and the archive
  // builder run as they do in the program.
  FeatureFactoryTable table = ProgramFeatureFactories();
  table[static_cast<std::size_t>(FeatureSlot::kMessageBrokerProxy)] = [](SystemMonitorAgent&) {
    return std::make_unique<BrokerProxyFeature>();
  };
  agent_ = std::make_unique<SystemMonitorAgent>(std::move(table));
  agent_->StartCriticalPart();
  // The slot hands out a Feature; the cast reaches the interface that takes events and gives null
  // if the slot is empty or its feature takes none.
  auto* engine = dynamic_cast<telemetry::broker::EventProcessor*>(
      agent_->FindFeature(FeatureSlot::kKillchainEngine).get());
  ASSERT_NE(engine, nullptr);

  // A product session of the test's own.
  auto events = std::make_shared<KillChainEvents>();
  etw::tracer session(L"KillChainProgramTest", platform::NewGuid(), etw::tracer_mode::both);
  etw::subscription s(kProductProviderGuid);
  // Level 5 with all keyword bits set keeps the session from filtering events out; KillChainEvents
  // picks out id 65 itself.
  s.level = 5;
  s.MatchAnyKeyword = ~0ull;
  s.consumers.push_back(events);
  session.turn_on(s);
  session.start();
  // The session must be listening before the first event goes to the engine, or event 65 could be
  // raised with nobody to receive it.
  ASSERT_TRUE(platform::etw::test::WaitForConsumers(L"KillChainProgramTest", 1));

  // File time counts 100 ns ticks from 1601; taking off the Unix epoch leaves ticks from 1970, so
  // one second after 1970 is 10,000,000.
  const std::uint64_t now = platform::CurrentClock()->NowFileTime() - platform::kFileTimeUnixEpoch;
  engine->Process(Creation(kParent, 0, L"C:\\Windows\\explorer.exe"));
  engine->Process(Creation(kChild, kParent, L"C:\\Temp\\child.exe"));
  auto actor = Actor(kChild);
  system_audit::image_info file;
  file.set_file_path(L"C:\\Temp\\payload.dll");
  // Two bytes are enough for the test: the node's id is the hash in lower-case hex, file:abcd.
  file.set_image_hash(bytes{0xAB, 0xCD});
  engine->Process(msg::MakeFileChanged(now, 1, 0, 0, actor, file));
  msg::NetworkConnectionData connection;
  connection.direction = 2;
  connection.localAddress = L"10.0.0.5";
  connection.localPort = 49200;
  connection.remoteAddress = L"203.0.113.9";
  connection.remotePort = 443;
  engine->Process(std::make_shared<msg::NetworkConnection>(Actor(kChild), connection));
  // The detection goes in last, since the archive is expected to hold the four events before it.
  // Its uniquePid names the child, which makes the child the process the threat's edge points at.
  msg::ThreatDetectResultRecord r;
  r.detectTechnology = kill_chain::kSupportedTechnology;
  r.threatId = kThreat;
  r.verdictName = L"HEUR:Trojan.Win32.Generic";
  r.object.objectType = 0xD0000006;
  r.object.processingMode = 0xD0000014;
  r.object.objectName = L"C:\\Temp\\child.exe";
  r.object.uniquePid = kChild;
  engine->Process(std::make_shared<msg::ThreatDetectResult>(r));

  const std::string id = "44332211-6655-8877-99aa-bbccddeeff01";
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return !events->ids().empty(); }))
      << "no event 65";
  EXPECT_EQ(events->ids(), (std::vector<std::string>{id}));
  std::vector<platform::fs::DirectoryEntry> entries;
  // The folder is listed once, without a retry, so the archive must be complete by the time event
  // 65 arrives. Exactly one entry also means that no temporary file may stay behind.
  ASSERT_EQ(platform::fs::ListDirectory(GetDetectsFolder(), &entries), ERROR_SUCCESS);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(platform::WideToUtf8(entries[0].name), id + ".zip");

  // Python runs on the host and cannot open a C: path, hence the translation.
  const std::string out =
      ReadWithPython(platform::fs::ToHostPath(GetDetectsFolder() + entries[0].name));
  char parent[40], child[40];
  // Ids are padded to 16 hex digits: 0x7100 gives process:0000000000007100, 24 characters and the
  // closing null, well within the buffer.
  std::snprintf(parent, sizeof parent, "process:%016llx", static_cast<unsigned long long>(kParent));
  std::snprintf(child, sizeof child, "process:%016llx", static_cast<unsigned long long>(kChild));
  const std::string connection_id = "connection:10.0.0.5:49200>203.0.113.9:443";
  // Lines are looked up in any order, with their line end, so that "entries 1" does not match
  // "entries 10".
  for (const std::string& line : {
           std::string("entries 1"),
           "node " + std::string(child) + " process",
           "node " + std::string(parent) + " process",
           std::string("node file:abcd file"),
           "node " + connection_id + " connection",
           "edge threat:" + id + " detected " + child,
           "edge " + std::string(parent) + " parent " + child,
           "edge " + std::string(child) + " created file:abcd",
           "edge " + std::string(child) + " connected " + connection_id,
           "threat " + id,
           std::string("cut False"),
       })
    EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\n" << out;

  // The connector's reading of the archive the call answers with.
  std::vector<std::uint8_t> written;
  ASSERT_EQ(platform::fs::ReadFileBytes(GetDetectsFolder() + entries[0].name, &written),
            ERROR_SUCCESS);
  // The connector takes the bare id, without folder or ".zip", and must answer with the file's
  // bytes unchanged.
  EXPECT_EQ(kill_chain::archive::read(id), written);
}

}  // namespace
}  // namespace VELTA::BL::testing::kill_chain_program
