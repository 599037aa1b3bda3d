#include "tool/system/util.h"

#include <cpprest/json.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cwctype>

#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "tool/system/bl_log.h"
#include "tool/system/date_format.h"
#include "tool/system/error.h"
#include "tool/system/winapi_service.h"

namespace VELTA::util {

namespace sec = platform::security;

namespace {

constexpr const char* kSource = "velta\\util";

std::wstring Trim(const std::wstring& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && std::iswspace(static_cast<wint_t>(text[begin]))) ++begin;
  while (end > begin && std::iswspace(static_cast<wint_t>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

std::wstring ReplaceAll(std::wstring text, const std::wstring& from, const std::wstring& to) {
  for (std::size_t pos = text.find(from); pos != std::wstring::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

std::wstring HexValue(std::uint64_t value) {
  wchar_t text[24];
  std::swprintf(text, 24, L"0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::wstring Base64(const std::vector<std::uint8_t>& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return platform::Utf8ToWide(out);
}

// The first argument of a command line as CommandLineToArgvW takes it: a quoted
// program name runs to the next quote, an unquoted one to the first blank.
std::wstring FirstArgument(const std::wstring& command_line, bool* found) {
  std::size_t i = 0;
  while (i < command_line.size() && (command_line[i] == L' ' || command_line[i] == L'\t')) ++i;
  *found = i < command_line.size();
  std::wstring arg;
  bool quoted = false;
  for (; i < command_line.size(); ++i) {
    wchar_t c = command_line[i];
    if (c == L'"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && (c == L' ' || c == L'\t')) break;
    arg += c;
  }
  return arg;
}

}  // namespace

bool FormatLocalDateTime(const SYSTEMTIME& time, std::wstring& out) {
  std::wstring date_format = tool::date_format::GetLocaleShortDateFormat();
  if (date_format.empty()) return false;
  out = tool::date_format::FormatDate(date_format, time);
  std::wstring time_format = tool::date_format::GetLocaleTimeFormat();
  if (time_format.empty()) return false;
  out += L" " + tool::date_format::FormatTime(time_format, time);
  return true;
}

std::wstring FormatRegistryValue(std::uint32_t type, const std::vector<std::uint8_t>& data) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
      return RegistryDataToText(data);
    case 3:
    case 8:
    case 9:
    case 10:
      return Base64(data);
    case 4:
    case 5: {
      if (data.empty()) return L"0x0";
      // Shorter data is read as far as it goes, the missing bytes as zero.
      std::uint8_t b[4] = {};
      std::copy_n(data.begin(), std::min<std::size_t>(4, data.size()), b);
      std::uint32_t v =
          type == 4
              ? (b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24))
              : ((static_cast<std::uint32_t>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3]);
      return HexValue(v);
    }
    case 11: {
      if (data.empty()) return L"0x0";
      std::uint64_t v = 0;
      for (std::size_t i = std::min<std::size_t>(8, data.size()); i-- > 0;) v = (v << 8) | data[i];
      return HexValue(v);
    }
    default:
      return std::wstring();
  }
}

std::wstring RegistryDataToText(const std::vector<std::uint8_t>& data) {
  if (data.size() < 2) return std::wstring();
  // An odd last byte is no whole character: it is dropped before the text
  // gets its terminator, so "61 00 62" reads as "a" and not as "ab".
  std::u16string units;
  units.reserve(data.size() / 2 + 1);
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  if (units.back() != u'\0') units.push_back(u'\0');
  // Inner and terminating zero units stay part of the text.
  return platform::FromUtf16(units);
}

std::wstring NormalizeQuotes(const std::wstring& text) {
  std::wstring out = ReplaceAll(text, L"\"\"", L"\"");
  out = ReplaceAll(out, L"\" \"", L"\"");
  return Trim(out);
}

std::wstring RemoveQuotes(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    if (c != L'"') out += c;
  }
  return Trim(out);
}

std::wstring SidToString(const sec::Sid& sid) {
  if (!sec::IsValidSid(sid)) error::throw_last_error(ERROR_INVALID_SID, kSource, 304);
  return sec::ConvertSidToStringSid(sid);
}

std::wstring GetTokenUserSid(const sec::Token& token) {
  sec::Sid user;
  if (DWORD err = sec::GetTokenUser(token, &user); err != ERROR_SUCCESS) {
    int line = err == ERROR_ACCESS_DENIED || err == ERROR_INVALID_HANDLE ? 372 : 379;
    error::throw_win32_error(
        err, kSource, line,
        line == 372 ? "cannot receive the number of bytes needed for the 'TOKEN_USER' buffer"
                    : "cannot retrieve the user account of the token");
  }
  return SidToString(user);
}

std::vector<TokenGroup> GetTokenGroups(const sec::Token& token) {
  std::vector<TokenGroup> result;
  try {
    std::vector<sec::SidAndAttributes> groups;
    if (DWORD err = sec::GetTokenGroups(token, &groups); err != ERROR_SUCCESS) {
      error::throw_last_error(err, kSource, 403);
    }
    for (const auto& group : groups) result.push_back({SidToString(group.sid), group.attributes});
  } catch (const std::exception& e) {
    BL::Log(200, std::string("Unable to get security groups: ") + e.what());
  }
  return result;
}

std::wstring GetAccountNameBySid(const std::wstring& sid) {
  auto [name, domain] = winapi::lookup_account_by_string_sid(sid);
  return domain.empty() ? name : domain + L"\\" + name;
}

std::wstring GetServiceImagePath(const std::wstring& service_name) {
  const std::string name = platform::WideToUtf8(service_name);
  try {
    auto config = winapi::query_service_config(service_name);
    bool found = false;
    std::wstring path = FirstArgument(config->lpBinaryPathName, &found);
    if (!found) {
      BL::Log(300, "GetServiceImagePath: " + name + " binary path is empty");
      return std::wstring();
    }
    while (!path.empty() && std::iswspace(static_cast<wint_t>(path.back()))) path.pop_back();
    while (!path.empty() && path.back() == L'"') path.pop_back();
    if (!platform::fs::PathExists(path)) {
      BL::Log(300, "GetServiceImagePath: " + name +
                       " cannot get attributes for path: " + platform::WideToUtf8(path));
      return std::wstring();
    }
    BL::Log(500, "GetServiceImagePath: " + name + " image path: " + platform::WideToUtf8(path));
    return path;
  } catch (const std::exception& e) {
    BL::Log(300, "GetServiceImagePath: not found service '" + name + "': " + e.what());
    return std::wstring();
  }
}

std::wstring GetMainServiceSid() {
  return sec::ConvertSidToStringSid(sec::ServiceSid(kMainServiceName));
}

sec::ProcessHandle OpenProcessChecked(DWORD pid, int access) {
  DWORD rights = 0;
  if (access == kProcessTerminate) {
    rights = sec::PROCESS_TERMINATE;
  } else if (access == kProcessQueryLimited) {
    rights = sec::PROCESS_QUERY_LIMITED_INFORMATION;
  } else {
    error::throw_win32_error(ERROR_INVALID_PARAMETER, kSource, 107,
                             "requested access is not supported");
  }
  sec::ProcessHandle handle;
  if (DWORD err = sec::OpenProcess(rights, pid, &handle); err != ERROR_SUCCESS) {
    error::throw_win32_error(err, kSource, 125,
                             "cannot open process, PID = " + std::to_string(pid));
  }
  return handle;
}

bool IsProcessCritical(DWORD pid) {
  sec::ProcessHandle handle = OpenProcessChecked(pid, kProcessQueryLimited);
  bool critical = false;
  if (DWORD err = sec::IsProcessCritical(handle, &critical); err != ERROR_SUCCESS) {
    error::throw_win32_error(
        err, kSource, 167,
        "unable to determine whether the specified process is considered critical, PID = " +
            std::to_string(pid));
  }
  return critical;
}

DWORD GetProcessExitCode(const sec::ProcessHandle& process) {
  DWORD code = 0;
  if (DWORD err = sec::GetExitCodeProcess(process, &code); err != ERROR_SUCCESS) {
    error::throw_last_error(err, kSource, 150);
  }
  return code;
}

SignerNames ParseCertificateChains(const std::wstring& description) {
  SignerNames names;
  try {
    web::json::value root = web::json::value::parse(platform::WideToUtf8(description));
    if (root.is_null() || !root.is_object()) return names;
    const auto& object = root.as_object();
    auto chains = object.find("certificateChains");
    if (chains == object.end() || !chains->second.is_array() ||
        chains->second.as_array().size() == 0)
      return names;
    const auto& first_chain = chains->second.as_array().at(0);
    if (!first_chain.is_object()) return names;
    auto chain = first_chain.as_object().find("certificateChain");
    if (chain == first_chain.as_object().end() || !chain->second.is_array() ||
        chain->second.as_array().size() == 0) {
      return names;
    }
    const auto& certificate = chain->second.as_array().at(0);
    if (!certificate.is_object()) return names;
    for (auto& [key, target] :
         {std::pair<const char*, std::wstring*>{"subjectName", &names.first},
          std::pair<const char*, std::wstring*>{"issuerName", &names.second}}) {
      auto member = certificate.as_object().find(key);
      if (member != certificate.as_object().end() && member->second.is_string()) {
        *target = platform::Utf8ToWide(member->second.as_string());
      }
    }
  } catch (const std::exception&) {
    return SignerNames();
  }
  return names;
}

}  // namespace VELTA::util

namespace VELTA::BL {

std::wstring FormatRegistryValue(std::uint32_t type, const std::vector<std::uint8_t>& data) {
  std::wstring text;
  if (type == 1 || type == 2 || type == 7) {
    text = util::RegistryDataToText(data);
    text = text.substr(0, text.find(L'\0'));
  } else {
    static const wchar_t* digits = L"0123456789abcdef";
    for (const std::uint8_t byte : data) {
      text += digits[byte >> 4];
      text += digits[byte & 15];
      text += L' ';
    }
  }
  return L"Type: " + std::to_wstring(type) + L" Value: \"" + text + L"\"";
}

std::wstring FormatAutorunExecutables(
    const std::vector<std::pair<std::wstring, std::wstring>>& executables) {
  std::wstring lines;
  for (std::size_t i = 0; i < executables.size(); ++i) {
    lines += L"Executable  " + std::to_wstring(i) + L": IMG: \"" + executables[i].first +
             L"\" CMD: \"" + executables[i].second + L"\"\r\n";
  }
  return lines;
}

}  // namespace VELTA::BL
