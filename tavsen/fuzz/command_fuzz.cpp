// The driver's command port as the service reaches it: a command of the
// 12-byte header {code, reserved, payload length} and its payload, sent by
// a thread of the service process through the port library into the
// dispatcher, which checks the header and runs the handler of the code. The
// configuration and file-control commands, the file commands and the codes
// after the signature-key load (41 to 43, and codes past the last) are sent;
// those that act on processes are not (a fuzzed pid could end the service's
// own process). Any buffer must be answered with a status, within the output
// the caller gave.
//
// Input: the code (first byte, an index into the codes below), the output
// capacity (second byte, in 4-byte units), a byte of header changes (bit 0:
// the length field from the next four bytes, bit 1: the header cut short),
// then the payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/base/testing/process_host_root.h"
#include "platform/fltmgr/fltkernel.h"
#include "platform/fltmgr/fltuser.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/process.h"
#include "platform/kernel/runtime.h"
#include "platform/kernel/test_control.h"
#include "platform/security/sid.h"
#include "tavsen/ports/config_commands.h"
#include "tavsen/ports/dispatcher.h"
#include "tavsen/ports/endpoints.h"
#include "tavsen/ports/ports.h"
#include "tavsen/process/process_table.h"
#include "tavsen/runtime/cookie_table.h"
#include "tavsen/runtime/runtime.h"

namespace {

namespace k = platform::kernel;
namespace fu = platform::fltuser;

constexpr ULONG kCodes[] = {0,  1,  11, 19, 20, 22, 27, 28, 29, 30, 31,
                            32, 34, 35, 36, 38, 41, 42, 43, 44, 0xFFFFFFFF};
constexpr char16_t kParametersPath[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tavsen\\Parameters";

class Machine {
 public:
  Machine() {
    platform::testing::UseProcessHostRoot("tavsen-command-fuzz-");
    k::PoolResetForTesting();
    kernel_ = std::make_unique<k::Kernel>();
    service_sid_ = platform::security::SidToBinary(platform::security::SidFromUid(1234));
    tavsen::TavsenSetProductServiceSid(service_sid_.data());
    k::FLT_REGISTRATION registration{};
    registration.Size = sizeof registration;
    registration.Version = k::FLT_REGISTRATION_VERSION;
    if (k::FltRegisterFilter(&driver_, &registration, &filter_) != STATUS_SUCCESS ||
        tavsen::TavsenCreateCookieTable(128) != STATUS_SUCCESS ||
        tavsen::TavsenInitEndpointTable() != STATUS_SUCCESS ||
        tavsen::TavsenCreateCommunicationPorts(filter_) != STATUS_SUCCESS ||
        tavsen::TavsenInitializeProcessTable() != STATUS_SUCCESS)
      std::abort();
    k::UNICODE_STRING path;
    k::RtlInitUnicodeString(&path, kParametersPath);
    if (tavsen::TavsenInitFileControlFlags(&path) != STATUS_SUCCESS) std::abort();
    k::test::ProcessStart start;
    start.imagePath = u"\\Device\\HarddiskVolume1\\Program Files\\velta\\velta.exe";
    start.commandLine = u"velta.exe";
    const auto outcome = k::test::StartProcess(start);
    if (outcome.status != STATUS_SUCCESS) std::abort();
    thread_id_ = outcome.threadId;
    Run([&] {
      if (FAILED(fu::FilterConnectCommunicationPort(L"\\TavsenCommandPort", 0, nullptr, 0, nullptr,
                                                    &command_)))
        std::abort();
    });
  }

  // Runs f on a host thread that stands for the service's thread.
  template <class F>
  void Run(F f) {
    std::thread worker([&] {
      k::PETHREAD thread = nullptr;
      if (k::PsLookupThreadByThreadId(k::KsimIdToHandle(thread_id_), &thread) != STATUS_SUCCESS)
        std::abort();
      {
        k::KsimScopedContext scope(thread, k::UserMode);
        f();
      }
      k::ObDereferenceObject(thread);
    });
    worker.join();
  }

  void Send(const std::vector<ULONG>& words, DWORD size, DWORD output_size) {
    // One word beyond the capacity, so a write past it is caught.
    std::vector<ULONG> output(output_size / 4 + 1, 0xA5A5A5A5u);
    DWORD returned = 0;
    Run([&] {
      (void)fu::FilterSendMessage(command_, words.data(), size,
                                  output_size ? output.data() : nullptr, output_size, &returned);
    });
    if (output.back() != 0xA5A5A5A5u) std::abort();
  }

 private:
  std::unique_ptr<k::Kernel> kernel_;
  std::vector<uint8_t> service_sid_;
  int driver_ = 0;
  k::PFLT_FILTER filter_ = nullptr;
  ULONG thread_id_ = 0;
  HANDLE command_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Machine machine;
  if (size < 3 || size > 65536) return 0;
  const ULONG code = kCodes[data[0] % (sizeof kCodes / sizeof kCodes[0])];
  const DWORD output_size = static_cast<DWORD>(data[1]) * 4;
  const std::uint8_t changes = data[2];
  const std::uint8_t* rest = data + 3;
  std::size_t rest_size = size - 3;
  ULONG length_field = 0;
  const bool own_length = (changes & 1) != 0 && rest_size >= 4;
  if (own_length) {
    std::memcpy(&length_field, rest, 4);
    rest += 4;
    rest_size -= 4;
  }
  // 4-byte aligned storage of the header and the payload.
  std::vector<ULONG> words((12 + rest_size + 3) / 4, 0);
  auto* bytes = reinterpret_cast<std::uint8_t*>(words.data());
  const ULONG header[3] = {code, 0, own_length ? length_field : static_cast<ULONG>(rest_size)};
  std::memcpy(bytes, header, 12);
  if (rest_size != 0) std::memcpy(bytes + 12, rest, rest_size);
  const DWORD sent = (changes & 2) != 0 ? static_cast<DWORD>(changes >> 4) % 12
                                        : static_cast<DWORD>(12 + rest_size);
  machine.Send(words, sent, output_size);
  return 0;
}
