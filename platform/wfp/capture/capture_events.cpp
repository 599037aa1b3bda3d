#include "platform/wfp/capture/capture_events.h"

namespace platform::wfp::capture {

namespace {

constexpr std::uint16_t kFamilyInet = 2;
constexpr std::uint16_t kFamilyInet6 = 23;

void Put(Payload* out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void PutAddress(Payload* out, const Payload& address) {
  Put(out, address.size(), 4);
  out->insert(out->end(), address.begin(), address.end());
}

}  // namespace

const GUID kNetworkCaptureProvider = {
    0xF411FE5C, 0xE638, 0x4980, {0xAB, 0xC1, 0xE5, 0x69, 0xA2, 0xEA, 0x9F, 0x6C}};

Payload SocketAddress(int ip_version, const std::array<std::uint8_t, 16>& address,
                      std::uint16_t port) {
  Payload out;
  Put(&out, ip_version == 6 ? kFamilyInet6 : kFamilyInet, 2);
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port));
  if (ip_version == 6) {
    Put(&out, 0, 4);  // flow information
    out.insert(out.end(), address.begin(), address.end());
    Put(&out, 0, 4);  // scope id
  } else {
    out.insert(out.end(), address.begin(), address.begin() + 4);
    Put(&out, 0, 8);
  }
  return out;
}

Payload ConnectionStartPayload(std::uint64_t pid, std::uint64_t unique_pid,
                               std::uint64_t connection, const Payload& local,
                               const Payload& remote, std::uint8_t protocol, bool inbound) {
  Payload out;
  Put(&out, pid, 8);
  Put(&out, unique_pid, 8);
  Put(&out, connection, 8);
  PutAddress(&out, local);
  PutAddress(&out, remote);
  out.push_back(protocol);
  out.push_back(inbound ? 1 : 0);
  return out;
}

Payload ConnectionEndPayload(std::uint64_t connection) {
  Payload out;
  Put(&out, connection, 8);
  return out;
}

Payload DataChunkPayload(std::uint64_t connection, const std::uint8_t* data, std::uint32_t size) {
  Payload out = DataLengthPayload(connection, size);
  if (size > 0) out.insert(out.end(), data, data + size);
  return out;
}

Payload DataLengthPayload(std::uint64_t connection, std::uint32_t size) {
  Payload out;
  Put(&out, connection, 8);
  Put(&out, size, 4);
  return out;
}

Payload ListenPortPayload(std::uint64_t pid, std::uint64_t unique_pid, const Payload& local,
                          const GUID& interface_guid) {
  Payload out;
  Put(&out, pid, 8);
  Put(&out, unique_pid, 8);
  PutAddress(&out, local);
  const auto guid = GuidToBytes(interface_guid);
  out.insert(out.end(), guid.begin(), guid.end());
  return out;
}

}  // namespace platform::wfp::capture
