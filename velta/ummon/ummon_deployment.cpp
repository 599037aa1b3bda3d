// The monitor module's registration as an in-process class (the CLR profiler
// of the log), done once per service start.
#include <stdexcept>

#include "platform/base/environment.h"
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

}  // namespace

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
