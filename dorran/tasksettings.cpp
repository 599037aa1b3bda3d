#include "dorran/tasksettings.h"

#include <stdexcept>

#include "dorran/json_reading.h"
#include "tool/system/velta_error.h"
#include "tool/system_audit/convertor.h"

namespace tasksettings {

namespace {

using namespace VELTA::Settings;
using json::value;

constexpr const char* kSource = "dorran\\tasksettings";
constexpr std::uint32_t kProductArea = 5;
constexpr std::uint32_t kInvalidTaskSettings = 111;

[[noreturn]] void Refuse(const char* text, int line) {
  throw VELTA::ProductError(kProductArea, kInvalidTaskSettings, text, kSource, line);
}

bool IsReservedDeviceName(std::wstring stem) {
  for (wchar_t& c : stem)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL"})
    if (stem == device) return true;
  return stem.size() == 4 && (stem.starts_with(L"COM") || stem.starts_with(L"LPT")) &&
         stem[3] >= L'1' && stem[3] <= L'9';
}

}  // namespace

json::HashPair json::ReadHashPair(const value& object) {
  const bool md5 = object.has_field("md5");
  const bool sha256 = object.has_field("sha256");
  if (md5 && sha256) Refuse("md5/sha256 are mutual exclusive", __LINE__);
  if (md5) return {TaskHashAlgorithm::Md5, Text(object, "md5")};
  if (sha256) return {TaskHashAlgorithm::Sha256, Text(object, "sha256")};
  return {};
}

QuarantineAddSettings ParseFileObjectSettings(const value& settings) {
  QuarantineAddSettings result;
  result.Path = json::Text(settings, "filePath");
  result.Remove = !json::OptionalFlag(settings, "disableDelete", false);
  const json::HashPair hash = json::ReadHashPair(settings);
  result.HashAlgorithm = hash.algorithm;
  result.Hash = hash.hash;
  return result;
}

RemoveFileSettings ParseRemoveFileSettings(const value& settings) {
  RemoveFileSettings result;
  auto source = std::make_shared<RemoveFileSource>();
  source->Path = json::Text(settings, "filePath");
  const json::HashPair hash = json::ReadHashPair(settings);
  source->Frequency = static_cast<std::int32_t>(hash.algorithm);  // the hash algorithm
  source->Hash = hash.hash;
  result.SourceInfo.push_back(std::move(source));
  return result;
}

template <class T>
T ParseQuarantineFileId(const value& settings) {
  T result;
  result.UUID = json::Text(settings, "quarantineFileId");
  return result;
}
template QuarantineGetSettings ParseQuarantineFileId<QuarantineGetSettings>(const value&);
template QuarantineDeleteSettings ParseQuarantineFileId<QuarantineDeleteSettings>(const value&);
template QuarantineRestoreSettings ParseQuarantineFileId<QuarantineRestoreSettings>(const value&);

ExecuteCommandSettings ParseExecuteCommandSettings(const value& settings) {
  ExecuteCommandSettings result;
  result.Executable = json::Text(settings, "execCommand");
  if (settings.has_field("cmdLineParameters"))
    result.Arguments = json::Text(settings, "cmdLineParameters");
  if (settings.has_field("workingDirectory"))
    result.WorkingDirectory = json::Text(settings, "workingDirectory");
  return result;
}

TerminateProcessSettings ParseTerminateProcessSettings(const value& settings) {
  TerminateProcessSettings result;
  const bool path = settings.has_field("path");
  if (path) result.Path = json::Text(settings, "path");
  const bool upid = settings.has_field("uniqueProcessId");
  if (upid) {
    // The process id wins over a path given beside it.
    result.UniqueID = json::Unsigned<std::uint64_t>(settings, "uniqueProcessId");
    result.Path.clear();
  }
  if (!path && !upid) Refuse("neither 'path' nor 'UPID' specified", __LINE__);
  const json::HashPair hash = json::ReadHashPair(settings);
  result.HashAlgorithm = hash.algorithm;
  result.Hash = hash.hash;
  result.CaseSensitive = json::OptionalFlag(settings, "caseSensitive", false);
  return result;
}

GetFileSettings ParseGetFileSettings(const value& settings) {
  GetFileSettings result;
  result.Path = json::Text(settings, "filePath");
  const json::HashPair hash = json::ReadHashPair(settings);
  result.HashAlgorithm = hash.algorithm;
  result.Hash = hash.hash;
  result.MaxFileSize = json::OptionalUnsigned<std::uint64_t>(settings, "maxFileSize", 0);
  return result;
}

GetForensicSettings ParseGetForensicSettings(const value& settings) {
  GetForensicSettings result;
  bool any = false;
  if (settings.has_field("autoruns")) {
    result.AutorunsSettings.Collect = json::Flag(settings.at("autoruns"), "collect");
    any = true;
  }
  if (settings.has_field("processes")) {
    result.ProcessesSettings.Collect = json::Flag(settings.at("processes"), "collect");
    any = true;
  }
  if (settings.has_field("files")) {
    const value& files = settings.at("files");
    ForensicFilesOptions& out = result.FilesSettings;
    out.CaseSensitive = json::OptionalFlag(files, "caseSensitive", false);
    out.Collect = json::Flag(files, "collect");
    out.DepthMax = json::OptionalUnsigned<std::uint32_t>(files, "maxDepth", 0);
    out.ExcludeDirectories = json::OptionalTexts(files, "excludeDirectories");
    out.ExcludeFiles = json::OptionalTexts(files, "excludeFiles");
    out.FilesMax = json::OptionalUnsigned<std::uint32_t>(files, "maxFiles", 0);
    out.IncludeAlternateDataStreams =
        json::OptionalFlag(files, "includeAlternateDataStreams", false);
    out.IncludeDirectories = json::OptionalTexts(files, "includeDirectories");
    out.IncludeFiles = json::OptionalTexts(files, "includeFiles");
    any = true;
  }
  if (!any) Refuse("neither 'processes' nor 'files' nor 'autoruns' specified", __LINE__);
  return result;
}

std::uint32_t ParseServiceOperation(const std::wstring& text) {
  static const struct {
    const wchar_t* text;
    std::uint32_t code;
  } kOperations[] = {
      {L"Start", ServiceControlStart},   {L"Stop", ServiceControlStop},
      {L"Pause", ServiceControlPause},   {L"Resume", ServiceControlContinue},
      {L"Delete", ServiceControlDelete}, {L"ChangeStartupType", ServiceControlChangeStartType}};
  for (const auto& op : kOperations)
    if (text == op.text) return op.code;
  throw std::invalid_argument("unknown/unsupported [change_service/v1] operation type");
}

std::uint32_t ParseServiceStartType(const std::wstring& text) {
  // The Windows service start types: boot, system, automatic, demand, disabled.
  static const wchar_t* const kStartTypes[] = {L"Boot", L"System", L"Auto", L"Manual", L"Disabled"};
  for (std::uint32_t code = 0; code < std::size(kStartTypes); ++code)
    if (text == kStartTypes[code]) return code;
  throw std::invalid_argument("unknown/unsupported service start type");
}

ServiceControlSettings ParseServiceControlSettings(const value& settings) {
  ServiceControlSettings result;
  const bool name = settings.has_field("serviceName");
  if (name) result.ServiceName = json::Text(settings, "serviceName");
  result.ControlCode = ParseServiceOperation(json::Text(settings, "operationType"));
  if (result.ControlCode == ServiceControlChangeStartType)
    result.StartType = ParseServiceStartType(json::Text(settings, "startupType"));
  const bool md5 = settings.has_field("md5");
  if (md5) result.MD5 = system_audit::convertor::from_hex_wstring(json::Text(settings, "md5"));
  const bool sha256 = settings.has_field("sha256");
  if (sha256)
    result.SHA256 = system_audit::convertor::from_hex_wstring(json::Text(settings, "sha256"));
  if (!name && !md5 && !sha256) Refuse("neither 'name' nor 'MD5' nor 'SHA256' specified", __LINE__);
  return result;
}

bool IsSafeFileId(const std::wstring& id) {
  if (id.empty() || id.size() > 128 || id == L"." || id == L"..") return false;
  for (const wchar_t c : id) {
    const bool allowed = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
                         (c >= L'0' && c <= L'9') || c == L'-' || c == L'_' || c == L'.';
    if (!allowed) return false;
  }
  // Windows opens a device for "CON.ioc" and the like, whatever follows the name.
  return !IsReservedDeviceName(id.substr(0, id.find(L'.')));
}

}  // namespace tasksettings
