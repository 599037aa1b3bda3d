// Starting a program as another account: the user's environment block
// (CreateEnvironmentBlock), CreateProcessAsUserW, and the linked token of a
// token (GetTokenInformation with TokenLinkedToken).
#pragma once

#include <string_view>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"
#include "platform/security/process.h"
#include "platform/security/token.h"

namespace platform::security {

inline constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
inline constexpr DWORD CREATE_DEFAULT_ERROR_MODE = 0x04000000;
inline constexpr DWORD ERROR_NO_SUCH_LOGON_SESSION = 1312;
inline constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;
// The size a 32-bit caller gives its start-up information.
inline constexpr DWORD kStartupInfoSize32 = 68;

struct STARTUPINFOW {
  DWORD cb;
  wchar_t* lpReserved;
  wchar_t* lpDesktop;
  wchar_t* lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
static_assert(sizeof(STARTUPINFOW) == 104);

// GetTokenInformation(TokenLinkedToken). A token has a linked token only under
// User Account Control, which this host does not have: every token answers
// ERROR_NO_SUCH_LOGON_SESSION, as an unfiltered token does on Windows.
DWORD GetTokenLinkedToken(const Token& token, Token* linked);

// CreateEnvironmentBlock: a block of "NAME=value" texts ended by an empty one,
// for CREATE_UNICODE_ENVIRONMENT. With a token, the account's own variables
// (USERNAME, USERPROFILE "C:\Users\<name>", HOMEDRIVE, HOMEPATH, APPDATA,
// LOCALAPPDATA, TEMP, TMP) and those of its hive's Environment key; with
// `inherit`, this process's environment first. Names compare without case; a
// later value replaces an earlier one.
DWORD CreateEnvironmentBlock(const Token* token, bool inherit, wchar_t** block);
DWORD DestroyEnvironmentBlock(wchar_t* block);

// CreateProcessW and CreateProcessAsUserW share these rules.
// Without an application the program is the command line's first item (split
// by the Windows rules), with ".exe" added when its name has no extension: a
// drive path ("C:\...") or host path is taken as it is, a relative name
// containing a separator is looked up in the working folder, a bare name in
// the working folder, the host root's C:\Windows\System32 and the drive
// folders of the environment's PATH, in that order (ERROR_FILE_NOT_FOUND).
// The working folder is a drive path or host path; one that is not a folder
// gives ERROR_DIRECTORY. The creation flags CREATE_NEW_CONSOLE,
// NORMAL_PRIORITY_CLASS, CREATE_UNICODE_ENVIRONMENT, CREATE_DEFAULT_ERROR_MODE
// and CREATE_NO_WINDOW are accepted (there is no console or error-mode dialog
// here); others give ERROR_INVALID_PARAMETER, as does an environment without
// CREATE_UNICODE_ENVIRONMENT and start-up information smaller than a 32-bit
// caller's (kStartupInfoSize32). With STARTF_USESTDHANDLES and
// `inherit_handles` the three handles become the child's standard input,
// output and error (file handles of platform/fs; INVALID_HANDLE_VALUE or null
// gives the null device; any other handle ERROR_INVALID_HANDLE); with
// STARTF_USESTDHANDLES but no inheritance the child gets the null device for
// all three. Without the flag the child keeps this process's standard
// streams. No other handle or descriptor of this process reaches the child.
// The desktop of the start-up information is not used. The program's
// arguments are the command line's items after the program's own name when
// the command line names the program, else all of them, as CreateProcess
// gives them. `thread_id`, when given, receives the id of the child's main
// thread.
DWORD CreateProcess(std::wstring_view application, std::wstring_view command_line,
                    bool inherit_handles, DWORD flags, const wchar_t* environment,
                    std::wstring_view current_directory, const STARTUPINFOW* startup,
                    ProcessHandle* process, DWORD* thread_id = nullptr);

// CreateProcessAsUserW. The token needs TOKEN_QUERY, TOKEN_DUPLICATE and
// TOKEN_ASSIGN_PRIMARY (ERROR_ACCESS_DENIED). A process running as root starts
// the program as the token's account (its uid, gid and groups); any other
// process may start it only as its own account (ERROR_PRIVILEGE_NOT_HELD).
// Everything else as CreateProcess above.
DWORD CreateProcessAsUser(const Token& token, std::wstring_view application,
                          std::wstring_view command_line, bool inherit_handles, DWORD flags,
                          const wchar_t* environment, std::wstring_view current_directory,
                          const STARTUPINFOW* startup, ProcessHandle* process,
                          DWORD* thread_id = nullptr);

}  // namespace platform::security
