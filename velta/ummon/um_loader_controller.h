// The 64-bit loader program's controller: starts "x64\umloader.exe" from the
// service's folder with its own endpoint, asks it over local RPC (interface
// 5dc741af v1.0) to load the monitor module into a process or to write a dump,
// and ends it when the controller goes.
#pragma once

#include <string>

#include "platform/base/handle.h"
#include "platform/rpc/rpc.h"
#include "platform/security/process.h"
#include "velta/sensor_api.h"
#include "velta/ummon/ummon_service.h"

namespace VELTA::BL::detail {

inline const platform::rpc::InterfaceId kLoaderInterface{
    {0x5dc741af, 0xc71f, 0x4ccf, {0x81, 0xe4, 0x4b, 0xd3, 0xb7, 0x56, 0x9b, 0x3c}}, 1, 0};
inline constexpr DWORD kLoaderExitCode = 45050;

// Operation 0 carries a handle value as a signed 64-bit number; operation 1 the
// process id, the dump type, the path's length in characters and the characters.
std::vector<std::uint8_t> EncodeInjectRequest(std::int64_t handle_value);
std::vector<std::uint8_t> EncodeDumpRequest(DWORD pid, DWORD dump_type, const std::wstring& path);

class UmLoaderController : public UmLoader {
 public:
  // `service_folder` ends with a backslash. Loaders that an earlier run left
  // behind are found among the sensor's processes and ended first (none are
  // looked for without a sensor).
  UmLoaderController(const std::wstring& endpoint, const std::wstring& service_folder,
                     Kernel::ISensorProcess* sensor = nullptr);
  ~UmLoaderController() override;
  UmLoaderController(const UmLoaderController&) = delete;
  UmLoaderController& operator=(const UmLoaderController&) = delete;

  DWORD Inject(const platform::security::ProcessHandle& process) override;
  DWORD DumpProcess(DWORD pid, DWORD dump_type, const std::wstring& path) override;

  bool LoaderStarted() const { return loader_.valid(); }
  const std::wstring& CommandLine() const { return command_line_; }

 private:
  DWORD CallInject(std::int64_t handle_value);
  // The endpoints of the local endpoint map that serve the loader interface.
  static std::vector<std::wstring> FindOrphanEndpoints();
  // Ends the processes of the loader program serving one of those endpoints
  // whose token carries the main service's service SID.
  static void TerminateOrphans(const std::wstring& loader_path, Kernel::ISensorProcess* sensor);

  platform::rpc::BindingHandle binding_;
  platform::security::ProcessHandle loader_;
  HANDLE loader_handle_ = nullptr;  // the loader in the handle table, for duplication
  std::wstring command_line_;
};

}  // namespace VELTA::BL::detail
