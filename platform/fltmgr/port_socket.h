// Sockets that carry communication ports across processes:
// <root>/run/fltmgr/<name>, SOCK_SEQPACKET, one frame per packet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace platform::kernel::frames {

// The socket of a port name ("\TavsenMessagePort" gives <root>/run/fltmgr/TavsenMessagePort).
std::filesystem::path SocketPathFor(std::u16string_view portName);
bool SendPacket(int fd, const std::vector<uint8_t>& packet);
// One whole packet; false on end of stream, error, or a packet over the frame limit.
bool ReceivePacket(int fd, std::vector<uint8_t>* packet);

}  // namespace platform::kernel::frames
