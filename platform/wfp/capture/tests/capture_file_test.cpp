/*
 * Checks the capture file reader against tcpdump as an independent judge: both read the same
 * recording, and their lists of port pairs must agree in content and order. The first test also
 * feeds the packets to a FlowTable and checks the flow events. The tests need tcpdump on the
 * machine, since without it the expected list is empty and the comparison fails.
 */
#include "platform/wfp/capture/capture_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/wfp/capture/flow_table.h"

namespace platform::wfp::capture {
namespace {

const std::filesystem::path kData = CAPTURE_TEST_DATA;

// "<source port> > <destination port>" of each TCP or UDP packet, as tcpdump -nr shows them.
std::vector<std::string> TcpdumpPorts(const std::filesystem::path& file) {
  std::vector<std::string> ports;
  // With -n tcpdump prints ports as numbers, which is what the packets are compared as.
  const std::string command = "tcpdump -nr '" + file.string() + "' 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return ports;
  char line[512];
  while (std::fgets(line, sizeof line, out)) {
    std::string text(line);
    // The reader counts such packets as malformed and does not hand them to the callback, so they
    // must not be expected either.
    if (text.find("[|tcp]") != std::string::npos) continue;  // cut short
    const auto gt = text.find(" > ");
    // The search starts at the arrow and wants a space after the colon, so it passes over the
    // colons of the time and of IPv6 addresses. In "10.0.0.1.40000 > 10.0.0.2.80: " the last dots
    // before arrow and colon yield "40000 > 80".
    const auto colon = text.find(": ", gt);
    if (gt == std::string::npos || colon == std::string::npos) continue;
    const auto source = text.rfind('.', gt);
    const auto destination = text.rfind('.', colon);
    ports.push_back(text.substr(source + 1, gt - source - 1) + " > " +
                    text.substr(destination + 1, colon - destination - 1));
  }
  ::pclose(out);
  return ports;
}

TEST(CaptureFile, ReplaysThePacketsTcpdumpReads) {
  std::vector<std::string> ports;
  FlowTable flows;
  std::string events;
  ParseCounters counters;
  ASSERT_EQ(ReadCaptureFile(
                kData / "ethernet.pcap",
                [&](const Packet& packet, std::uint64_t time_us) {
                  ports.push_back(std::to_string(packet.source_port) + " > " +
                                  std::to_string(packet.destination_port));
                  // One packet can cause several updates or none, so the letters follow the
                  // events, not the packets.
                  for (const FlowUpdate& u : flows.Add(packet, time_us))
                    events += u.event == FlowEvent::kStarted ? "S"
                              : u.event == FlowEvent::kData  ? "D"
                                                             : "E";
                },
                &counters),
            0u);
  EXPECT_EQ(ports, TcpdumpPorts(kData / "ethernet.pcap"));
  EXPECT_EQ(counters.packets, 8u);
  EXPECT_EQ(counters.malformed, 1u);
  // The web flow with its request, the DNS datagram (open until idle), the
  // IPv6 flow its reset ends.
  EXPECT_EQ(events, "SDESDSE");
  // The DNS flow is the one left, as its two letters have no E after them.
  EXPECT_EQ(flows.size(), 1u);
}

// The pcapng form (section, interface and enhanced packet blocks), read
// through the descriptor as the capture service opens its recordings.
TEST(CaptureFile, APcapngRecordingIsReadAsTcpdumpReadsIt) {
  std::vector<std::string> ports;
  ParseCounters counters;
  const int fd = ::open((kData / "sniffer.pcapng").c_str(), O_RDONLY);
  // A bad descriptor would make the read below fail for the wrong reason.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ReadCaptureDescriptor(
                fd,
                [&](const Packet& packet, std::uint64_t) {
                  ports.push_back(std::to_string(packet.source_port) + " > " +
                                  std::to_string(packet.destination_port));
                },
                &counters),
            0u);
  EXPECT_EQ(ports, TcpdumpPorts(kData / "sniffer.pcapng"));
  EXPECT_EQ(counters.packets, 16u);
  EXPECT_EQ(counters.malformed, 0u);
}

TEST(CaptureFile, RefusesWhatIsNoCapture) {
  ParseCounters counters;
  const auto ignore = [](const Packet&, std::uint64_t) {};
  EXPECT_EQ(ReadCaptureFile(kData / "missing.pcap", ignore, &counters), ERROR_FILE_NOT_FOUND);
  const std::filesystem::path text = std::filesystem::temp_directory_path() / "not-a-capture.pcap";
  // The temporary stream is destroyed at the end of this statement, so the text is on file before
  // the reader opens it.
  std::ofstream(text) << "not a capture";
  std::string error;
  EXPECT_EQ(ReadCaptureFile(text, ignore, &counters, &error), ERROR_BAD_FORMAT);
  EXPECT_FALSE(error.empty());
  std::filesystem::remove(text);
}

}  // namespace
}  // namespace platform::wfp::capture
