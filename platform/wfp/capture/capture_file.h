// Recorded captures (pcap or pcapng) read through libpcap's offline reader,
// each packet parsed and handed on with its capture time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/base/win_types.h"
#include "platform/wfp/capture/packet.h"

namespace platform::wfp::capture {

using PacketSink = std::function<void(const Packet& packet, std::uint64_t time_us)>;

// Reads the whole file: every TCP or UDP packet goes to `sink` (its payload
// valid during the call), every packet is counted. ERROR_FILE_NOT_FOUND or
// ERROR_BAD_FORMAT (with libpcap's text in *error) when the file cannot be
// read, ERROR_NOT_SUPPORTED for a link type other than Ethernet, Linux
// cooked or raw IP.
DWORD ReadCaptureFile(const std::filesystem::path& file, const PacketSink& sink,
                      ParseCounters* counters, std::string* error = nullptr);
// The same for an open file, whose descriptor it takes (and closes).
DWORD ReadCaptureDescriptor(int fd, const PacketSink& sink, ParseCounters* counters,
                            std::string* error = nullptr);

}  // namespace platform::wfp::capture
