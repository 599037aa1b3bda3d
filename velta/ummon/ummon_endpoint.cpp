// The monitor's own endpoint of the prevention interface: the sensor driver
// asks it about process starts (and, if it sends them anyway, sections and
// file opens); every answer is Allow.
#include <exception>

#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "platform/rpc/runtime.h"
#include "platform/rpc/server.h"
#include "platform/security/thread_token.h"
#include "platform/security/token.h"
#include "tool/system/velta_error.h"
#include "velta/kernel/prevention_interface.h"
#include "velta/qvcomm/rpc_request.h"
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

namespace {

// Where the members of a process-start payload stand in its 32-bit form (the
// driver's request without its own 32-byte header, members moved to their
// 32-bit positions). A reference is a u16 count (characters of text, bytes of
// data) and, 4 bytes after it, a u32 offset from the payload start.
constexpr std::size_t kStartProcessId = 16;            // u32
constexpr std::size_t kStartUniqueId = 24;             // u64
constexpr std::size_t kStartImageName = 32;            // text
constexpr std::size_t kStartCommandLine = 40;          // text
constexpr std::size_t kStartMd5 = 64;                  // bytes
constexpr std::size_t kStartSha256 = 72;               // bytes
constexpr std::size_t kStartFlags = 80;                // u64, the driver's process flags
constexpr std::size_t kStartParentId = 128;            // u32
constexpr std::size_t kStartParentUniqueId = 136;      // u64
constexpr std::size_t kStartParentImage = 144;         // text
constexpr std::size_t kStartCharacteristics = 164;     // u16
constexpr std::size_t kStartDllCharacteristics = 166;  // u16
constexpr std::size_t kStartSubsystem = 168;           // u16
constexpr std::size_t kStartImageType = 172;           // u32
// The nine version texts in resource order from here, 8 bytes each.
constexpr std::size_t kStartVersionTexts = 176;
constexpr std::size_t kVersionDescription = 1;
constexpr std::size_t kVersionOriginalName = 6;
constexpr std::size_t kVersionProduct = 7;
constexpr std::size_t kStartFileVersion = 248;  // u64

std::uint64_t RequestNumber(const std::vector<std::uint8_t>& payload, std::size_t at,
                            std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i)
    value |= static_cast<std::uint64_t>(payload[at + i]) << (8 * i);
  return value;
}

// The referenced bytes; the references were checked to lie inside the payload.
std::vector<std::uint8_t> RequestBytes(const std::vector<std::uint8_t>& payload, std::size_t at,
                                       std::size_t unit) {
  const std::size_t count = RequestNumber(payload, at, 2) * unit;
  if (count == 0) return {};
  const std::size_t offset = RequestNumber(payload, at + 4, 4);
  return std::vector<std::uint8_t>(payload.begin() + static_cast<std::ptrdiff_t>(offset),
                                   payload.begin() + static_cast<std::ptrdiff_t>(offset + count));
}

std::wstring RequestText(const std::vector<std::uint8_t>& payload, std::size_t at) {
  const auto bytes = RequestBytes(payload, at, 2);
  return platform::Utf16LeDecode(bytes.data(), bytes.size(), true);
}

}  // namespace

std::optional<ProcessData> UserModeApiMonitorServiceHost::ProcessDataFromRequest(
    const std::vector<std::uint8_t>& payload) {
  // Outside input: the fixed part must be whole and every reference inside.
  if (payload.size() < qvcomm::kRequestFixed32[0] ||
      !qvcomm::RequestReferencesInside(0, payload.data(), payload.size()))
    return std::nullopt;
  ProcessData process;
  process.pid = static_cast<std::uint32_t>(RequestNumber(payload, kStartProcessId, 4));
  process.unique_pid = RequestNumber(payload, kStartUniqueId, 8);
  process.image_path = RequestText(payload, kStartImageName);
  process.dos_image_path = ToDosPath(process.image_path);
  process.command_line = RequestText(payload, kStartCommandLine);
  // The flags the monitor tests are the low 32 bits.
  process.flags = static_cast<std::uint32_t>(RequestNumber(payload, kStartFlags, 8));
  process.parent_pid = static_cast<std::uint32_t>(RequestNumber(payload, kStartParentId, 4));
  process.parent_unique_pid = RequestNumber(payload, kStartParentUniqueId, 8);
  process.parent_image_path = ToDosPath(RequestText(payload, kStartParentImage));
  process.image_characteristics =
      static_cast<std::uint32_t>(RequestNumber(payload, kStartCharacteristics, 2));
  process.image_dll_characteristics =
      static_cast<std::uint32_t>(RequestNumber(payload, kStartDllCharacteristics, 2));
  process.image_subsystem = static_cast<std::uint32_t>(RequestNumber(payload, kStartSubsystem, 2));
  process.image_type = static_cast<std::uint32_t>(RequestNumber(payload, kStartImageType, 4));
  process.md5 = RequestBytes(payload, kStartMd5, 1);
  process.sha256 = RequestBytes(payload, kStartSha256, 1);
  process.version = RequestNumber(payload, kStartFileVersion, 8);
  process.file_description = RequestText(payload, kStartVersionTexts + 8 * kVersionDescription);
  process.original_file_name = RequestText(payload, kStartVersionTexts + 8 * kVersionOriginalName);
  process.product_name = RequestText(payload, kStartVersionTexts + 8 * kVersionProduct);
  return process;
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

namespace {

// The monitor's manager type on the prevention interface: calls of the
// driver under the monitor's object UUID reach its routines.
const GUID kCodeInjectionManagerType{
    0x1fe4061f, 0xb128, 0x40e3, {0x8a, 0x92, 0x6f, 0x5a, 0x95, 0xdc, 0xd5, 0x2a}};

}  // namespace

std::wstring UserModeApiMonitorService::StartRpcEndpoint() {
  const std::wstring endpoint = host_.RpcEndpointName();
  try {
    std::lock_guard lock(mutex_);
    if (!rpc_server_) {
      // Holds the endpoint; one the process serves already (the service
      // shell's "velta") is shared.
      auto server = std::make_unique<platform::rpc::Server>(endpoint);
      const DWORD status = server->Listen();
      if (status != RPC_S_OK) {
        UMMON_LOG(200) << "UserModeApiMonitorService: unable to register endpoint: status=0x"
                       << HexStatus(status);
        throw RpcError(status, "velta\\usermodeapimonitorservice", __LINE__);
      }
      UMMON_LOG(400) << "UserModeApiMonitorService: RPC server listen endpoint='"
                     << platform::WideToUtf8(endpoint) << "': status=0x" << HexStatus(status);
      rpc_server_ = std::move(server);
    }
    const DWORD listening =
        platform::rpc::RpcServerListen(0, platform::rpc::RPC_C_LISTEN_MAX_CALLS_DEFAULT, true);
    if (listening != RPC_S_OK && listening != RPC_S_ALREADY_LISTENING) {
      UMMON_LOG(200) << "UserModeApiMonitorService: unable to listen: status=0x"
                     << HexStatus(listening);
      throw RpcError(listening, "velta\\usermodeapimonitorservice", __LINE__);
    }
    platform::rpc::RPC_MGR_EPV epv;
    epv.routines = [this](const platform::rpc::CallContext& call,
                          const std::vector<std::uint8_t>& in,
                          std::vector<std::uint8_t>* out) -> DWORD {
      if (call.procedure > 2) return 1745;  // RPC_S_PROCNUM_OUT_OF_RANGE
      auto payload = Prevention::DecodeRequest(in);
      if (!payload) return platform::rpc::RPC_X_BAD_STUB_DATA;
      *out = Prevention::EncodeVerdict(Dispatch(call.procedure, *payload));
      return RPC_S_OK;
    };
    // Only callers the monitor admits: their token, read while impersonating.
    platform::rpc::RPC_IF_CALLBACK_FN callback = [](const platform::rpc::InterfaceId&,
                                                    platform::rpc::ServerCall* binding) -> DWORD {
      platform::security::Token token;
      platform::security::Identity caller;
      const bool known = platform::rpc::RpcImpersonateClient(binding) == RPC_S_OK &&
                         platform::security::OpenThreadToken(platform::security::TOKEN_QUERY, true,
                                                             &token) == ERROR_SUCCESS &&
                         platform::security::GetTokenIdentity(token, &caller) == ERROR_SUCCESS;
      platform::rpc::RpcRevertToSelfEx(binding);
      return known && AdmitsCaller(caller) ? RPC_S_OK : ERROR_ACCESS_DENIED;
    };
    const GUID object = *platform::ParseGuid(std::wstring_view(kUmmonObjectUuid));
    DWORD status = platform::rpc::RpcObjectSetType(object, &kCodeInjectionManagerType);
    if (status == RPC_S_OK) {
      status = platform::rpc::RpcServerRegisterIfEx(
          Prevention::kPreventionInterface, &kCodeInjectionManagerType, epv, 0,
          platform::rpc::RPC_C_LISTEN_MAX_CALLS_DEFAULT, callback);
    }
    // Callers that name no object reach the monitor too, unless another
    // feature of the process serves those.
    if (status == RPC_S_OK) {
      const DWORD nil = platform::rpc::RpcServerRegisterIfEx(
          Prevention::kPreventionInterface, nullptr, epv, 0,
          platform::rpc::RPC_C_LISTEN_MAX_CALLS_DEFAULT, callback);
      serves_nil_object_ = nil == RPC_S_OK;
    }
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

void UserModeApiMonitorService::UnregisterRpcManagers(bool wait_for_calls) {
  const DWORD status = platform::rpc::RpcServerUnregisterIf(
      &Prevention::kPreventionInterface, &kCodeInjectionManagerType, wait_for_calls);
  if (serves_nil_object_.exchange(false)) {
    const GUID nil{};
    platform::rpc::RpcServerUnregisterIf(&Prevention::kPreventionInterface, &nil, wait_for_calls);
  }
  const GUID object = *platform::ParseGuid(std::wstring_view(kUmmonObjectUuid));
  platform::rpc::RpcObjectSetType(object, nullptr);
  if (status != RPC_S_OK && status != RPC_S_UNKNOWN_IF) {
    UMMON_LOG(200) << "UserModeApiMonitorService: unable to unregister RPC interface: status=0x"
                   << HexStatus(status);
  }
}

void UserModeApiMonitorService::StopRpcEndpoint() {
  std::lock_guard lock(mutex_);
  // The calls under way take the lock: they finish after it is released.
  if (rpc_server_) UnregisterRpcManagers(false);
  loader_.reset();
}

}  // namespace VELTA::BL
