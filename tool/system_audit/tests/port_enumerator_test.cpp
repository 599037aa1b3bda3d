#include "tool/system_audit/port_enumerator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/child_process.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/net/iphlpapi.h"
#include "tool/system_audit/logger.h"

namespace system_audit {
namespace {

namespace control = platform::net::iphlpapi_testing;

// protocol, local address, local port, remote address, remote port, state text
using Row = std::tuple<std::string, std::string, int, std::string, int, std::string>;

std::string Narrow(const std::wstring& text) {
  return std::string(text.begin(), text.end());
}

class PortEnumeratorTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    control::Reset();
    HostRootTest::TearDown();
  }
  std::filesystem::path Fixture(const char* name, const std::string& rows) {
    const auto file = host_root() / name;
    std::ofstream(file) << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                           "retrnsmt   uid  timeout inode\n"
                        << rows;
    return file;
  }
};

// `ss` rows of one process: "tcp LISTEN 0 5 127.0.0.1:4000 0.0.0.0:* users:((...,pid=N,...))".
std::set<Row> SsRows(int pid) {
  std::set<Row> rows;
  FILE* pipe = popen("ss -tanpH; ss -uanpH", "r");
  if (pipe == nullptr) return rows;
  static const std::pair<const char*, const char*> kStates[] = {
      {"LISTEN", "LISTENING"}, {"ESTAB", "ESTABLISHED"}, {"UNCONN", "UNKNOWN"}};
  char line[1024];
  const std::string owner = "pid=" + std::to_string(pid) + ",";
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    const std::string text(line);
    if (text.find(owner) == std::string::npos) continue;
    std::istringstream fields(text);
    std::string state, recv, send, local, remote;
    fields >> state >> recv >> send >> local >> remote;
    const bool udp = state == "UNCONN";
    const auto split = [](const std::string& end, std::string* ip, int* port) {
      const auto colon = end.rfind(':');
      *ip = end.substr(0, colon);
      *port = end.substr(colon + 1) == "*" ? 0 : std::stoi(end.substr(colon + 1));
    };
    Row row;
    split(local, &std::get<1>(row), &std::get<2>(row));
    split(remote, &std::get<3>(row), &std::get<4>(row));
    std::get<0>(row) = udp ? "UDP" : "TCP";
    if (std::get<3>(row) == "*") std::get<3>(row) = "0.0.0.0";
    std::get<5>(row) = state;
    for (const auto& [from, to] : kStates)
      if (state == from) std::get<5>(row) = to;
    rows.insert(row);
  }
  pclose(pipe);
  return rows;
}

// A child with a TCP listener, a connection to it from both ends, and a UDP
// socket; the ports of a child are the ones `ss` shows for it.
TEST_F(PortEnumeratorTest, TheRowsOfAChildProcessAreThoseSsShows) {
  if (std::system("command -v ss >/dev/null 2>&1 && command -v python3 >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no ss or python3 here";
  platform::testing::ChildProcess child(
      {"/usr/bin/env", "python3", "-c",
       "import socket,sys\n"
       "l=socket.socket(); l.bind(('127.0.0.1',0)); l.listen(5)\n"
       "c=socket.create_connection(l.getsockname()); a,_=l.accept()\n"
       "u=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); u.bind(('127.0.0.1',0))\n"
       "print('ready', flush=True); sys.stdin.read()\n"});
  ASSERT_TRUE(child.WaitForLine("ready"));
  std::set<Row> got;
  std::wstring path;
  for (const auto& e : port_enumerator::enumerate()) {
    if (e.pid != static_cast<std::uint32_t>(child.pid())) continue;
    got.emplace(Narrow(e.protocol), Narrow(e.local_ip), e.local_port, Narrow(e.remote_ip),
                e.remote_port, Narrow(tcp_state_name(e.state)));
    path = e.path;
    EXPECT_NE(e.creation_time, 0u);
    EXPECT_EQ(e.direction, 0u);
    EXPECT_EQ(e.upid, 0u);
  }
  const std::set<Row> expected = SsRows(child.pid());
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(got, expected);
  const std::filesystem::path image =
      std::filesystem::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe");
  EXPECT_EQ(Narrow(path), image.string());
  child.Stop();
}

TEST_F(PortEnumeratorTest, ATableGrownDuringTheReadIsReadAgainAndListed) {
  control::UseFixture(control::Table::kTcp,
                      Fixture("tcp", "   0: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 0 0 0\n"));
  control::UseFixture(control::Table::kUdp,
                      Fixture("udp", "   0: 00000000:0035 00000000:0000 07 0:0 0:0 0 0 0 0\n"));
  control::GrowAfterSizeQuery(control::Table::kTcp, 3);
  control::GrowAfterSizeQuery(control::Table::kUdp, 2);
  const auto entries = port_enumerator::enumerate();
  std::vector<std::tuple<std::string, int, std::string, std::uint32_t, std::string>> got;
  for (const auto& e : entries)
    got.emplace_back(Narrow(e.protocol), e.local_port, Narrow(e.remote_ip), e.state,
                     Narrow(e.path));
  using T = decltype(got)::value_type;
  ASSERT_EQ(got.size(), 7u);
  // Rows owned by nobody belong to process 0.
  EXPECT_EQ(got[0], T("TCP", 8080, "0.0.0.0", 2, "System Idle Process"));
  EXPECT_EQ(std::get<0>(got[3]), "TCP");
  EXPECT_EQ(got[4], T("UDP", 53, "0.0.0.0", 0, "System Idle Process"));
  EXPECT_EQ(std::get<0>(got[6]), "UDP");
  EXPECT_EQ(entries[0].process, L"System Idle Process");
  EXPECT_EQ(entries[4].remote_port, 0);
}

// A size query that fails leaves no size: the read with no room answers
// with the size it needs and the next read gets the table.
TEST_F(PortEnumeratorTest, AFailedSizeQueryIsMadeGoodByTheRead) {
  for (const auto table : {control::Table::kTcp, control::Table::kUdp}) {
    control::Reset();
    control::UseFixture(control::Table::kTcp,
                        Fixture("tcp", "   0: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 0 0 0\n"));
    control::UseFixture(control::Table::kUdp,
                        Fixture("udp", "   0: 00000000:0035 00000000:0000 07 0:0 0:0 0 0 0 0\n"));
    control::FailNextCall(table, 5);
    EXPECT_EQ(port_enumerator::enumerate().size(), 2u);
  }
}

TEST_F(PortEnumeratorTest, ProcessesWithoutAnImageAndTheSystemProcesses) {
  std::wstring path;
  EXPECT_TRUE(get_process_image_path(0, path));
  EXPECT_EQ(path, L"System Idle Process");
  EXPECT_TRUE(get_process_image_path(4, path));
  EXPECT_EQ(path, L"System");

  // A process that is gone by the time its row is read.
  platform::testing::ChildProcess child({"/bin/true"});
  const int pid = child.pid();
  ASSERT_GT(pid, 0);
  child.Stop();
  system_audit::logger();  // configured once, before the sink is attached
  logging::testing::ScopedCapture capture("saudit");
  path = L"left over";
  EXPECT_FALSE(get_process_image_path(static_cast<DWORD>(pid), path));
  EXPECT_TRUE(path.empty());
  EXPECT_EQ(capture->Count("200 unable to get process name for pid=" + std::to_string(pid) + ": "),
            1u);
}

TEST(PortNamesTest, StatesAndDirectionsHaveTheirTexts) {
  const wchar_t* states[] = {L"UNKNOWN",    L"CLOSED",      L"LISTENING", L"SYN_SENT",
                             L"SYN_RCVD",   L"ESTABLISHED", L"FIN_WAIT1", L"FIN_WAIT2",
                             L"CLOSE_WAIT", L"CLOSING",     L"LAST_ACK",  L"TIME_WAIT",
                             L"DELETE_TCB", L"UNKNOWN"};
  for (std::uint32_t state = 0; state <= 13; ++state)
    EXPECT_EQ(tcp_state_name(state), states[state]) << state;
  EXPECT_EQ(direction_to_string(0), L"Undefined");
  EXPECT_EQ(direction_to_string(1), L"Inbound");
  EXPECT_EQ(direction_to_string(2), L"Outbound");
  EXPECT_EQ(direction_to_string(3), L"Undefined");
}

}  // namespace
}  // namespace system_audit
