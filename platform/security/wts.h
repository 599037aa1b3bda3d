// Terminal-services sessions: the table in <root>/run/wts/sessions.json
// (seeded with 0 "Services", disconnected, and 1 "Console", active, of the
// account that prepared the root), the calls the product makes over it, and
// messages to a session's user appended to <root>/run/wts/messages.log.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"
#include "platform/security/token.h"

namespace platform::security {

enum WTS_CONNECTSTATE_CLASS : DWORD {
  WTSActive = 0,
  WTSConnected,
  WTSConnectQuery,
  WTSShadow,
  WTSDisconnected,
  WTSIdle,
  WTSListen,
  WTSReset,
  WTSDown,
  WTSInit
};

struct WTS_SESSION_INFOW {
  DWORD SessionId;
  wchar_t* pWinStationName;
  WTS_CONNECTSTATE_CLASS State;
};

inline HANDLE const WTS_CURRENT_SERVER_HANDLE = nullptr;
// WTSSendMessageW answers.
inline constexpr DWORD IDTIMEOUT = 32000;
inline constexpr DWORD IDASYNC = 32001;

// Only the local server (WTS_CURRENT_SERVER_HANDLE), version 1, reserved 0.
BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version,
                           WTS_SESSION_INFOW** sessions, DWORD* count);
void WTSFreeMemory(void* memory);
// The token of the session's user. Only LocalSystem may ask
// (ERROR_PRIVILEGE_NOT_HELD); ERROR_NO_TOKEN for a session without a user;
// ERROR_FILE_NOT_FOUND for an unknown session.
BOOL WTSQueryUserToken(ULONG session_id, Token* token);
// Lengths in bytes. Without waiting the answer is IDASYNC; waiting, the
// scripted answer or IDTIMEOUT. ERROR_FILE_NOT_FOUND for an unknown session.
BOOL WTSSendMessageW(HANDLE server, DWORD session_id, const wchar_t* title, DWORD title_length,
                     const wchar_t* message, DWORD message_length, DWORD style, DWORD timeout,
                     DWORD* response, BOOL wait);
// 0 for services and LocalSystem's processes, 1 for the others;
// ERROR_INVALID_PARAMETER for a process that does not exist.
BOOL ProcessIdToSessionId(DWORD pid, DWORD* session_id);

struct WtsSession {
  DWORD id = 0;
  std::wstring name;
  WTS_CONNECTSTATE_CLASS state = WTSActive;
  std::optional<std::uint32_t> uid;  // the session's user; none for session 0
};

// hostctl init: the seeded table, the console session being the caller's account.
DWORD InitWtsSessions();

namespace testing {
std::vector<WtsSession> WtsSessions();
// Adds or replaces the session of that id.
void AddWtsSession(const WtsSession& session);
bool RemoveWtsSession(DWORD id);
bool SetWtsSessionState(DWORD id, WTS_CONNECTSTATE_CLASS state);
// The answer a user gives to the next waited message (none: IDTIMEOUT).
void SetMessageAnswer(std::optional<DWORD> answer);
// The lines of messages.log.
std::vector<std::string> SentMessages();
}  // namespace testing

}  // namespace platform::security
