// The product provider's events as the server agent's consumer reads them:
// any process may write an event under the provider's GUID, so the user data
// of events 1 to 5 (settings changed, task state changed, policy activated)
// is outside input to the consumer's property reads. Every record must end
// in a signal or one failure line.
//
// Input: the event id (first byte), then the user data.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dorran/systemmonitoragenteventconsumer.h"
#include "platform/base/testing/process_host_root.h"
#include "platform/etw/etw.h"

namespace {

// "Lumetrica-Security-Velta", {9A86DA82-584E-4E16-92CB-F2BF6AF6298F}.
constexpr GUID kProductProvider{
    0x9a86da82, 0x584e, 0x4e16, {0x92, 0xcb, 0xf2, 0xbf, 0x6a, 0xf6, 0x29, 0x8f}};

VELTA::ETW::Consumers::SystemMonitorAgentEventConsumer& Consumer() {
  // The manifest beside the program is loaded by the consumer itself; it is
  // never destroyed, so its work queue outlives every record.
  static auto* consumer = [] {
    platform::testing::UseProcessHostRoot("dorran-product-event-fuzz-");
    return new VELTA::ETW::Consumers::SystemMonitorAgentEventConsumer;
  }();
  return *consumer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& consumer = Consumer();
  if (size < 1 || size - 1 > 0xFFFF) return 0;
  std::vector<std::uint8_t> user(data + 1, data + size);
  EVENT_RECORD record{};
  record.EventHeader.ProviderId = kProductProvider;
  record.EventHeader.EventDescriptor.Id = data[0];
  record.EventHeader.EventDescriptor.Version = 1;
  record.EventHeader.Flags = EVENT_HEADER_FLAG_64_BIT_HEADER;
  record.UserData = user.empty() ? nullptr : user.data();
  record.UserDataLength = static_cast<USHORT>(user.size());
  consumer.OnEvent(record);
  return 0;
}
