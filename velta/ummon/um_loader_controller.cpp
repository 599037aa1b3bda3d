#include "velta/ummon/um_loader_controller.h"

#include <cstdio>

#include "platform/base/error.h"
#include "platform/base/handle.h"
#include "platform/base/text.h"
#include "platform/rpc/endpoint_map.h"
#include "platform/security/token.h"
#include "tool/system/util.h"
#include "tool/system_audit/runtime_process_info.h"
#include "tool/system/velta_error.h"
#include "velta/detail/settings_log.h"
#include "velta/ummon/ummon_log.h"

namespace VELTA::BL::detail {

namespace {

// The business-logic channel "bl", taken once for the whole service.
#define LOADER_LOG(level) VELTA_BL_LOG(level)

std::string LoaderHex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "%llX", static_cast<unsigned long long>(value));
  return text;
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The loader's 32-bit answer; a reply of another size is bad stub data.
DWORD ReplyStatus(const std::vector<std::uint8_t>& out) {
  if (out.size() != 4) return 1783;  // RPC_X_BAD_STUB_DATA
  return static_cast<DWORD>(out[0] | out[1] << 8 | out[2] << 16 | static_cast<DWORD>(out[3]) << 24);
}

}  // namespace

std::vector<std::uint8_t> EncodeInjectRequest(std::int64_t handle_value) {
  std::vector<std::uint8_t> out;
  const auto bits = static_cast<std::uint64_t>(handle_value);
  PutU32(out, static_cast<std::uint32_t>(bits));
  PutU32(out, static_cast<std::uint32_t>(bits >> 32));
  return out;
}

std::vector<std::uint8_t> EncodeDumpRequest(DWORD pid, DWORD dump_type, const std::wstring& path) {
  std::vector<std::uint8_t> out;
  PutU32(out, pid);
  PutU32(out, dump_type);
  const auto utf16 = platform::ToUtf16(path);
  PutU32(out, static_cast<std::uint32_t>(utf16.size()));
  for (char16_t c : utf16) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

UmLoaderController::UmLoaderController(const std::wstring& endpoint,
                                       const std::wstring& service_folder,
                                       Kernel::ISensorProcess* sensor) {
  std::wstring binding;
  DWORD status =
      platform::rpc::RpcStringBindingCompose(nullptr, L"ncalrpc", nullptr, endpoint.c_str(),
                                             nullptr, &binding);
  if (status == 0) status = platform::rpc::RpcBindingFromStringBinding(binding, &binding_);
  if (status != 0) throw RpcError(status, __FILE__, __LINE__);
  const std::wstring program = service_folder + L"x64\\umloader.exe";
  TerminateOrphans(program, sensor);
  command_line_ = L"\"" + program + L"\" --uuid " + endpoint;
  // Nothing is inherited: a process handle reaches the loader only when it is
  // duplicated into it.
  const DWORD error = platform::security::CreateProcess(
      program, command_line_, platform::security::CREATE_NO_WINDOW, &loader_);
  if (error == 0) {
    // The loader as a process handle of the table: the target of duplication.
    loader_handle_ = platform::InsertProcessHandle(loader_.fd(), loader_.access());
    LOADER_LOG(400) << "Process='" << platform::WideToUtf8(command_line_)
                    << "' started: pid=" << loader_.pid();
  } else {
    LOADER_LOG(200) << "Unable to start process='" << platform::WideToUtf8(command_line_)
                    << "': status=0x" << LoaderHex(error);
  }
}

UmLoaderController::~UmLoaderController() {
  CallInject(-1);
  if (loader_.valid()) {
    const DWORD error = platform::security::TerminateProcess(loader_, kLoaderExitCode);
    LOADER_LOG(400) << "Terminate umloader: result=" << (error == 0 ? "true" : "false")
                    << ": status=0x" << LoaderHex(error);
    loader_.Close();
  }
  if (loader_handle_ != nullptr) platform::CloseHandle(loader_handle_);
  platform::rpc::RpcBindingFree(&binding_);
}

std::vector<std::wstring> UmLoaderController::FindOrphanEndpoints() {
  namespace rpc = platform::rpc;
  std::vector<std::wstring> endpoints;
  rpc::InterfaceId interface_id;
  rpc::RpcIfInqId(kLoaderInterface, &interface_id);
  rpc::RPC_EP_INQ_HANDLE inquiry;
  const DWORD status = rpc::RpcMgmtEpEltInqBegin(nullptr, rpc::RPC_C_EP_MATCH_BY_IF, &interface_id,
                                                 rpc::RPC_C_VERS_COMPATIBLE, nullptr, &inquiry);
  if (status != 0) {
    LOADER_LOG(400) << "Orphaned umloader not found: status=0x" << LoaderHex(status);
    return endpoints;
  }
  rpc::BindingHandle binding;
  while (rpc::RpcMgmtEpEltInqNext(inquiry, nullptr, &binding, nullptr, nullptr) == 0) {
    std::wstring text;
    const DWORD converted = rpc::RpcBindingToStringBinding(binding, &text);
    LOADER_LOG(400) << "Found orphaned umloader: binding=" << platform::WideToUtf8(text)
                    << ": status=0x" << LoaderHex(converted);
    std::wstring endpoint;
    if (converted == 0 &&
        rpc::RpcStringBindingParse(text, nullptr, nullptr, nullptr, &endpoint, nullptr) == 0 &&
        !endpoint.empty()) {
      endpoints.push_back(std::move(endpoint));
    }
    rpc::RpcBindingFree(&binding);
  }
  rpc::RpcMgmtEpEltInqDone(&inquiry);
  return endpoints;
}

void UmLoaderController::TerminateOrphans(const std::wstring& loader_path,
                                          Kernel::ISensorProcess* sensor) {
  namespace sec = platform::security;
  const auto endpoints = FindOrphanEndpoints();
  if (endpoints.empty() || sensor == nullptr) return;
  const std::wstring service_sid = ::VELTA::util::GetMainServiceSid();
  for (const auto& process : sensor->EnumerateProcesses()) {
    if (!process || !platform::EqualsNoCase(process->image_path(), loader_path)) continue;
    const std::wstring& command_line = process->command_line();
    bool ours = false;
    for (const auto& endpoint : endpoints)
      ours = ours || command_line.find(L"--uuid " + endpoint) != std::wstring::npos;
    if (!ours) continue;
    const DWORD pid = process->pid();
    const std::string cmdline = platform::WideToUtf8(command_line);
    sec::ProcessHandle handle;
    DWORD error = sec::OpenProcess(
        sec::SYNCHRONIZE | sec::PROCESS_QUERY_INFORMATION | sec::PROCESS_TERMINATE, pid, &handle);
    if (error != 0) {
      LOADER_LOG(200) << "Unable to open orphaned umloader pid=" << pid << ", cmdline=" << cmdline
                      << ", error=0x" << LoaderHex(error);
      continue;
    }
    sec::Token token;
    error = sec::OpenProcessToken(pid, sec::TOKEN_QUERY, &token);
    if (error != 0) {
      LOADER_LOG(200) << "Unable to open security token for orphaned umloader pid=" << pid
                      << ", cmdline=" << cmdline << ", error=0x" << LoaderHex(error);
      continue;
    }
    std::vector<sec::SidAndAttributes> groups;
    if (sec::GetTokenGroups(token, &groups) != 0 || groups.empty()) {
      LOADER_LOG(200) << "Unable to get security groups for orphaned umloader pid=" << pid
                      << ", cmdline=" << cmdline;
      continue;
    }
    const bool detailed = logging::log_manager::enabled() && SettingsLogger().enabled(500);
    std::string group_lines;
    bool service_group = false;
    for (const auto& group : groups) {
      const std::wstring sid = sec::ConvertSidToStringSid(group.sid);
      service_group = service_group || sid == service_sid;
      if (detailed) {
        group_lines += "Attributes=0x" + LoaderHex(group.attributes) +
                       ", Sid=" + platform::WideToUtf8(sid) + "\r\n";
      }
    }
    // A program of the same name that another account started is left alone.
    if (!service_group) continue;
    error = sec::TerminateProcess(handle, kLoaderExitCode);
    LOADER_LOG(400) << "Terminate orphaned umloader: result=" << (error == 0 ? "true" : "false")
                    << ", cmdline=" << cmdline << ": status=0x" << LoaderHex(error) << "\r\n"
                    << group_lines;
  }
}

DWORD UmLoaderController::CallInject(std::int64_t handle_value) {
  LOADER_LOG(400) << "Duplicated handle for inject handle=0x"
                  << LoaderHex(static_cast<std::uint64_t>(handle_value));
  std::vector<std::uint8_t> out;
  const DWORD status = platform::rpc::RpcCall(binding_, kLoaderInterface, 0, nullptr,
                                              EncodeInjectRequest(handle_value), &out);
  return status != 0 ? status : ReplyStatus(out);
}

DWORD UmLoaderController::Inject(const platform::security::ProcessHandle& process) {
  // The loader never inherits a handle: it gets its own by duplication, with
  // the access of ours.
  HANDLE duplicated = nullptr;
  DWORD error = ERROR_INVALID_HANDLE;  // no loader process to duplicate into
  HANDLE source = process.valid() ? platform::InsertProcessHandle(process.fd(), process.access())
                                  : nullptr;
  if (source == nullptr) {
    error = process.valid() ? platform::GetLastError() : ERROR_INVALID_HANDLE;
  } else if (loader_handle_ != nullptr) {
    error = platform::DuplicateHandle(platform::GetCurrentProcess(), source, loader_handle_,
                                      &duplicated, 0, false, platform::DUPLICATE_SAME_ACCESS);
  }
  if (source != nullptr) platform::CloseHandle(source);
  if (error != 0) {
    LOADER_LOG(200) << "Unable to duplicate process handle: status=0x" << LoaderHex(error);
    return error;
  }
  // Widened with its sign, as a 32-bit service would pass it.
  return CallInject(static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(duplicated)));
}

DWORD UmLoaderController::DumpProcess(DWORD pid, DWORD dump_type, const std::wstring& path) {
  std::vector<std::uint8_t> out;
  const DWORD status = platform::rpc::RpcCall(binding_, kLoaderInterface, 1, nullptr,
                                              EncodeDumpRequest(pid, dump_type, path), &out);
  return status != 0 ? status : ReplyStatus(out);
}

}  // namespace VELTA::BL::detail
