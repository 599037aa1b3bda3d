// Token, account, service, process and text helpers of the main service's
// utilities (source "velta\util").
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/time.h"
#include "platform/base/win_types.h"
#include "platform/security/process.h"
#include "platform/security/sid.h"
#include "platform/security/token.h"

namespace VELTA::util {

struct TokenGroup {
  std::wstring sid;
  std::uint32_t attributes = 0;
};

// {subject name, issuer name}
using SignerNames = std::pair<std::wstring, std::wstring>;

enum ProcessAccess : int { kProcessTerminate = 0, kProcessQueryLimited = 1 };

inline constexpr int AF_INET = 2;
inline constexpr int AF_INET6 = 23;

bool FormatLocalDateTime(const SYSTEMTIME& time, std::wstring& out);
std::wstring FormatRegistryValue(std::uint32_t type, const std::vector<std::uint8_t>& data);
std::wstring RegistryDataToText(const std::vector<std::uint8_t>& data);
std::wstring NormalizeQuotes(const std::wstring& text);
std::wstring RemoveQuotes(const std::wstring& text);

std::wstring SidToString(const platform::security::Sid& sid);
std::wstring GetTokenUserSid(const platform::security::Token& token);
std::vector<TokenGroup> GetTokenGroups(const platform::security::Token& token);
std::wstring GetAccountNameBySid(const std::wstring& sid);
std::wstring GetServiceImagePath(const std::wstring& service_name);
// The name the main service is installed under.
inline constexpr const wchar_t* kMainServiceName = L"velta";
std::wstring GetMainServiceSid();

platform::security::ProcessHandle OpenProcessChecked(DWORD pid, int access);
bool IsProcessCritical(DWORD pid);
DWORD GetProcessExitCode(const platform::security::ProcessHandle& process);

SignerNames ParseCertificateChains(const std::wstring& description);

// Address text conversions with the Windows family numbers.
const char* inet_ntop(int family, const void* address, char* buffer, std::size_t size);
int inet_pton(int family, const char* text, void* address);

}  // namespace VELTA::util

namespace VELTA::BL {

// "Type: <type> Value: \"<text>\"" as the autorun logs show a value: for
// REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ the data as wide text up to its first
// NUL (a multi-string shows its first string; data under two bytes is empty),
// for every other type each byte as two lower-case hexadecimal digits and a
// blank.
std::wstring FormatRegistryValue(std::uint32_t type, const std::vector<std::uint8_t>& data);
// One line per executable (image path, command line), counted from 0:
// "Executable  <i>: IMG: \"<path>\" CMD: \"<command line>\"" and a line break.
std::wstring FormatAutorunExecutables(
    const std::vector<std::pair<std::wstring, std::wstring>>& executables);

}  // namespace VELTA::BL
