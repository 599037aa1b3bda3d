// The token of the user at the console, through the terminal-services calls
// of "wtsapi32.dll" (loaded and looked up by name, as on systems without it).
#include "platform/base/error.h"
#include "platform/module/ansi_files.h"
#include "platform/module/module.h"
#include "platform/security/process_as_user.h"
#include "platform/security/wts.h"
#include "tool/system/error.h"
#include "tool/system/wow64.h"
#include "velta/proxy/proxy_log.h"
#include "velta/proxy/proxy_provider.h"

namespace VELTA::BL {

namespace {

namespace sec = platform::security;

constexpr DWORD kErrorOldWinVersion = 1150;

using EnumerateSessions = BOOL (*)(HANDLE, DWORD, DWORD, sec::WTS_SESSION_INFOW**, DWORD*);
using QueryUserToken = BOOL (*)(ULONG, sec::Token*);
using FreeMemory = void (*)(void*);

}  // namespace

sec::Token GetActiveUserToken(const char* source) {
  auto fail = [source](DWORD code, int line, const char* message) {
    throw error::win32exception(code, source, line, message);
  };
  if ((platform::kernel32::GetVersion() & 0xFF) <= 5)
    fail(kErrorOldWinVersion, __LINE__, "Unable to get proxy on Windows XP");

  winapi::module_guard wtsapi(platform::LoadLibrary(L"wtsapi32.dll"));
  if (wtsapi.get() == nullptr)
    fail(platform::GetLastError(), __LINE__, "Unable to get module handle for wtsapi32.dll");
  auto query = platform::GetProcAddressAs<QueryUserToken>(wtsapi.get(), "WTSQueryUserToken");
  auto enumerate =
      platform::GetProcAddressAs<EnumerateSessions>(wtsapi.get(), "WTSEnumerateSessionsW");
  auto free_memory = platform::GetProcAddressAs<FreeMemory>(wtsapi.get(), "WTSFreeMemory");
  if (query == nullptr || enumerate == nullptr || free_memory == nullptr)
    fail(platform::GetLastError(), __LINE__, "Unable to find entry point WTSQueryUserToken");

  sec::WTS_SESSION_INFOW* sessions = nullptr;
  DWORD count = 0;
  if (!enumerate(sec::WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count))
    fail(ERROR_NOT_FOUND, __LINE__, "Unable to get active user session");
  PROXY_LOG(500) << "try detect active session. count: " << count;
  DWORD active = 0;
  bool found = false;
  for (DWORD i = 0; i < count && !found; ++i) {
    if (sessions[i].State == sec::WTSActive) {
      active = sessions[i].SessionId;
      found = true;
    }
  }
  free_memory(sessions);
  if (!found) fail(ERROR_NOT_FOUND, __LINE__, "Unable to get active user session");
  PROXY_LOG(500) << "detect active session: " << active;

  sec::Token token;
  if (!query(active, &token)) fail(platform::GetLastError(), __LINE__, "Unable to query user token");
  sec::Token linked;
  if (sec::GetTokenLinkedToken(token, &linked) == ERROR_SUCCESS) token = std::move(linked);
  return token;
}

}  // namespace VELTA::BL
