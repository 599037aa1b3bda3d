/*
 * Feeds fixed texts in the layout of the Linux /proc files to the parsers for sockets, ARP
 * entries, routes and process start times. Good and broken lines stand side by side, so the tests
 * show that a broken line is dropped without spoiling its neighbours. The last test also reads the
 * running process and holds its start time between the host's boot and the current time.
 */
#include "platform/net/proc_net.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/time.h"
#include "platform/net/adapters.h"

namespace platform::net {
namespace {

// Passes the array's own size along, so one helper prints the gateways of both the IPv4 and the
// IPv6 routes.
std::wstring GatewayText(const DefaultRoute& route) {
  return AddressBytesText(route.gateway.data(), route.gateway.size());
}

TEST(ProcNetSockets, FieldsAreReadAndMalformedLinesSkipped) {
  // The column heading is part of the input and must not become an entry: three lines go in, two
  // sockets come out.
  const auto sockets = ParseProcNetSockets(
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:1F90 0200000A:C350 01 00000000:00000000 00:00000000 00000000  1000  0 "
      "4242 1 0000000000000000 20 4 30 10 -1\n"
      "   1: 00000000:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000     0 0 17 2\n");
  ASSERT_EQ(sockets.size(), 2u);
  EXPECT_EQ(sockets[0].local_address, 0x0100007Fu);  // 127.0.0.1 as it lies in memory
  // Unlike the address, the port is a plain hexadecimal number: 1F90 is 8080, C350 is 50000 and
  // 0035 is 53.
  EXPECT_EQ(sockets[0].local_port, 8080);
  EXPECT_EQ(sockets[0].remote_address, 0x0200000Au);
  EXPECT_EQ(sockets[0].remote_port, 50000);
  EXPECT_EQ(sockets[0].state, 1);
  EXPECT_EQ(sockets[0].uid, 1000u);
  EXPECT_EQ(sockets[0].inode, 4242u);
  EXPECT_EQ(sockets[1].local_port, 53);
  EXPECT_EQ(sockets[1].state, 7);

  // Each line breaks one field; none is read.
  const char* const kMalformed[] = {
      "0: 0100007F:1F90 0200000A:C350 01 0:0 0:0 0 0 0\n",             // too few fields
      "0 0100007F:1F90 0200000A:C350 01 0:0 0:0 0 0 0 1\n",            // slot without ':'
      "x: 0100007F:1F90 0200000A:C350 01 0:0 0:0 0 0 0 1\n",           // slot not a number
      "0: 0100007F1F90 0200000A:C350 01 0:0 0:0 0 0 0 1\n",            // no ':' in the endpoint
      "0: 100007F:1F90 0200000A:C350 01 0:0 0:0 0 0 0 1\n",            // short address
      "0: 0100007F:1F9 0200000A:C350 01 0:0 0:0 0 0 0 1\n",            // short port
      "0: 0100007F:1F90 0200000A:C35Z 01 0:0 0:0 0 0 0 1\n",           // not hexadecimal
      "0: 0100007F:1F90 0200000A:C350 00 0:0 0:0 0 0 0 1\n",           // state 0
      "0: 0100007F:1F90 0200000A:C350 0D 0:0 0:0 0 0 0 1\n",           // state 13
      "0: 0100007F:1F90 0200000A:C350 1 0:0 0:0 0 0 0 1\n",            // one-digit state
      "0: 0100007F:1F90 0200000A:C350 01 0:0 0:0 0 4294967296 0 1\n",  // uid over 32 bits
      "0: 0100007F:1F90 0200000A:C350 01 0:0 0:0 0 0 0 18446744073709551616\n",  // inode
      "0: 0100007F:1F90 0200000A:C350 01 0:0 0:0 0 -1 0 1\n",                    // negative uid
      "",
      ":\n",
  };
  // Each line is parsed alone, so an empty result can only mean that this very line was rejected.
  for (const char* line : kMalformed) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(ParseProcNetSockets(line).empty());
  }
}

TEST(ProcNetArp, EntriesAreReadAndMalformedLinesSkipped) {
  const auto entries = ParseProcNetArp(
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.0.2.1        0x1         0x2         02:fc:00:00:00:05     *        eth0\n"
      "192.0.2.2        0x1         0x0         00:00:00:00:00:00     *        eth0\n"
      "192.0.2.3        0x1         0x2         02:fc:00:00:00:05     *\n"
      "192.0.2.4        1           0x2         02:fc:00:00:00:05     *        eth0\n"
      "192.0.2.5        0x1         0x2         02:fc:00:00:00:05:    *        eth0\n"
      "192.0.2.6        0x1         0x2         02:fc:00:00:00:05:06:07:08 *   eth0\n"
      "192.0.2.7        0x1         0x2         02:fc:00:00:00:05     *        "
      "averyveryverylongname\n");
  // The last five lines fall out: no device, a hardware type without 0x, a trailing colon in the
  // address, nine address bytes, and a device name of 21 characters, where Linux allows 15.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].address, 0x010200C0u);
  EXPECT_EQ(entries[0].flags, 2u);
  EXPECT_EQ(entries[0].hardware, (std::vector<std::uint8_t>{0x02, 0xfc, 0, 0, 0, 5}));
  EXPECT_EQ(entries[0].device, "eth0");
  EXPECT_TRUE(entries[1].hardware.empty());  // incomplete: no address yet
}

TEST(ProcNetRoutes, DefaultRoutesAreReadLowestMetricFirst) {
  const auto routes = ParseIpv4Routes(
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth1\t00000000\t0101A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth2\t00000000\t0102A8C0\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
      "eth3\t00000000\t0102A8C0\t0003\t0\t0\t-5\t00000000\t0\t0\t0\n"
      "bad line\n");
  // Only eth1 and eth0's first line remain. The others have a destination that is not zero, flags
  // without the gateway bit 0002, a negative metric, or too few fields.
  ASSERT_EQ(routes.size(), 2u);
  // eth1 stands first in the text with metric 200, but eth0 with metric 100 must come out ahead of
  // it.
  EXPECT_EQ(routes[0].interface_name, "eth0");
  EXPECT_EQ(GatewayText(routes[0]), L"192.0.2.1");
  EXPECT_EQ(routes[0].metric, 100u);
  EXPECT_EQ(GatewayText(routes[1]), L"192.168.1.1");

  const auto routes6 = ParseIpv6Routes(
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fe800000000000000000000000000001 00000400 00000001 00000000 00450003     eth0\n"
      "fd000000000000000000000000000000 40 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fe80000000000000000000000000000x 00000400 00000001 00000000 00450003     eth0\n");
  // The second line is a /64 network (prefix length 40 in hexadecimal) and so no default route;
  // the third ends its gateway in an x.
  ASSERT_EQ(routes6.size(), 1u);
  EXPECT_EQ(GatewayText(routes6[0]), L"fe80::1");
  // The IPv6 table writes its metric in hexadecimal, 00000400 for 1024, while the IPv4 table
  // writes it in decimal.
  EXPECT_EQ(routes6[0].metric, 1024u);
}

TEST(ProcessStart, StartTimeIsCountedFromTheLastParenthesis) {
  // The start time is field 22 of the stat line. The name in parentheses is field 2, so it is the
  // 20th word after the last parenthesis, counting the state S as the first.
  std::uint64_t ticks = 0;
  // A process may name itself with spaces and parentheses.
  ASSERT_TRUE(ParseProcStatStartTicks(
      "77 (a) b (c) S 1 77 77 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 123456 1000 10", &ticks));
  EXPECT_EQ(ticks, 123456u);
  // Three ways to fail: the line ends before field 22, has no parenthesis to count from, or holds
  // a negative start time.
  EXPECT_FALSE(ParseProcStatStartTicks("77 (x) S 1 2 3", &ticks));
  EXPECT_FALSE(ParseProcStatStartTicks("no parenthesis at all", &ticks));
  EXPECT_FALSE(ParseProcStatStartTicks(
      "77 (x) S 1 77 77 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 -5 1000 10", &ticks));

  // Our own start lies between the boot and now.
  const std::uint64_t started = ProcessStartFileTime(static_cast<std::uint32_t>(::getpid()));
  EXPECT_GE(started, UnixSecondsToFileTime(static_cast<std::int64_t>(HostBootUnixSeconds())));
  EXPECT_LE(started, GetSystemTimeAsFileTime());
}

}  // namespace
}  // namespace platform::net
