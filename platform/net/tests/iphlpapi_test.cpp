#include "platform/net/iphlpapi.h"

#include <arpa/inet.h>
#include <cpprest/json.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/base/testing/command_output.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/etw/tests/child_process.h"
#include "platform/net/adapters.h"
#include "platform/net/proc_net.h"

namespace platform::net {
namespace {

using iphlpapi_testing::Table;

// An 8-byte aligned buffer of `bytes`, filled with a marker so a test sees
// what a call wrote.
struct Buffer {
  explicit Buffer(std::size_t bytes) : words((bytes + 7) / 8, 0xA5A5A5A5A5A5A5A5ull), size(bytes) {}
  void* data() { return words.data(); }
  std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(words.data()); }
  bool Untouched() const {
    return std::all_of(words.begin(), words.end(),
                       [](std::uint64_t w) { return w == 0xA5A5A5A5A5A5A5A5ull; });
  }
  std::vector<std::uint64_t> words;
  std::size_t size;
};

std::string Ipv4Text(DWORD network_order) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr address{network_order};
  ::inet_ntop(AF_INET, &address, text, sizeof(text));
  return text;
}

class IpHelperTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    iphlpapi_testing::Reset();
    HostRootTest::TearDown();
  }

  std::filesystem::path Fixture(const std::string& name, const std::string& text) {
    const auto path = host_root() / name;
    std::ofstream(path) << text;
    return path;
  }

  // An endpoint table read to the end: the host's sockets come and go (other
  // tests run beside this one), so a read that finds the table grown asks
  // again with the size it answered.
  template <class TableType, class Call>
  std::vector<std::remove_extent_t<decltype(TableType::table)>> ReadTable(Call call) {
    DWORD size = 0;
    std::unique_ptr<Buffer> buffer;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 20 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
      buffer = std::make_unique<Buffer>(size);
      result = call(size ? buffer->data() : nullptr, &size);
    }
    EXPECT_EQ(result, static_cast<DWORD>(NO_ERROR));
    if (result != NO_ERROR) return {};
    const auto* table = static_cast<const TableType*>(buffer->data());
    return {table->table, table->table + table->dwNumEntries};
  }
  std::vector<MIB_TCPROW_OWNER_MODULE> TcpRows(BOOL order = FALSE) {
    return ReadTable<MIB_TCPTABLE_OWNER_MODULE>([&](void* buffer, DWORD* size) {
      return GetExtendedTcpTable(buffer, size, order, AF_INET_WS, TCP_TABLE_OWNER_MODULE_ALL, 0);
    });
  }
  std::vector<MIB_UDPROW_OWNER_MODULE> UdpRows() {
    return ReadTable<MIB_UDPTABLE_OWNER_MODULE>([&](void* buffer, DWORD* size) {
      return GetExtendedUdpTable(buffer, size, FALSE, AF_INET_WS, UDP_TABLE_OWNER_MODULE, 0);
    });
  }
  // The ARP table read the way the ARP collector reads it: from 28 bytes,
  // growing on ERROR_INSUFFICIENT_BUFFER.
  std::vector<MIB_IPNETROW> ArpRows(DWORD* result, int* calls = nullptr) {
    ULONG size = sizeof(MIB_IPNETTABLE);
    auto buffer = std::make_unique<Buffer>(size);
    int n = 0;
    for (;;) {
      ++n;
      *result = GetIpNetTable(static_cast<MIB_IPNETTABLE*>(buffer->data()), &size, FALSE);
      if (*result != ERROR_INSUFFICIENT_BUFFER || n > 10) break;
      buffer = std::make_unique<Buffer>(size);
    }
    if (calls) *calls = n;
    if (*result != NO_ERROR) return {};
    const auto* table = static_cast<const MIB_IPNETTABLE*>(buffer->data());
    return {table->table, table->table + table->dwNumEntries};
  }
};

constexpr char kTcpHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// Every kernel state reaches its MIB state; addresses stay in network order
// and ports turn into network order; malformed lines are skipped.
TEST_F(IpHelperTest, TcpFixtureRowsCarryMibStatesAndNetworkOrder) {
  std::string text = kTcpHeader;
  for (int state = 1; state <= 12; ++state) {
    char line[200];
    std::snprintf(line, sizeof(line),
                  "%4d: 0100007F:%04X 0200000A:01BB %02X 00000000:00000000 00:00000000 00000000  "
                  "1000        0 0 1 0000000000000000 100 0 0 10 0\n",
                  state - 1, 8000 + state, state);
    text += line;
  }
  text +=
      "  12: 0100007F:1F40 00000000:0000 0D 00000000:00000000 00:00000000 00000000 0 0 1 1\n"
      "  13: 0100007G:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1 1\n"
      "  14: 0100007F:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0\n"
      "  15 0100007F:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1 1\n"
      "garbage\n";
  iphlpapi_testing::UseFixture(Table::kTcp, Fixture("tcp", text));
  const auto rows = TcpRows();
  ASSERT_EQ(rows.size(), 12u);
  const DWORD expected[] = {5, 3, 4, 6, 7, 11, 1, 8, 10, 2, 9, 4};
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].dwState, expected[i]);
    EXPECT_EQ(Ipv4Text(rows[i].dwLocalAddr), "127.0.0.1");
    EXPECT_EQ(ntohs(static_cast<std::uint16_t>(rows[i].dwLocalPort)), 8001 + i);
    EXPECT_EQ(Ipv4Text(rows[i].dwRemoteAddr), "10.0.0.2");
    EXPECT_EQ(ntohs(static_cast<std::uint16_t>(rows[i].dwRemotePort)), 443);
    // Inode 0 belongs to nobody.
    EXPECT_EQ(rows[i].dwOwningPid, 0u);
    EXPECT_EQ(rows[i].liCreateTimestamp, 0);
  }
}

// A connection not yet accepted (no file, inode 0) is its listener's; a
// closed one waiting out TIME_WAIT is nobody's.
TEST_F(IpHelperTest, UnacceptedConnectionsBelongToTheListener) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(listener, &st), 0);
  char lines[512];
  std::snprintf(lines, sizeof(lines),
                "%s0: 00000000:2710 00000000:0000 0A 0:0 0:0 0 0 0 %llu\n"
                "1: 0100007F:2710 0100007F:C000 01 0:0 0:0 0 0 0 0\n"
                "2: 0100007F:2710 0100007F:C001 06 0:0 0:0 0 0 0 0\n"
                "3: 0100007F:2711 0100007F:C002 01 0:0 0:0 0 0 0 0\n",
                kTcpHeader, static_cast<unsigned long long>(st.st_ino));
  iphlpapi_testing::UseFixture(Table::kTcp, Fixture("tcp", lines));
  const auto rows = TcpRows();
  ::close(listener);
  ASSERT_EQ(rows.size(), 4u);
  const DWORD self = static_cast<DWORD>(::getpid());
  EXPECT_EQ(rows[0].dwOwningPid, self);
  EXPECT_EQ(rows[1].dwOwningPid, self);
  EXPECT_NE(rows[1].liCreateTimestamp, 0);
  EXPECT_EQ(rows[2].dwOwningPid, 0u);  // TIME_WAIT
  EXPECT_EQ(rows[3].dwOwningPid, 0u);  // no listener on its port
}

TEST_F(IpHelperTest, OrderedTableSortsByLocalThenRemoteEndpoint) {
  iphlpapi_testing::UseFixture(
      Table::kTcp, Fixture("tcp", std::string(kTcpHeader) +
                                      "0: 0200000A:0050 00000000:0000 0A 0:0 0:0 0 0 0 1\n"
                                      "1: 0100007F:0051 0300000A:0002 01 0:0 0:0 0 0 0 2\n"
                                      "2: 0100007F:0051 0300000A:0001 01 0:0 0:0 0 0 0 3\n"
                                      "3: 0100000A:0050 00000000:0000 0A 0:0 0:0 0 0 0 4\n"));
  std::vector<std::tuple<std::string, int, int>> got;
  for (const auto& row : TcpRows(TRUE))
    got.emplace_back(Ipv4Text(row.dwLocalAddr), ntohs(static_cast<std::uint16_t>(row.dwLocalPort)),
                     ntohs(static_cast<std::uint16_t>(row.dwRemotePort)));
  EXPECT_EQ(
      got,
      (std::vector<std::tuple<std::string, int, int>>{
          {"10.0.0.1", 80, 0}, {"10.0.0.2", 80, 0}, {"127.0.0.1", 81, 1}, {"127.0.0.1", 81, 2}}));
}

// A table that grows between the size query and the read answers 122 with
// the new size and writes nothing; the retry with that size reads it.
TEST_F(IpHelperTest, TableGrownAfterTheSizeQueryAnswersWithTheNewSize) {
  iphlpapi_testing::UseFixture(
      Table::kTcp, Fixture("tcp", std::string(kTcpHeader) +
                                      "0: 0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 0\n"));
  iphlpapi_testing::GrowAfterSizeQuery(Table::kTcp, 3);
  DWORD size = 0;
  ASSERT_EQ(GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET_WS, TCP_TABLE_OWNER_MODULE_ALL, 0),
            ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, sizeof(MIB_TCPTABLE_OWNER_MODULE));
  Buffer buffer(size);
  DWORD asked = size;
  ASSERT_EQ(
      GetExtendedTcpTable(buffer.data(), &asked, FALSE, AF_INET_WS, TCP_TABLE_OWNER_MODULE_ALL, 0),
      ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(asked, 8 + 4 * sizeof(MIB_TCPROW_OWNER_MODULE));
  EXPECT_TRUE(buffer.Untouched());
  EXPECT_EQ(TcpRows().size(), 4u);

  // The same for UDP, and for the ARP collector's growing loop.
  iphlpapi_testing::UseFixture(
      Table::kUdp, Fixture("udp",
                           "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                           "retrnsmt   uid  timeout inode ref pointer drops\n"
                           "  1: 00000000:0035 00000000:0000 07 0:0 0:0 0 0 0 0 2 0 0\n"));
  iphlpapi_testing::GrowAfterSizeQuery(Table::kUdp, 2);
  size = 0;
  ASSERT_EQ(GetExtendedUdpTable(nullptr, &size, FALSE, AF_INET_WS, UDP_TABLE_OWNER_MODULE, 0),
            ERROR_INSUFFICIENT_BUFFER);
  Buffer udp(size);
  ASSERT_EQ(GetExtendedUdpTable(udp.data(), &size, FALSE, AF_INET_WS, UDP_TABLE_OWNER_MODULE, 0),
            ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 8 + 3 * sizeof(MIB_UDPROW_OWNER_MODULE));
  EXPECT_TRUE(udp.Untouched());

  iphlpapi_testing::UseFixture(
      Table::kArp,
      Fixture("arp",
              "IP address       HW type     Flags       HW address            Mask     "
              "Device\n"
              "192.0.2.1        0x1         0x2         02:fc:00:00:00:05     *        lo\n"
              "192.0.2.9        0x1         0x2         02:fc:00:00:00:09     *        lo\n"));
  iphlpapi_testing::GrowAfterSizeQuery(Table::kArp, 5);
  DWORD result = 0;
  int calls = 0;
  EXPECT_EQ(ArpRows(&result, &calls).size(), 7u);
  EXPECT_EQ(result, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(calls, 3);  // 28 bytes, the size for two rows, the size for seven
}

TEST_F(IpHelperTest, ArpFixtureGivesTypesIndexesAndHardwareAddresses) {
  iphlpapi_testing::UseFixture(
      Table::kArp,
      Fixture("arp",
              "IP address       HW type     Flags       HW address            Mask     Device\n"
              "192.0.2.1        0x1         0x2         00:1a:2b:3c:4d:5e     *        lo\n"
              "192.0.2.2        0x1         0x6         02:00:00:00:00:02     *        lo\n"
              "192.0.2.3        0x1         0x0         00:00:00:00:00:00     *        lo\n"
              "192.0.2.4        0x1         0x2         02:00:00:00:00:02     *        nosuchif0\n"
              "192.0.2.5        0x1         0x2         02:00:00:00:00:02:03:04:05 *   lo\n"
              "192.0.2.300      0x1         0x2         02:00:00:00:00:02     *        lo\n"
              "192.0.2.7        0x1         0xZZ        02:00:00:00:00:02     *        lo\n"
              "192.0.2.8        0x1         0x2         02:00:00:00:00        *        lo\n"
              "192.0.2.8        0x1         0x2         02:00:00:00:00:0g     *        lo\n"));
  DWORD result = 0;
  const auto rows = ArpRows(&result);
  ASSERT_EQ(result, static_cast<DWORD>(NO_ERROR));
  ASSERT_EQ(rows.size(), 5u);
  const unsigned lo = if_nametoindex("lo");
  struct Expected {
    const char* address;
    DWORD type;
    unsigned index;
    std::vector<std::uint8_t> hardware;
  };
  const Expected expected[] = {
      {"192.0.2.1", MIB_IPNET_TYPE_DYNAMIC, lo, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
      {"192.0.2.2", MIB_IPNET_TYPE_STATIC, lo, {2, 0, 0, 0, 0, 2}},
      {"192.0.2.3", MIB_IPNET_TYPE_INVALID, lo, {}},
      {"192.0.2.4", MIB_IPNET_TYPE_DYNAMIC, 0, {2, 0, 0, 0, 0, 2}},
      {"192.0.2.8", MIB_IPNET_TYPE_DYNAMIC, lo, {2, 0, 0, 0, 0}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Ipv4Text(rows[i].dwAddr), expected[i].address);
    EXPECT_EQ(rows[i].dwType, expected[i].type);
    EXPECT_EQ(rows[i].dwIndex, expected[i].index);
    EXPECT_EQ(
        std::vector<std::uint8_t>(rows[i].bPhysAddr, rows[i].bPhysAddr + rows[i].dwPhysAddrLen),
        expected[i].hardware);
  }
}

TEST_F(IpHelperTest, OrderedArpTableSortsByAddress) {
  iphlpapi_testing::UseFixture(Table::kArp,
                               Fixture("arp",
                                       "IP address HW type Flags HW address Mask Device\n"
                                       "192.0.2.20 0x1 0x2 02:00:00:00:00:01 * lo\n"
                                       "10.0.0.1 0x1 0x2 02:00:00:00:00:02 * lo\n"
                                       "192.0.2.3 0x1 0x2 02:00:00:00:00:03 * lo\n"));
  ULONG size = 0;
  ASSERT_EQ(GetIpNetTable(nullptr, &size, TRUE), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 4 + 3 * sizeof(MIB_IPNETROW));
  Buffer buffer(size);
  ASSERT_EQ(GetIpNetTable(static_cast<MIB_IPNETTABLE*>(buffer.data()), &size, TRUE), NO_ERROR);
  const auto* table = static_cast<const MIB_IPNETTABLE*>(buffer.data());
  ASSERT_EQ(table->dwNumEntries, 3u);
  EXPECT_EQ(Ipv4Text(table->table[0].dwAddr), "10.0.0.1");
  EXPECT_EQ(Ipv4Text(table->table[1].dwAddr), "192.0.2.3");
  EXPECT_EQ(Ipv4Text(table->table[2].dwAddr), "192.0.2.20");
}

TEST_F(IpHelperTest, RefusedCallsAndInjectedFailures) {
  DWORD size = 0;
  ULONG lsize = 0;
  EXPECT_EQ(GetExtendedTcpTable(nullptr, nullptr, FALSE, AF_INET_WS, TCP_TABLE_OWNER_MODULE_ALL, 0),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET_WS, TCP_TABLE_OWNER_PID_ALL, 0),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET6_WS, TCP_TABLE_OWNER_MODULE_ALL, 0),
            ERROR_NOT_SUPPORTED);
  EXPECT_EQ(GetExtendedUdpTable(nullptr, &size, FALSE, AF_INET_WS, UDP_TABLE_OWNER_PID, 0),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetIpNetTable(nullptr, nullptr, FALSE), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetAdaptersAddresses(AF_INET_WS, 0, nullptr, nullptr, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetAdaptersAddresses(99, 0, nullptr, nullptr, &lsize), ERROR_INVALID_PARAMETER);

  // An unaligned buffer is refused before anything is written.
  iphlpapi_testing::UseFixture(
      Table::kTcp, Fixture("tcp", std::string(kTcpHeader) +
                                      "0: 0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 0\n"));
  Buffer big(4096);
  size = 4000;
  EXPECT_EQ(
      GetExtendedTcpTable(big.bytes() + 4, &size, FALSE, AF_INET_WS, TCP_TABLE_OWNER_MODULE_ALL, 0),
      ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(big.Untouched());

  // Each injected failure reaches its next call once.
  iphlpapi_testing::FailNextCall(Table::kTcp, ERROR_NOT_ENOUGH_MEMORY);
  iphlpapi_testing::FailNextCall(Table::kAdapters, ERROR_NO_DATA);
  iphlpapi_testing::FailNextCall(Table::kArp, ERROR_NOT_SUPPORTED);
  EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET_WS, TCP_TABLE_OWNER_MODULE_ALL, 0),
            ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET_WS, TCP_TABLE_OWNER_MODULE_ALL, 0),
            ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(GetAdaptersAddresses(AF_INET_WS, 0, nullptr, nullptr, &lsize), ERROR_NO_DATA);
  EXPECT_EQ(GetIpNetTable(nullptr, &lsize, FALSE), ERROR_NOT_SUPPORTED);

  // An empty ARP cache is ERROR_NO_DATA.
  iphlpapi_testing::UseFixture(Table::kArp, Fixture("arp", "IP address HW type Flags\n"));
  DWORD result = 0;
  EXPECT_TRUE(ArpRows(&result).empty());
  EXPECT_EQ(result, static_cast<DWORD>(ERROR_NO_DATA));
}

// --- the host, checked against ss and ip ----------------------------------

// The socket-holding child of socket_owner.py.
class SocketOwner {
 public:
  SocketOwner() : child_({"/usr/bin/env", "python3", Script()}) {}
  // "pid listen client accepted udp udp_connected", or nullopt after 30 s.
  std::optional<std::vector<unsigned>> Ready() {
    const auto line = child_.ReadLine(std::chrono::seconds(30));
    if (!line) return std::nullopt;
    std::istringstream in(*line);
    std::vector<unsigned> values;
    for (unsigned v; in >> v;) values.push_back(v);
    if (values.size() != 6) return std::nullopt;
    return values;
  }

 private:
  static std::string Script() {
    const char* data = std::getenv("VELTA_TEST_DATA");
    return std::string(data ? data : "tests/data") + "/socket_owner.py";
  }
  platform::etw::testing::ChildProcess child_;
};

using Endpoints = std::set<std::tuple<std::string, unsigned, std::string, unsigned>>;

// `ss` lines "State Recv-Q Send-Q Local:Port Peer:Port" whose local port is
// one of `ports`.
Endpoints SsEndpoints(const std::string& output, const std::set<unsigned>& ports) {
  Endpoints endpoints;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string state, recv, send, local, peer;
    if (!(fields >> state >> recv >> send >> local >> peer)) continue;
    // A closed connection of another process may still wait on a port the
    // child uses now; it belongs to nobody.
    if (state == "TIME-WAIT") continue;
    const auto split = [](const std::string& endpoint, std::string* address) -> unsigned {
      const auto colon = endpoint.rfind(':');
      *address = endpoint.substr(0, colon);
      const std::string port = endpoint.substr(colon + 1);
      return port == "*" ? 0 : static_cast<unsigned>(std::stoul(port));
    };
    std::string local_address, peer_address;
    const unsigned local_port = split(local, &local_address);
    const unsigned peer_port = split(peer, &peer_address);
    if (peer_address == "*") peer_address = "0.0.0.0";
    if (ports.count(local_port))
      endpoints.insert({local_address, local_port, peer_address, peer_port});
  }
  return endpoints;
}

// A child's listening and connected sockets are listed with its pid, its
// start time and the endpoints `ss` shows.
TEST_F(IpHelperTest, EndpointTablesListAChildsSocketsAsSsShowsThem) {
  if (!platform::testing::CommandOutput("ss -V >/dev/null 2>&1"))
    GTEST_SKIP() << "ss is not available";
  SocketOwner owner;
  const auto ready = owner.Ready();
  ASSERT_TRUE(ready) << "socket_owner.py did not start";
  const DWORD pid = (*ready)[0];
  // The accepted end shares the listener's port.
  const std::set<unsigned> tcp_ports{(*ready)[1], (*ready)[2], (*ready)[3]};
  const std::set<unsigned> udp_ports{(*ready)[4], (*ready)[5]};
  const std::uint64_t started = ProcessStartFileTime(pid);
  ASSERT_NE(started, 0u);

  Endpoints tcp;
  for (const auto& row : TcpRows()) {
    const unsigned local_port = ntohs(static_cast<std::uint16_t>(row.dwLocalPort));
    if (!tcp_ports.count(local_port) || row.dwState == MIB_TCP_STATE_TIME_WAIT) continue;
    EXPECT_EQ(row.dwOwningPid, pid);
    EXPECT_EQ(static_cast<std::uint64_t>(row.liCreateTimestamp), started);
    EXPECT_EQ(row.dwState, row.dwRemotePort == 0 ? MIB_TCP_STATE_LISTEN : MIB_TCP_STATE_ESTAB);
    tcp.insert({Ipv4Text(row.dwLocalAddr), local_port, Ipv4Text(row.dwRemoteAddr),
                ntohs(static_cast<std::uint16_t>(row.dwRemotePort))});
  }
  const auto ss_tcp = platform::testing::CommandOutput("ss -tanH 2>/dev/null");
  ASSERT_TRUE(ss_tcp);
  EXPECT_EQ(tcp.size(), 3u);
  EXPECT_EQ(tcp, SsEndpoints(*ss_tcp, tcp_ports));

  Endpoints udp;
  for (const auto& row : UdpRows()) {
    const unsigned local_port = ntohs(static_cast<std::uint16_t>(row.dwLocalPort));
    if (!udp_ports.count(local_port)) continue;
    EXPECT_EQ(row.dwOwningPid, pid);
    EXPECT_EQ(static_cast<std::uint64_t>(row.liCreateTimestamp), started);
    udp.insert({Ipv4Text(row.dwLocalAddr), local_port, "0.0.0.0", 0});
  }
  const auto ss_udp = platform::testing::CommandOutput("ss -uanH 2>/dev/null");
  ASSERT_TRUE(ss_udp);
  // The UDP table has no peer: the connected socket's local end is what both list.
  Endpoints ss_udp_local;
  for (auto [address, port, peer, peer_port] : SsEndpoints(*ss_udp, udp_ports))
    ss_udp_local.insert({address, port, "0.0.0.0", 0});
  EXPECT_EQ(udp.size(), 2u);
  EXPECT_EQ(udp, ss_udp_local);
}

// Where `ss -p` names the process of a socket, the TCP table names the same.
TEST_F(IpHelperTest, OwnersAgreeWithSsProcesses) {
  SocketOwner owner;
  const auto ready = owner.Ready();
  ASSERT_TRUE(ready);
  const DWORD child = (*ready)[0];
  const auto output = platform::testing::CommandOutput("ss -tanpH 2>/dev/null");
  if (!output) GTEST_SKIP() << "ss is not available";
  std::map<std::tuple<std::string, unsigned, std::string, unsigned>, std::set<DWORD>> pids;
  for (const auto& row : TcpRows())
    pids[{Ipv4Text(row.dwLocalAddr), ntohs(static_cast<std::uint16_t>(row.dwLocalPort)),
          Ipv4Text(row.dwRemoteAddr), ntohs(static_cast<std::uint16_t>(row.dwRemotePort))}]
        .insert(row.dwOwningPid);
  int checked = 0;
  std::istringstream lines(*output);
  for (std::string line; std::getline(lines, line);) {
    // A socket several processes hold (one inherited it) names them all.
    std::set<DWORD> ss_pids;
    for (auto at = line.find("pid="); at != std::string::npos; at = line.find("pid=", at + 4))
      ss_pids.insert(static_cast<DWORD>(std::stoul(line.substr(at + 4))));
    if (ss_pids.empty()) continue;
    std::istringstream fields(line);
    std::string state, recv, send, local, peer;
    fields >> state >> recv >> send >> local >> peer;
    if (local.find('[') != std::string::npos || local.find("::") != std::string::npos) continue;
    const auto local_colon = local.rfind(':'), peer_colon = peer.rfind(':');
    std::string peer_address = peer.substr(0, peer_colon);
    if (peer_address == "*") peer_address = "0.0.0.0";
    const std::string peer_port = peer.substr(peer_colon + 1);
    const auto key = std::make_tuple(
        local.substr(0, local_colon),
        static_cast<unsigned>(std::stoul(local.substr(local_colon + 1))), peer_address,
        peer_port == "*" ? 0u : static_cast<unsigned>(std::stoul(peer_port)));
    SCOPED_TRACE(line);
    const auto found = pids.find(key);
    // A socket can come or go between the two reads; the ones both list agree.
    if (found == pids.end()) continue;
    // The kernel writes the table a page at a time while other tests open
    // sockets: a connection can come without the listener it belongs to, and
    // its owner stays unknown in that read. Our child's sockets are all settled.
    if (found->second == std::set<DWORD>{0} && !ss_pids.count(child)) continue;
    EXPECT_TRUE(std::any_of(found->second.begin(), found->second.end(),
                            [&](DWORD pid) { return ss_pids.count(pid) != 0; }))
        << "ours: " << *found->second.begin();
    ++checked;
  }
  EXPECT_GE(checked, 3);
}

TEST_F(IpHelperTest, ArpTableHoldsTheNeighboursIpShows) {
  const auto output = platform::testing::CommandOutput("ip -j -4 neigh 2>/dev/null");
  if (!output) GTEST_SKIP() << "ip is not available";
  DWORD result = 0;
  std::set<std::tuple<std::string, unsigned, std::string>> ours;
  for (const auto& row : ArpRows(&result)) {
    std::string mac;
    for (DWORD i = 0; i < row.dwPhysAddrLen; ++i) {
      char part[4];
      std::snprintf(part, sizeof(part), i ? ":%02x" : "%02x", row.bPhysAddr[i]);
      mac += part;
    }
    if (!mac.empty()) ours.insert({Ipv4Text(row.dwAddr), row.dwIndex, mac});
  }
  int checked = 0;
  const auto neighbours = web::json::value::parse(*output);
  for (const auto& item : neighbours.as_array()) {
    if (!item.has_field("lladdr")) continue;
    const std::string dst = item.at("dst").as_string();
    const std::string dev = item.at("dev").as_string();
    SCOPED_TRACE(dst);
    EXPECT_TRUE(ours.count({dst, if_nametoindex(dev.c_str()), item.at("lladdr").as_string()}));
    ++checked;
  }
  EXPECT_TRUE(result == NO_ERROR || (checked == 0 && result == ERROR_NO_DATA));
}

// Every adapter `ip -j addr` shows, with its index, hardware address,
// unicast addresses (prefix lengths and lifetimes), on-link prefixes and
// default gateways; every list pointer lies inside the caller's buffer.
TEST_F(IpHelperTest, AdaptersAreTheInterfacesIpShows) {
  const auto output = platform::testing::CommandOutput("ip -j addr 2>/dev/null");
  const auto routes_output =
      platform::testing::CommandOutput("ip -j route show default 2>/dev/null");
  if (!output || !routes_output) GTEST_SKIP() << "ip is not available";
  const ULONG flags = GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_INCLUDE_PREFIX;
  ULONG size = 0;
  ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, nullptr, &size), ERROR_BUFFER_OVERFLOW);
  Buffer short_buffer(size - 1);
  ULONG short_size = size - 1;
  EXPECT_EQ(
      GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                           static_cast<IP_ADAPTER_ADDRESSES*>(short_buffer.data()), &short_size),
      ERROR_BUFFER_OVERFLOW);
  EXPECT_TRUE(short_buffer.Untouched());
  Buffer buffer(size + 64);  // the host may have gained an address meanwhile
  size += 64;
  ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                 static_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size),
            NO_ERROR);
  const auto inside = [&](const void* p, std::size_t bytes) {
    const auto* at = static_cast<const std::uint8_t*>(p);
    return at >= buffer.bytes() && at + bytes <= buffer.bytes() + buffer.size;
  };

  std::map<std::string, std::vector<std::string>> gateways;  // by interface
  const auto default_routes = web::json::value::parse(*routes_output);
  for (const auto& route : default_routes.as_array())
    if (route.has_field("gateway"))
      gateways[route.at("dev").as_string()].push_back(route.at("gateway").as_string());

  std::map<unsigned, const IP_ADAPTER_ADDRESSES*> adapters;
  for (auto* a = static_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    ASSERT_TRUE(inside(a, sizeof(*a)));
    EXPECT_EQ(a->Length, sizeof(IP_ADAPTER_ADDRESSES));
    adapters[a->IfIndex] = a;
  }
  const auto interfaces = web::json::value::parse(*output);
  EXPECT_EQ(adapters.size(), interfaces.as_array().size());
  for (const auto& item : interfaces.as_array()) {
    const std::string name = item.at("ifname").as_string();
    SCOPED_TRACE(name);
    const auto found = adapters.find(static_cast<unsigned>(item.at("ifindex").as_integer()));
    ASSERT_NE(found, adapters.end());
    const IP_ADAPTER_ADDRESSES* a = found->second;
    ASSERT_TRUE(inside(a->AdapterName, 39));
    EXPECT_EQ(a->AdapterName, WideToUtf8(AdapterGuidText(name)));
    ASSERT_TRUE(inside(a->FriendlyName, sizeof(wchar_t)));
    EXPECT_EQ(std::wstring(a->FriendlyName), Utf8ToWide(name));
    EXPECT_EQ(a->Mtu, static_cast<ULONG>(item.at("mtu").as_integer()));
    EXPECT_EQ(a->IfType == IF_TYPE_SOFTWARE_LOOPBACK,
              item.at("link_type").as_string() == "loopback");
    std::string mac;
    for (ULONG i = 0; i < a->PhysicalAddressLength; ++i) {
      char part[4];
      std::snprintf(part, sizeof(part), i ? ":%02x" : "%02x", a->PhysicalAddress[i]);
      mac += part;
    }
    const std::string ip_mac = item.has_field("address") ? item.at("address").as_string() : "";
    if (ip_mac.find_first_not_of("0:") != std::string::npos) {
      EXPECT_EQ(mac, ip_mac);
    }
    EXPECT_EQ(a->Dhcpv4Server.lpSockaddr, nullptr);

    std::multiset<std::tuple<std::string, unsigned, std::uint32_t, std::uint32_t>> want, got;
    for (const auto& info : item.at("addr_info").as_array())
      want.insert(
          {info.at("local").as_string(), info.at("prefixlen").as_integer(),
           static_cast<std::uint32_t>(info.at("valid_life_time").as_number().to_uint64()),
           static_cast<std::uint32_t>(info.at("preferred_life_time").as_number().to_uint64())});
    std::set<unsigned> prefix_lengths;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      ASSERT_TRUE(inside(u, sizeof(*u)));
      ASSERT_TRUE(inside(u->Address.lpSockaddr, u->Address.iSockaddrLength));
      const auto* sa = u->Address.lpSockaddr;
      const std::wstring text =
          sa->sa_family == AF_INET_WS
              ? AddressBytesText(reinterpret_cast<const std::uint8_t*>(
                                     &reinterpret_cast<const SOCKADDR_IN*>(sa)->sin_addr),
                                 4)
              : AddressBytesText(reinterpret_cast<const SOCKADDR_IN6*>(sa)->sin6_addr.Byte, 16);
      got.insert({WideToUtf8(text), u->OnLinkPrefixLength, u->ValidLifetime, u->PreferredLifetime});
      prefix_lengths.insert(u->OnLinkPrefixLength);
    }
    // Lifetimes count down while the two are read: a second apart at most.
    ASSERT_EQ(got.size(), want.size());
    for (auto g = got.begin(), w = want.begin(); g != got.end(); ++g, ++w) {
      EXPECT_EQ(std::get<0>(*g), std::get<0>(*w));
      EXPECT_EQ(std::get<1>(*g), std::get<1>(*w));
      EXPECT_NEAR(static_cast<double>(std::get<2>(*g)), static_cast<double>(std::get<2>(*w)), 2);
      EXPECT_NEAR(static_cast<double>(std::get<3>(*g)), static_cast<double>(std::get<3>(*w)), 2);
    }
    for (auto* p = a->FirstPrefix; p; p = p->Next) {
      ASSERT_TRUE(inside(p, sizeof(*p)));
      ASSERT_TRUE(inside(p->Address.lpSockaddr, p->Address.iSockaddrLength));
      EXPECT_TRUE(prefix_lengths.count(p->PrefixLength));
    }
    std::vector<std::string> our_gateways;
    for (auto* g = a->FirstGatewayAddress; g; g = g->Next) {
      ASSERT_TRUE(inside(g, sizeof(*g)));
      ASSERT_TRUE(inside(g->Address.lpSockaddr, g->Address.iSockaddrLength));
      if (g->Address.lpSockaddr->sa_family == AF_INET_WS)
        our_gateways.push_back(WideToUtf8(AddressBytesText(
            reinterpret_cast<const std::uint8_t*>(
                &reinterpret_cast<const SOCKADDR_IN*>(g->Address.lpSockaddr)->sin_addr),
            4)));
    }
    EXPECT_EQ(our_gateways, gateways[name]);
  }
}

TEST_F(IpHelperTest, FamilySelectsTheUnicastAddresses) {
  for (ULONG family : {static_cast<ULONG>(AF_INET_WS), static_cast<ULONG>(AF_INET6_WS)}) {
    ULONG size = 0;
    ASSERT_EQ(GetAdaptersAddresses(family, 0, nullptr, nullptr, &size), ERROR_BUFFER_OVERFLOW);
    Buffer buffer(size);
    ASSERT_EQ(GetAdaptersAddresses(family, 0, nullptr,
                                   static_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size),
              NO_ERROR);
    for (auto* a = static_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
      EXPECT_EQ(a->FirstGatewayAddress, nullptr);
      EXPECT_EQ(a->FirstPrefix, nullptr);
      for (auto* u = a->FirstUnicastAddress; u; u = u->Next)
        EXPECT_EQ(u->Address.lpSockaddr->sa_family, static_cast<ADDRESS_FAMILY>(family));
    }
  }
}

}  // namespace
}  // namespace platform::net
