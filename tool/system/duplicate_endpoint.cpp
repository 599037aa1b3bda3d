#include "tool/system/duplicate_endpoint.h"

#include <cstdio>
#include <filesystem>

#include "platform/base/text.h"
#include "platform/rpc/rpc.h"
#include "platform/security/process.h"
#include "platform/security/token.h"
#include "tool/system/bl_log.h"
#include "tool/system/privileges.h"

namespace VELTA::util {

namespace sec = platform::security;
namespace rpc = platform::rpc;

namespace {

constexpr DWORD kTerminationExitCode = 0xDEAD;
constexpr DWORD kExitWaitMs = 5000;

std::string DupHex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%x", value);
  return text;
}

}  // namespace

bool RemoveDuplicateEndpoint(const std::wstring& endpoint_name) {
  const std::string endpoint = platform::WideToUtf8(endpoint_name);
  const std::string target = "\\RPC Control\\" + endpoint;
  try {
    EnableDebugPrivileges();
    rpc::EndpointHolder holder;
    rpc::RPC_STATUS status = rpc::QueryEndpointHolder(endpoint_name, &holder);
    if (status == RPC_S_SERVER_UNAVAILABLE) {
      // Nobody listens; a socket file left behind is replaced when the endpoint is registered.
      BL::Log(500, "no process holds '" + target + "'");
      return true;
    }
    if (status != rpc::RPC_S_OK) {
      BL::Log(200,
              "remove duplicate endpoint='" + endpoint + "' failed: status=0x" + DupHex(status));
      return false;
    }
    const std::string pid = std::to_string(holder.pid);
    if (holder.pid == sec::GetCurrentProcessId()) {
      BL::Log(500, "endpoint '" + target + "' is held by this process");
      return true;
    }
    // Open the holder first: the handle keeps naming this process even if its id is reused.
    sec::ProcessHandle process;
    if (DWORD err = sec::OpenProcess(
            sec::PROCESS_QUERY_INFORMATION | sec::PROCESS_TERMINATE | sec::SYNCHRONIZE, holder.pid,
            &process);
        err != ERROR_SUCCESS) {
      BL::Log(200, "open process pid=" + pid + " failed: error=0x" + DupHex(err));
      return false;
    }
    // Still the holder after the open, so the checks below are about the right process.
    rpc::EndpointHolder again;
    if (rpc::QueryEndpointHolder(endpoint_name, &again) != rpc::RPC_S_OK ||
        again.pid != holder.pid) {
      BL::Log(500, "endpoint holder pid=" + pid + " changed while checking it");
      return false;
    }
    std::uint32_t uid = 0;
    std::filesystem::path holder_image, own_image;
    sec::ProcessHandle self;
    if (DWORD err = sec::GetProcessUid(process, &uid); err != ERROR_SUCCESS) {
      BL::Log(200, "open process token failed pid=" + pid + ", error=0x" + DupHex(err));
      return false;
    }
    if (uid != sec::CurrentProcessIdentity().uid) {
      BL::Log(500, "process skipped pid=" + pid + ", sid=" +
                       platform::WideToUtf8(sec::ConvertSidToStringSid(sec::SidFromUid(uid))) +
                       ": it runs under another account");
      return false;
    }
    if (sec::OpenProcess(sec::PROCESS_QUERY_LIMITED_INFORMATION, sec::GetCurrentProcessId(),
                         &self) != ERROR_SUCCESS ||
        sec::GetProcessHostImagePath(self, &own_image) != ERROR_SUCCESS ||
        sec::GetProcessHostImagePath(process, &holder_image) != ERROR_SUCCESS ||
        holder_image != own_image) {
      BL::Log(500, "process skipped pid=" + pid + ", image='" + holder_image.string() +
                       "': it is not an instance of this program");
      return false;
    }
    bool critical = false;
    if (sec::IsProcessCritical(process, &critical) != ERROR_SUCCESS || critical) {
      BL::Log(500, "process skipped pid=" + pid + ": it is critical to the system");
      return false;
    }
    BL::Log(500, "type=ALPC Port, name='" + target + "', pid=" + pid);
    if (DWORD err = sec::TerminateProcess(process, kTerminationExitCode); err != ERROR_SUCCESS) {
      BL::Log(500, "terminate failed: pid=" + pid + ", error=0x" + DupHex(err));
      return false;
    }
    if (sec::WaitForProcessExit(process, kExitWaitMs) != ERROR_SUCCESS) {
      BL::Log(500, "terminate failed: pid=" + pid + ", error=0x" + DupHex(WAIT_TIMEOUT));
      return false;
    }
    BL::Log(500, "process was terminated: pid=" + pid);
    BL::Log(500, "duplicate endpoint '" + target + "' successfulle removed");
    return true;
  } catch (const std::exception& e) {
    BL::Log(200, "remove duplicate endpoint='" + endpoint + "' failed: " + e.what());
    return false;
  }
}

}  // namespace VELTA::util
