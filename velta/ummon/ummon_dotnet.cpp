// .NET module loads reported by the monitor module's CLR profiler: the module
// file's catalog hint and the sensor's hash attribute, the image record and a
// LoadedImage message for the loading process.
#include <cpprest/json.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/file.h"
#include "velta/qvcomm/qvcomm_utils.h"
#include "velta/sensor_api.h"
#include "velta/ummon/ummon_channel.h"
#include "velta/ummon/ummon_dotnet.h"
#include "velta/ummon/ummon_json.h"
#include "velta/ummon/ummon_log.h"

namespace VELTA {

namespace {

using Json = web::json::value;
using detail::ReadEncodedText;
using detail::ReadInteger;
using detail::ReadNumber;
using detail::ReadText;

constexpr DWORD kFileReadEa = 0x0008;
constexpr std::uint64_t kImageLoadsExcluded = 0x40000;
constexpr wchar_t kCatalogRoot[] =
    L"C:\\Windows\\System32\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}\\";

bool EndsWithNoCase(const std::wstring& text, std::wstring_view suffix) {
  return text.size() >= suffix.size() &&
         platform::EqualsNoCase(std::wstring_view(text).substr(text.size() - suffix.size()),
                                suffix);
}

// One extended attribute, the buffer grown to the size the file reports.
bool QueryEa(HANDLE file, const char* name, std::vector<std::uint8_t>* value) {
  value->assign(260, 0);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD length = 0;
    const HRESULT hr =
        QvcommQueryFileEa(file, name, value->data(), static_cast<DWORD>(value->size()), &length);
    if (hr == S_OK) {
      value->resize(length);
      return true;
    }
    if (hr != HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) || length <= value->size() ||
        length > 0xFFFF) {
      return false;
    }
    value->assign(length, 0);
  }
  return false;
}

}  // namespace

bool IsLocalDrivePath(const std::wstring& path) {
  if (path.size() < 3 || path[1] != L':' || (path[2] != L'\\' && path[2] != L'/')) return false;
  const wchar_t drive = path[0];
  if (!((drive >= L'A' && drive <= L'Z') || (drive >= L'a' && drive <= L'z'))) return false;
  // No way back above the drive and no alternate stream names.
  if (path.find(L"..") != std::wstring::npos) return false;
  return path.find(L':', 2) == std::wstring::npos;
}

std::optional<std::wstring> CatalogHintName(const std::vector<std::uint8_t>& value) {
  if (value.size() < 4) return std::nullopt;
  std::uint16_t length = 0;
  std::memcpy(&length, value.data() + 2, 2);
  if (length == 0 || value.size() < 4u + length) return std::nullopt;
  const std::string bytes(value.begin() + 4, value.begin() + 4 + length);
  auto name = platform::TryUtf8ToWide(bytes.substr(0, bytes.find('\0')));
  if (!name || name->empty() || *name == L"." || *name == L".." ||
      name->find_first_of(L"\\/:") != std::wstring::npos) {
    return std::nullopt;
  }
  return name;
}

DotNetModuleFileData ReadDotNetModuleFile(const std::wstring& path) {
  DotNetModuleFileData data;
  if (platform::GetOsIdentity().major_version <= 5) return data;
  if (!IsLocalDrivePath(path)) {
    UMMON_LOG(300) << "DotNetModuleLoadedNotify: not a local path, attributes not read: '"
                   << platform::WideToUtf8(path) << "'";
    return data;
  }
  HANDLE file = nullptr;
  if (FAILED(QvcommOpenFileOplocked(&file, path.c_str(), kFileReadEa, platform::fs::FILE_SHARE_ALL,
                                    0, nullptr))) {
    return data;
  }
  std::vector<std::uint8_t> value;
  if (QueryEa(file, "$CI.CATALOGHINT", &value)) {
    if (auto name = CatalogHintName(value)) {
      data.catalog_hint = *name;
    } else {
      UMMON_LOG(300) << "DotNetModuleLoadedNotify: catalog hint ignored (not a bare file name): '"
                     << platform::WideToUtf8(path) << "'";
    }
  }
  if (QueryEa(file, "$KERNEL.PURGE.TAVSENHASH", &value) && value.size() >= 56) {
    data.sensor_hint = true;
    data.md5.assign(value.begin() + 8, value.begin() + 24);
    data.sha256.assign(value.begin() + 24, value.begin() + 56);
  }
  platform::CloseHandle(file);
  return data;
}

void UserModeApiMonitorChannel::ParseDotNetModule(const void* object, std::uint32_t caller) {
  const Json& report = *static_cast<const Json*>(object);
  ReadInteger(report, "CallingSessionId");
  const std::uint64_t create_time = ReadNumber(report, "CallingProcessCreateTime");
  const std::wstring process_name = ReadText(report, "CallingProcessImagePath");
  const std::uint64_t base_address = ReadNumber(report, "BaseAddress");
  const std::wstring module = ReadEncodedText(report, "DotNetModuleName");
  const std::wstring assembly = ReadEncodedText(report, "DotNetAssemblyName");
  const std::wstring domain = ReadEncodedText(report, "DotNetDomainName");
  const auto module_flags = static_cast<std::uint32_t>(ReadNumber(report, "DotNetModuleFlags"));
  const auto assembly_flags = static_cast<std::uint32_t>(ReadNumber(report, "DotNetAssemblyFlags"));

  auto* sensor = context_.Sensor();
  const std::uint64_t flags = sensor ? sensor->QueryProcessFlags(caller) : 0;
  const DotNetModuleFileData file = ReadDotNetModuleFile(module);
  const bool filtered = (flags & kImageLoadsExcluded) != 0;
  char base_text[32];
  std::snprintf(base_text, sizeof(base_text), "%llx",
                static_cast<unsigned long long>(base_address));
  UMMON_LOG(500) << "DotNetModuleLoadedNotify:\r\n"
                 << "Type              : "
                 << Messages::UserModeApiFunctionTypeName(Messages::kUmDotModuleLoaded) << "\r\n"
                 << "ProcessPID        : " << caller << "\r\n"
                 << "ProcessName       : " << platform::WideToUtf8(process_name) << "\r\n"
                 << "CallingStartTime  : " << detail::UtcFileTimeText(create_time) << "\r\n"
                 << "ModuleBaseAddress : 0x" << base_text << "\r\n"
                 << "ModuleName        : " << platform::WideToUtf8(module) << "\r\n"
                 << "ModuleFlags       : " << module_flags << "\r\n"
                 << "AssemblyName      : " << platform::WideToUtf8(assembly) << "\r\n"
                 << "AsseblyFlags      : " << assembly_flags << "\r\n"
                 << "DomainName        : " << platform::WideToUtf8(domain) << "\r\n"
                 << "CI.CatalogHint    : " << platform::WideToUtf8(file.catalog_hint) << "\r\n"
                 << "SensorHint        : " << (file.sensor_hint ? "true" : "false") << "\r\n"
                 << "Md5               : " << detail::HexText(file.md5) << "\r\n"
                 << "Sha256            : " << detail::HexText(file.sha256) << "\r\n"
                 << "Filtered          : " << (filtered ? "true" : "false");
  if (filtered) return;
  // Modules the system's catalogs sign are not reported, except PowerShell's engine.
  if (!file.catalog_hint.empty() &&
      !EndsWithNoCase(module, L"\\system.management.automation.ni.dll") &&
      !EndsWithNoCase(module, L"\\system.management.automation.dll")) {
    return;
  }

  system_audit::image_info image = DescribeDotNetModule(module, file);
  image.set_dotnet_module(true);
  image.set_dotnet_assembly_name(assembly);
  image.set_dotnet_domain_name(domain);
  image.set_dotnet_module_flags(module_flags);
  image.set_dotnet_assembly_flags(assembly_flags);

  auto process = FindProcess(caller, create_time);
  if (!process && sensor) {
    auto answer = sensor->QueryProcessInformation(caller);
    if (answer && answer->start_time() == create_time) {
      process = answer;
    } else {
      throw std::runtime_error(
          "DotNet module load message delayed: process not found pid=" + std::to_string(caller) +
          ", ltime=" + detail::UtcFileTimeText(create_time) + ", rtime=" +
          (answer ? detail::UtcFileTimeText(answer->start_time()) : std::string("null")));
    }
  }
  if (!process) {
    throw std::runtime_error(
        "DotNet module load message delayed: process not found pid=" + std::to_string(caller) +
        ", ltime=" + detail::UtcFileTimeText(create_time) + ", rtime=null");
  }
  process->stats().image->add();
  const std::uint64_t now = platform::GetSystemTimeAsFileTime() - platform::kFileTimeUnixEpoch;
  context_.MessageBrokerProxy().Process(Messages::MakeLoadedImage(now, process, std::move(image)));
}

system_audit::image_info UserModeApiMonitorChannel::DescribeDotNetModule(
    const std::wstring& module, const DotNetModuleFileData& file) {
  auto& provider = context_.ImageProvider();
  auto* store = context_.ImageTrackChangesDatabase();
  if (file.sensor_hint) {
    system_audit::image_info image = provider.DescribeImage(module, file.md5, file.sha256);
    if (store) store->GetImageInfo(image.image_hash(), image);
    return image;
  }
  system_audit::image_info image(module, {}, 0);
  if (IsLocalDrivePath(module)) {
    HANDLE handle = nullptr;
    if (SUCCEEDED(QvcommOpenFileOplocked(&handle, module.c_str(), 0x80000000u /*GENERIC_READ*/,
                                         platform::fs::FILE_SHARE_ALL, 0, nullptr))) {
      try {
        image = provider.DescribeOpenFile(handle, module);
      } catch (const std::exception& e) {
        UMMON_LOG(200) << "DotNetModuleLoadedNotify: failed to describe '"
                       << platform::WideToUtf8(module) << "': " << e.what();
      }
      platform::CloseHandle(handle);
    }
  }
  UMMON_LOG(500) << "DotNetModuleLoadedNotify: image id = " << detail::HexText(image.image_hash());
  if (store && !image.image_hash().empty()) {
    if (store->GetImageInfo(image.image_hash(), image)) {
      UMMON_LOG(500) << "DotNetModuleLoadedNotify: [cached] image id = "
                     << detail::HexText(image.image_hash());
    } else {
      provider.CollectSignatureInfo(
          file.catalog_hint.empty() ? module : kCatalogRoot + file.catalog_hint, image);
      store->Update(image);
    }
  }
  return image;
}

}  // namespace VELTA
