// The monitor module's copies in the Windows folder and its registration as
// an in-process class (the CLR profiler of the log), done once per service start.
#include <stdexcept>

#include "platform/base/environment.h"
#include "platform/base/guid.h"
#include "platform/fs/operations.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "velta/ummon/ummon_log.h"
#include "velta/ummon/ummon_service.h"

namespace VELTA::BL {

namespace {

namespace reg = platform::registry;

constexpr wchar_t kProfilerClass[] = L"{231F1B09-4696-48B3-970E-48BA5F970091}\\InprocServer32";

// Closes the key when the scope ends.
struct KeyCloser {
  HKEY key = nullptr;
  ~KeyCloser() {
    if (key) reg::RegCloseKey(key);
  }
};

void Check(LONG rc, const char* what) {
  if (rc != ERROR_SUCCESS) throw std::runtime_error(std::string(what) + ": " + std::to_string(rc));
}

void WriteClass(HKEY clsid, const std::wstring& module, REGSAM access) {
  KeyCloser server;
  Check(reg::RegCreateKeyEx(clsid, kProfilerClass, 0, access, &server.key), "RegCreateKeyEx");
  Check(reg::SetStringValue(server.key, L"", module), "RegSetValueEx");
  Check(reg::SetStringValue(server.key, L"ThreadingModel", L"Apartment"), "RegSetValueEx");
}

std::string DeployHex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%X", static_cast<unsigned>(value));
  return text;
}

}  // namespace

void UserModeApiMonitorService::DeployModule(const std::wstring& target,
                                             const std::wstring& source_name) {
  namespace fs = platform::fs;
  const std::wstring source = host_.ServiceFolder() + source_name;
  const std::string target8 = platform::WideToUtf8(target);
  std::vector<std::uint8_t> source_hash, target_hash;
  std::uint64_t size = 0;
  try {
    // A file that cannot be read has no hash.
    if (host_.Files().RegularFileSize(source, &size) &&
        host_.Files().RegularFileSize(target, &size)) {
      source_hash = host_.Files().FileSha256(source);
      target_hash = host_.Files().FileSha256(target);
    }
  } catch (const std::exception&) {
    source_hash.clear();
  }
  if (source_hash.empty() || target_hash.empty()) {
    UMMON_LOG(200) << "UserModeApiMonitorService: unable calc hashes dest='" << target8
                   << ", src='" << platform::WideToUtf8(source) << "'";
  } else if (source_hash == target_hash) {
    UMMON_LOG(400) << "UserModeApiMonitorService: dest='" << target8 << " is equal the src='"
                   << platform::WideToUtf8(source) << "'";
    return;
  }
  DWORD error = fs::CopyFile(source, target, false);
  if (error == ERROR_SUCCESS) return;
  // The target is in use: move it aside, copy again and drop the old copy at restart.
  const std::wstring side = target + L"." + platform::FormatGuid(platform::NewGuid());
  UMMON_LOG(200) << "UserModeApiMonitorService: unable to copy='" << target8
                 << "' failed: " << DeployHex(error) << ", replace='"
                 << platform::WideToUtf8(side) << "'";
  error = fs::MoveFileEx(target, side, 0);
  if (error != ERROR_SUCCESS) {
    UMMON_LOG(200) << "UserModeApiMonitorService: unable to replace='" << target8
                   << "' no unique name failed: " << DeployHex(error);
  }
  error = fs::CopyFile(source, target, false);
  if (error != ERROR_SUCCESS) {
    UMMON_LOG(200) << "UserModeApiMonitorService: unable to try the next copy='" << target8
                   << "' failed: " << DeployHex(error);
  }
  error = fs::MoveFileEx(side, L"", fs::MOVEFILE_DELAY_UNTIL_REBOOT);
  if (error != ERROR_SUCCESS) {
    UMMON_LOG(200) << "UserModeApiMonitorService: unable to move on boot file='"
                   << platform::WideToUtf8(side) << "' failed: " << DeployHex(error);
  }
}

void UserModeApiMonitorService::DeployModules() {
  DeployModule(platform::ExpandEnvironmentStrings(L"%SystemRoot%\\apppatch\\ummon.dll"),
               L"ummon.dll");
  DeployModule(
      platform::ExpandEnvironmentStrings(L"%SystemRoot%\\apppatch\\apppatch64\\ummon.dll"),
      L"x64\\ummon.dll");
}

void UserModeApiMonitorService::RegisterClrProfiler(const std::wstring& root_text) {
  try {
    const bool wide = host_.Is64BitWindows();
    const REGSAM access = reg::KEY_READ | reg::KEY_WRITE | (wide ? reg::KEY_WOW64_64KEY : 0);
    const auto split = root_text.find(L'\\');
    HKEY predefined = reg::PredefinedKeyFromName(root_text.substr(0, split));
    if (!predefined) throw std::invalid_argument("unknown root key");
    KeyCloser root;
    Check(reg::RegOpenKeyEx(predefined,
                            split == std::wstring::npos ? L"" : root_text.substr(split + 1), 0,
                            access, &root.key),
          "RegOpenKeyEx");
    const std::wstring apppatch =
        platform::ExpandEnvironmentStrings(L"%SystemRoot%\\AppPatch\\") + L"ummon.dll";
    const std::wstring apppatch64 =
        platform::ExpandEnvironmentStrings(L"%SystemRoot%\\AppPatch\\AppPatch64\\") +
        L"ummon.dll";
    KeyCloser native;
    Check(reg::RegCreateKeyEx(root.key, L"Classes\\CLSID", 0, access, &native.key),
          "RegCreateKeyEx");
    WriteClass(native.key, wide ? apppatch64 : apppatch, access);
    if (wide) {
      KeyCloser wow;
      Check(reg::RegCreateKeyEx(root.key, L"WOW6432Node\\Classes\\CLSID", 0, access, &wow.key),
            "RegCreateKeyEx");
      WriteClass(wow.key, apppatch, access);
    }
    UMMON_LOG(400) << "UserModeApiMonitorService: CLR Profiler registered in "
                   << platform::WideToUtf8(root_text);
  } catch (const std::exception& e) {
    UMMON_LOG(200) << "UserModeApiMonitorService: unable to register CLR profiler: " << e.what();
  }
}

}  // namespace VELTA::BL
