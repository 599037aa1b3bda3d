// The server routines of the prevention interface. Two features answer on
// it, each under its own manager type: the prevention service and the
// user-mode API monitor (code injection). The driver channel reaches one of
// them by the object UUID it binds with. Every routine is asynchronous: it
// turns the driver's request into the feature's record, asks the feature and
// completes the call with the verdict the feature gives, or aborts it.
//
// The interface is registered with a security callback: only LocalSystem and
// the service's own account, bound at packet privacy, may call. Every
// interface of the process is reachable on every endpoint of the process, so
// the callback, not the endpoint, keeps other local accounts out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/rpc/runtime.h"
#include "velta/feature_views.h"
#include "velta/prevention_rpc/prevention_request.h"
#include "velta/prevention_rpc/verdict_records.h"

namespace VELTA::BL {

inline const GUID kPreventionManagerType{
    0x01ce47bb, 0xd5dc, 0x4b34, {0xa5, 0x56, 0x12, 0xf2, 0x61, 0xd0, 0x22, 0xc0}};
inline const GUID kCodeInjectionManagerType{
    0x1fe4061f, 0xb128, 0x40e3, {0x8a, 0x92, 0x6f, 0x5a, 0x95, 0xdc, 0xd5, 0x2a}};
// The object under which the driver asks the prevention service.
inline constexpr const wchar_t* kPreventionObjectUuid = L"5ec90aef-1a5f-44e5-bc33-51aff2138bb2";

// The feature a vector asks; null while it is absent.
using ActivityCheckFinder = std::function<std::shared_ptr<ActivityCheckView>()>;

// The statuses the routines end calls with.
inline constexpr platform::rpc::RPC_STATUS RPC_E_INVALID_PARAMETER = 0x80010010;
inline constexpr platform::rpc::RPC_STATUS RPC_E_UNEXPECTED = 0x8001FFFF;

namespace Prevention {

// The records of the requests, made of their texts (moved in when the caller
// gives the request up). `sid` is the UserSid as text (empty when the
// request carries none); `to_dos` makes a kernel path a Win32 path.
using PathConverter = std::function<std::wstring(const std::wstring&)>;
enum class Vector { kPrevention, kCodeInjection };
ProcessData ToProcessData(CheckCreateProcessRequest request, std::wstring sid, Vector vector,
                          const PathConverter& to_dos);
FileData ToFileData(CheckCreateFileRequest request, std::wstring sid, Vector vector);

}  // namespace Prevention

// The prevention vector: "Prevention: " lines, the client's token in the
// process record.
class PreventionRpc {
 public:
  explicit PreventionRpc(ActivityCheckFinder find) : find_(std::move(find)) {}
  void CheckCreateProcess(const platform::rpc::CallContext& call,
                          const std::vector<std::uint8_t>& in,
                          const platform::rpc::ServerAsyncCall& async) const;
  void CheckCreateSection(const platform::rpc::CallContext& call,
                          const std::vector<std::uint8_t>& in,
                          const platform::rpc::ServerAsyncCall& async) const;
  void CheckCreateFile(const platform::rpc::CallContext& call, const std::vector<std::uint8_t>& in,
                       const platform::rpc::ServerAsyncCall& async) const;
  // The three routines in procedure order.
  platform::rpc::RPC_MGR_EPV Vector() const;

 private:
  ActivityCheckFinder find_;
};

// The code-injection vector: "CodeInjection: " lines, both paths converted,
// the image header's values and the opened file's MD5.
class CodeInjectionRpc {
 public:
  // `to_dos` makes kernel paths Win32 paths (DevicePathResolver::TryToDosPath
  // when empty).
  explicit CodeInjectionRpc(ActivityCheckFinder find, Prevention::PathConverter to_dos = {});
  void CheckCreateProcess(const platform::rpc::CallContext& call,
                          const std::vector<std::uint8_t>& in,
                          const platform::rpc::ServerAsyncCall& async) const;
  void CheckCreateSection(const platform::rpc::CallContext& call,
                          const std::vector<std::uint8_t>& in,
                          const platform::rpc::ServerAsyncCall& async) const;
  void CheckCreateFile(const platform::rpc::CallContext& call, const std::vector<std::uint8_t>& in,
                       const platform::rpc::ServerAsyncCall& async) const;
  platform::rpc::RPC_MGR_EPV Vector() const;

 private:
  ActivityCheckFinder find_;
  Prevention::PathConverter to_dos_;
};

// Impersonates the call's client and returns its token (an empty token when
// the thread has none). A failed impersonation is logged at 200 and raises
// VELTA::ProductError 5 "cannot impersonate RPC client". The caller reverts.
platform::security::Token ImpersonateRpcClientToken(platform::rpc::ServerCall* binding);

// The interface's security callback: 0 for LocalSystem and the service's own
// account bound at packet privacy with WinNT or Kerberos, else 5.
platform::rpc::RPC_STATUS ActivityCheckSecurityCallback(const platform::rpc::InterfaceId&,
                                                        platform::rpc::ServerCall* binding);

// Registers a vector under its manager type with the callback and 1234
// calls, and maps `object` to that type; WinNT authentication is registered
// with the default principal name. RPC statuses.
platform::rpc::RPC_STATUS RegisterActivityCheckManager(const GUID& object, const GUID& manager_type,
                                                       const platform::rpc::RPC_MGR_EPV& epv);
platform::rpc::RPC_STATUS UnregisterActivityCheckManager(const GUID& object,
                                                         const GUID& manager_type,
                                                         bool wait_for_calls);
// The prevention service's registration: its vector under its type and object.
platform::rpc::RPC_STATUS RegisterPreventionManager(ActivityCheckFinder find);
platform::rpc::RPC_STATUS UnregisterPreventionManager(bool wait_for_calls);

}  // namespace VELTA::BL
