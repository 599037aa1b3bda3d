// A stand-in for the 64-bit loader program in the monitor's tests: started as
// "umloader.exe --uuid <endpoint>", it takes duplicated handles, serves the
// loader interface 5dc741af-c71f-4ccf-81e4-4bd3b7569b3c v1.0 at <endpoint>
// and appends each call to <host root>/umloader-calls.txt before answering:
//   inject <value> pid=<id of the process behind the handle, 0 for none>
//   dump <pid> <type> <path>   (and writes a placeholder dump there)
// The request bytes are read as the loader reads them, written here from the
// interface's description rather than from the service's encoder.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/base/handle.h"
#include "platform/base/host_root.h"
#include "platform/base/text.h"
#include "platform/rpc/server.h"

namespace {

const platform::rpc::InterfaceId kFakeLoaderInterface{
    {0x5dc741af, 0xc71f, 0x4ccf, {0x81, 0xe4, 0x4b, 0xd3, 0xb7, 0x56, 0x9b, 0x3c}}, 1, 0};
constexpr std::uint32_t kBadStubData = 1783;
constexpr std::uint32_t kInvalidHandle = 6;

std::uint32_t U32At(const std::vector<std::uint8_t>& in, std::size_t at) {
  return in[at] | in[at + 1] << 8 | in[at + 2] << 16 | static_cast<std::uint32_t>(in[at + 3]) << 24;
}

std::vector<std::uint8_t> StatusBytes(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

void Record(const std::string& line) {
  std::ofstream calls(platform::HostRoot() / "umloader-calls.txt", std::ios::app);
  calls << line << "\n";
}

std::uint32_t Inject(const std::vector<std::uint8_t>& in) {
  const auto value = static_cast<std::int64_t>(U32At(in, 0) | std::uint64_t{U32At(in, 4)} << 32);
  if (value == -1) {
    Record("inject -1 pid=0");
    return 0;
  }
  HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(value));
  const DWORD pid = platform::GetProcessId(handle);
  Record("inject " + std::to_string(value) + " pid=" + std::to_string(pid));
  if (pid == 0) return kInvalidHandle;
  platform::CloseHandle(handle);
  return 0;
}

std::uint32_t Dump(const std::vector<std::uint8_t>& in) {
  if (in.size() < 12) return kBadStubData;
  const std::uint32_t length = U32At(in, 8);
  if (in.size() != 12 + 2 * std::size_t{length}) return kBadStubData;
  std::u16string path;
  for (std::uint32_t i = 0; i < length; ++i)
    path += static_cast<char16_t>(in[12 + 2 * i] | in[13 + 2 * i] << 8);
  const std::string text = platform::WideToUtf8(platform::FromUtf16(path));
  std::ofstream(text) << "MDMP placeholder";
  Record("dump " + std::to_string(U32At(in, 0)) + " " + std::to_string(U32At(in, 4)) + " " + text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The command line's items follow the program: "<path>" --uuid <endpoint>.
  if (argc < 3 || std::string(argv[argc - 2]) != "--uuid") return 2;
  if (platform::StartHandleInbox() != 0) return 3;
  platform::rpc::Server server(platform::Utf8ToWide(argv[argc - 1]));
  server.RegisterInterface(kFakeLoaderInterface, [](const platform::rpc::CallContext& call,
                                                    const std::vector<std::uint8_t>& in,
                                                    std::vector<std::uint8_t>* out) -> DWORD {
    std::uint32_t status = kBadStubData;
    if (call.procedure == 0 && in.size() == 8) status = Inject(in);
    if (call.procedure == 1) status = Dump(in);
    if (status == kBadStubData) return status;
    *out = StatusBytes(status);
    return 0;
  });
  if (server.Listen() != 0) return 4;
  Record("ready");
  for (;;) ::pause();  // ended by the controller
}
