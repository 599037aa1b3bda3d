#include "platform/wfp/capture/capture_file.h"

#include <pcap/pcap.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

namespace platform::wfp::capture {

namespace {

constexpr int kLinkTypeIpv4 = 228;
constexpr int kLinkTypeIpv6 = 229;

std::optional<LinkType> LinkOf(int datalink) {
  switch (datalink) {
    case DLT_EN10MB:
      return LinkType::kEthernet;
    case DLT_LINUX_SLL:
      return LinkType::kLinuxCooked;
    case DLT_RAW:
    case 14:  // DLT_RAW on some systems
    case static_cast<int>(LinkType::kRaw):
    case kLinkTypeIpv4:
    case kLinkTypeIpv6:
      return LinkType::kRaw;
    default:
      return std::nullopt;
  }
}

struct PcapClose {
  void operator()(pcap_t* p) const { pcap_close(p); }
};

DWORD ReadPackets(pcap_t* reader, const PacketSink& sink, ParseCounters* counters,
                  std::string* error);

}  // namespace

DWORD ReadCaptureFile(const std::filesystem::path& file, const PacketSink& sink,
                      ParseCounters* counters, std::string* error) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return ERROR_FILE_NOT_FOUND;
  char text[PCAP_ERRBUF_SIZE] = {};
  std::unique_ptr<pcap_t, PcapClose> reader(pcap_open_offline(file.c_str(), text));
  if (!reader) {
    if (error) *error = text;
    return ERROR_BAD_FORMAT;
  }
  return ReadPackets(reader.get(), sink, counters, error);
}

DWORD ReadCaptureDescriptor(int fd, const PacketSink& sink, ParseCounters* counters,
                            std::string* error) {
  FILE* stream = ::fdopen(fd, "rb");
  if (stream == nullptr) {
    ::close(fd);
    return ERROR_FILE_NOT_FOUND;
  }
  char text[PCAP_ERRBUF_SIZE] = {};
  // libpcap closes the stream with the reader.
  std::unique_ptr<pcap_t, PcapClose> reader(pcap_fopen_offline(stream, text));
  if (!reader) {
    std::fclose(stream);
    if (error) *error = text;
    return ERROR_BAD_FORMAT;
  }
  return ReadPackets(reader.get(), sink, counters, error);
}

namespace {

DWORD ReadPackets(pcap_t* reader, const PacketSink& sink, ParseCounters* counters,
                  std::string* error) {
  const std::optional<LinkType> link = LinkOf(pcap_datalink(reader));
  if (!link) return ERROR_NOT_SUPPORTED;
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  int rc = 0;
  while ((rc = pcap_next_ex(reader, &header, &data)) == 1) {
    Packet packet;
    // Only the captured bytes are there to read.
    const ParseResult result = ParsePacket(*link, data, header->caplen, &packet);
    if (counters) counters->Count(result);
    if (result != ParseResult::kPacket) continue;
    const std::uint64_t time_us = static_cast<std::uint64_t>(header->ts.tv_sec) * 1000000u +
                                  static_cast<std::uint64_t>(header->ts.tv_usec);
    sink(packet, time_us);
  }
  if (rc == PCAP_ERROR) {
    // A damaged record ends the file; what came before it was replayed.
    if (error) *error = pcap_geterr(reader);
    return ERROR_BAD_FORMAT;
  }
  return ERROR_SUCCESS;
}

}  // namespace

}  // namespace platform::wfp::capture
