// The monitor's own endpoint of the prevention interface: the sensor driver
// asks it about process starts (and, if it sends them anyway, sections and
// file opens); every answer is Allow.
#include <exception>

#include "platform/base/guid.h"
#include "platform/rpc/server.h"
#include "platform/security/token.h"
#include "tool/system/velta_error.h"
#include "velta/kernel/prevention_interface.h"
#include "velta/ummon/ummon_log.h"
#include "velta/ummon/ummon_service.h"

namespace VELTA::BL {

namespace {

using platform::rpc::RPC_S_OK;

std::string HexStatus(DWORD status) {
  char text[16];
  std::snprintf(text, sizeof(text), "%X", static_cast<unsigned>(status));
  return text;
}

}  // namespace

std::optional<ProcessData> UserModeApiMonitorServiceHost::ProcessDataFromRequest(
    const std::vector<std::uint8_t>& /*payload*/) {
  return std::nullopt;
}

bool UserModeApiMonitorService::AdmitsCaller(const platform::security::Identity& caller) {
  // Only the service's own account may ask: a forged request could otherwise
  // set any process's driver flags.
  return caller.uid == platform::security::CurrentProcessIdentity().uid;
}

std::uint32_t UserModeApiMonitorService::Dispatch(std::uint16_t procedure,
                                                  const std::vector<std::uint8_t>& payload) {
  switch (procedure) {
    case 0: {
      if (!running_.load()) return Prevention::kVerdictAllow;
      auto process = host_.ProcessDataFromRequest(payload);
      if (!process) {
        UMMON_LOG(300) << "UserModeApiMonitorService: process request not understood: size="
                       << payload.size();
        return Prevention::kVerdictAllow;
      }
      return CheckCreateProcess(*process);
    }
    case 1:
      return CheckCreateSection();
    default:
      return CheckCreateFile();
  }
}

std::wstring UserModeApiMonitorService::StartRpcEndpoint() {
  const std::wstring endpoint = host_.RpcEndpointName();
  try {
    std::lock_guard lock(mutex_);
    if (!rpc_server_) {
      auto server = std::make_unique<platform::rpc::Server>(endpoint);
      const DWORD status = server->Listen();
      if (status != RPC_S_OK && status != platform::rpc::RPC_S_DUPLICATE_ENDPOINT) {
        UMMON_LOG(200) << "UserModeApiMonitorService: unable to register endpoint: status=0x"
                       << HexStatus(status);
        throw RpcError(status, "velta\\usermodeapimonitorservice", __LINE__);
      }
      UMMON_LOG(400) << "UserModeApiMonitorService: RPC server listen endpoint='"
                     << platform::WideToUtf8(endpoint) << "': status=0x" << HexStatus(status);
      rpc_server_ = std::move(server);
    }
    const DWORD status = rpc_server_->RegisterInterface(
        Prevention::kPreventionInterface,
        [this](const platform::rpc::CallContext& call, const std::vector<std::uint8_t>& in,
               std::vector<std::uint8_t>* out) -> DWORD {
          if (call.procedure > 2) return 1745;  // RPC_S_PROCNUM_OUT_OF_RANGE
          auto payload = Prevention::DecodeRequest(in);
          if (!payload) return 1783;  // RPC_X_BAD_STUB_DATA
          *out = Prevention::EncodeVerdict(Dispatch(call.procedure, *payload));
          return RPC_S_OK;
        },
        [](const platform::security::Identity& caller) { return AdmitsCaller(caller); });
    if (status != RPC_S_OK) {
      UMMON_LOG(200) << "UserModeApiMonitorService: unable to register RPC interface: status=0x"
                     << HexStatus(status);
      throw RpcError(status, "velta\\usermodeapimonitorservice", __LINE__);
    }
    if (host_.Is64BitWindows()) {
      loader_.reset();
      loader_ = host_.CreateLoader(
          platform::FormatGuid(platform::NewGuid(), platform::GuidFormat::kPlainLower));
    }
    return endpoint;
  } catch (const std::exception& e) {
    UMMON_LOG(200) << "UserModeApiMonitorService: unable to start RPC server: " << e.what();
    return std::wstring();
  }
}

void UserModeApiMonitorService::StopRpcEndpoint() {
  std::lock_guard lock(mutex_);
  if (rpc_server_) {
    const DWORD status = rpc_server_->UnregisterInterface(Prevention::kPreventionInterface);
    if (status != RPC_S_OK) {
      UMMON_LOG(200) << "UserModeApiMonitorService: unable to unregister RPC interface: status=0x"
                     << HexStatus(status);
    }
  }
  loader_.reset();
}

}  // namespace VELTA::BL
