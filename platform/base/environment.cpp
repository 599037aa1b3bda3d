#include "platform/base/environment.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "platform/base/os_identity.h"
#include "platform/base/text.h"

extern char** environ;

namespace platform {

namespace {

struct Entry {
  std::wstring name;  // as first written
  std::wstring value;
};

std::mutex g_environment_mutex;

// Variables every Windows process has. They win over Linux variables of the same
// name (TEMP, PATH), whose Linux values would mean nothing to Windows code.
std::map<std::wstring, Entry> WindowsDefaults() {
  const std::wstring computer = GetComputerName();
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  const std::pair<const wchar_t*, std::wstring> kDefaults[] = {
      {L"SystemRoot", L"C:\\Windows"},
      {L"windir", L"C:\\Windows"},
      {L"SystemDrive", L"C:"},
      {L"ProgramFiles", L"C:\\Program Files"},
      {L"ProgramFiles(x86)", L"C:\\Program Files (x86)"},
      {L"ProgramW6432", L"C:\\Program Files"},
      {L"CommonProgramFiles", L"C:\\Program Files\\Common Files"},
      {L"CommonProgramFiles(x86)", L"C:\\Program Files (x86)\\Common Files"},
      {L"ProgramData", L"C:\\ProgramData"},
      {L"ALLUSERSPROFILE", L"C:\\ProgramData"},
      {L"PUBLIC", L"C:\\Users\\Public"},
      {L"USERPROFILE", L"C:\\Windows\\system32\\config\\systemprofile"},
      {L"APPDATA", L"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Roaming"},
      {L"LOCALAPPDATA", L"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Local"},
      {L"TEMP", L"C:\\Windows\\TEMP"},
      {L"TMP", L"C:\\Windows\\TEMP"},
      {L"ComSpec", L"C:\\Windows\\system32\\cmd.exe"},
      {L"PATH", L"C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\Wbem"},
      {L"PATHEXT", L".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC"},
      {L"OS", L"Windows_NT"},
      {L"PROCESSOR_ARCHITECTURE", L"AMD64"},
      {L"NUMBER_OF_PROCESSORS", std::to_wstring(cpus)},
      {L"COMPUTERNAME", computer},
      {L"USERNAME", computer + L"$"},
      {L"USERDOMAIN", L"WORKGROUP"},
  };
  std::map<std::wstring, Entry> out;
  for (const auto& [name, value] : kDefaults) out[ToUpper(name)] = Entry{name, value};
  return out;
}

std::map<std::wstring, Entry> BuildBlock() {
  std::map<std::wstring, Entry> block;
  for (char** e = environ; e && *e; ++e) {
    std::wstring item = Utf8ToWide(*e);
    const auto eq = item.find(L'=');
    if (eq == std::wstring::npos || eq == 0) continue;
    std::wstring name = item.substr(0, eq);
    block[ToUpper(name)] = Entry{name, item.substr(eq + 1)};
  }
  for (auto& [key, entry] : WindowsDefaults()) block[key] = entry;
  return block;
}

// Never destroyed: exit-time destructors may still expand a path.
std::map<std::wstring, Entry>& Block() {
  static auto* block = new std::map<std::wstring, Entry>(BuildBlock());
  return *block;
}

}  // namespace

std::optional<std::wstring> GetEnvironmentVariable(std::wstring_view name) {
  std::lock_guard lock(g_environment_mutex);
  auto& block = Block();
  auto it = block.find(ToUpper(name));
  if (it == block.end()) return std::nullopt;
  return it->second.value;
}

void SetEnvironmentVariable(std::wstring_view name, std::optional<std::wstring> value) {
  std::lock_guard lock(g_environment_mutex);
  auto& block = Block();
  const std::wstring key = ToUpper(name);
  if (!value) {
    block.erase(key);
    return;
  }
  auto it = block.find(key);
  if (it == block.end()) {
    block.emplace(key, Entry{std::wstring(name), std::move(*value)});
  } else {
    it->second.value = std::move(*value);
  }
}

std::wstring ExpandEnvironmentStrings(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != L'%') {
      out.push_back(text[i++]);
      continue;
    }
    const std::size_t close = text.find(L'%', i + 1);
    if (close == std::wstring_view::npos) {
      out.append(text.substr(i));
      break;
    }
    const std::wstring_view name = text.substr(i + 1, close - i - 1);
    std::optional<std::wstring> value;
    if (!name.empty()) value = GetEnvironmentVariable(name);
    if (value) {
      out += *value;
      i = close + 1;
    } else {
      // Unknown: "%NAME%" stays as written and scanning goes on after it.
      out.append(text.substr(i, close - i + 1));
      i = close + 1;
    }
  }
  return out;
}

std::map<std::wstring, std::wstring> EnvironmentBlock() {
  std::lock_guard lock(g_environment_mutex);
  std::map<std::wstring, std::wstring> out;
  for (const auto& [key, entry] : Block()) out[entry.name] = entry.value;
  return out;
}

void ResetEnvironment() {
  std::map<std::wstring, Entry> fresh = BuildBlock();
  std::lock_guard lock(g_environment_mutex);
  Block() = std::move(fresh);
}

}  // namespace platform
