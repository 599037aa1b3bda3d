// The driver's verdict requests as the service receives them: bytes the
// driver's message port delivers to the registered endpoint, read by
// QvcommGetRpcMessage (its tag, size and kind checks and its read into a
// larger block), then converted to the 32-bit form, answered and released as
// the service does (it follows a request's references only once they are
// found inside its payload). Any request must be handed out whole, every
// byte of its payload readable, or refused with the library's error.
//
// Input: the request as the driver sends it ("RpcM", size, kind, ids, the
// 64-bit payload), at most 64 KiB; with a first byte of 0xFF, the rest goes
// through a caller's buffer of 1 KiB instead of the library's blocks.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <vector>

#include "platform/base/testing/process_host_root.h"
#include "platform/kernel/runtime.h"
#include "velta/qvcomm/qvcomm.h"
#include "velta/qvcomm/rpc_request.h"
#include "velta/qvcomm/tests/test_sensor_driver.h"

namespace {

constexpr GUID kEndpointUuid = {
    0x5ec90aef, 0x1a5f, 0x44e5, {0xbc, 0x33, 0x51, 0xaf, 0xf2, 0x13, 0x8b, 0xb2}};
// How long the driver waits for an answer: a refused request gets none.
constexpr std::uint32_t kAnswerTimeoutMs = 30;

class Service {
 public:
  Service() {
    platform::testing::UseProcessHostRoot("qvcomm-message-fuzz-");
    kernel_ = std::make_unique<platform::kernel::Kernel>();
    driver_ = std::make_unique<qvcomm::testing::TestSensorDriver>();
    if (QvcommInitialize() != S_OK || QvcommConnectCommandPort(&client_) != S_OK) std::abort();
    Register();
  }

  void Deliver(const std::vector<std::uint8_t>& request, bool callers_buffer) {
    // The reader waits first, as the service's receive threads do; the
    // driver's send then finds its read pending.
    auto reader = std::async(std::launch::async, [&] { Read(callers_buffer); });
    while (client_->rundown.load() < 2 &&
           reader.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      std::this_thread::yield();
    }
    (void)driver_->SendRaw(request, kAnswerTimeoutMs);
    if (reader.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // The request never reached the read: unregistering ends it.
      QvcommUnregisterRpcEndpoint(client_);
      reader.wait();
      Register();
    }
  }

 private:
  void Register() {
    bool previous = false;
    if (QvcommRegisterRpcEndpoint(client_, L"velta", &kEndpointUuid, 0, 7, 5000) != S_OK ||
        QvcommSetClientActive(client_, true, &previous) != S_OK)
      std::abort();
  }

  void Read(bool callers_buffer) {
    alignas(16) static std::uint8_t buffer[1024];
    DWORD kind = 0;
    DWORD size = callers_buffer ? sizeof buffer : 0;
    void* payload = callers_buffer ? buffer : nullptr;
    if (QvcommGetRpcMessage(client_, &kind, &payload, &size) != S_OK) {
      if (payload != (callers_buffer ? buffer : nullptr)) std::abort();
      return;
    }
    if (kind >= qvcomm::kRequestKindCount) std::abort();
    // Every byte of the payload handed out is the request's.
    const auto* bytes = static_cast<const volatile std::uint8_t*>(payload);
    std::uint32_t sum = 0;
    for (DWORD i = 0; i < size; ++i) sum += bytes[i];
    (void)sum;
    // The service follows the references only when each lies inside.
    if (QvcommConvertRpcMessageToWow64Format(payload) == S_OK)
      (void)qvcomm::RequestReferencesInside(kind, static_cast<const std::uint8_t*>(payload), size);
    (void)QvcommReplyRpcMessage(client_, payload, 2);
    if (QvcommReleaseRpcMessage(payload) != S_OK) std::abort();
  }

  std::unique_ptr<platform::kernel::Kernel> kernel_;
  std::unique_ptr<qvcomm::testing::TestSensorDriver> driver_;
  QvcommClient* client_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Service service;
  if (size == 0 || size > 65536) return 0;
  const bool callers_buffer = data[0] == 0xFF;
  const std::size_t skip = callers_buffer ? 1 : 0;
  service.Deliver(std::vector<std::uint8_t>(data + skip, data + size), callers_buffer);
  return 0;
}
