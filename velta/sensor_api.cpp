#include "velta/sensor_api.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "platform/base/environment.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/fltmgr/fltuser.h"
#include "platform/fs/path.h"
#include "platform/registry/registry.h"
#include "platform/security/thread_token.h"
#include "tool/system/bl_log.h"
#include "tool/system/error.h"
#include "tool/system/impersonation.h"
#include "tool/system/token_privileges.h"
#include "tool/system/wow64.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/device_path_resolver.h"
#include "velta/qvcomm/qvcomm.h"
#include "velta/qvcomm/qvcomm_process_memory.h"
#include "velta/qvcomm/qvcomm_utils.h"

namespace VELTA::BL::Kernel {

namespace {

constexpr const char* kSource = "velta\\sensorapi";
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490u);
constexpr HRESULT kInsufficientBuffer = static_cast<HRESULT>(0x8007007Au);
constexpr HRESULT kMoreData = static_cast<HRESULT>(0x800700EAu);
constexpr DWORD kProcessInformationClass = 1;
constexpr DWORD kEnvironmentClass = 7;
constexpr std::uint64_t kSignatureLevelFlag = 0x40;

std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string HexResult(HRESULT hr) {
  return Hex(static_cast<std::uint32_t>(hr));
}

std::string Utf8(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

template <class T>
T Load(const std::uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The driver is the one peer the service trusts least with lengths: every
// part must lie inside the bytes that came back.
struct Part {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

bool ReadPart(const std::vector<std::uint8_t>& record, std::size_t pair_at, Part* part) {
  const auto length = Load<std::uint32_t>(record.data() + pair_at);
  const auto offset = Load<std::uint32_t>(record.data() + pair_at + 4);
  if (offset > record.size() || length > record.size() - offset) return false;
  part->data = record.data() + offset;
  part->size = length;
  return true;
}

std::wstring TextOf(const Part& part) {
  std::wstring text;
  text.reserve(part.size / 2);
  for (std::size_t i = 0; i + 1 < part.size; i += 2)
    text.push_back(static_cast<wchar_t>(Load<std::uint16_t>(part.data + i)));
  return text;
}

std::vector<std::uint8_t> BytesOf(const Part& part) {
  return std::vector<std::uint8_t>(part.data, part.data + part.size);
}

std::wstring NormalizedText(const Part& part) {
  std::wstring text = TextOf(part);
  if (!text.empty()) NormalizeCommandLine(text);
  return text;
}

std::wstring DosPathOf(const Part& part) {
  return DevicePathResolver::TryToDosPath(TextOf(part));
}

// Closes the handle when the operation ends, on every path.
struct HandleCloser {
  HANDLE handle = nullptr;
  ~HandleCloser() {
    if (handle) platform::fs::NtClose(handle);
  }
};

bool BeforeVista() {
  return platform::GetOsIdentity().major_version < 6;
}

HANDLE OpenForControlFlags(const wchar_t* file_name, int line) {
  winapi::wow64_fs_redirection_guard redirection;
  constexpr DWORD kReadEa = 0x8;
  constexpr DWORD kShareAll = 7;
  HANDLE handle = nullptr;
  const HRESULT hr = QvcommOpenFileOplocked(&handle, file_name, kReadEa, kShareAll, 0, nullptr);
  if (FAILED(hr))
    throw error::win32exception(static_cast<DWORD>(hr), kSource, line, "Open file oplocked failed");
  return handle;
}

}  // namespace

std::shared_ptr<system_audit::runtime_process_info> DecodeProcessInformation(
    const std::vector<std::uint8_t>& record) {
  if (record.size() < kProcessInformationMinimum) return nullptr;
  Part parts[13];
  for (std::size_t i = 0; i < 13; ++i) {
    if (!ReadPart(record, 176 + 8 * i, &parts[i])) {
      return nullptr;
    }
  }
  const std::uint8_t* r = record.data();
  std::wstring sid = L"S-1-0-0";
  if (parts[1].size != 0) sid = system_audit::convertor::sid_to_string(BytesOf(parts[1]));
  return std::make_shared<system_audit::runtime_process_info>(
      Load<std::uint32_t>(r + 0x00), Load<std::uint64_t>(r + 0x10), DosPathOf(parts[2]), sid,
      BytesOf(parts[10]), BytesOf(parts[9]), NormalizedText(parts[3]),
      Load<std::uint64_t>(r + 0x28), 0, BytesOf(parts[0]),
      static_cast<std::int32_t>(Load<std::uint32_t>(r + 0x80)),
      static_cast<std::int32_t>(Load<std::uint32_t>(r + 0x84)), Load<std::int64_t>(r + 0x78),
      static_cast<std::int32_t>(Load<std::uint32_t>(r + 0x88)),
      // The flags word is unsigned: bit 31 must not spill into the upper half.
      std::uint64_t{Load<std::uint32_t>(r + 0x38)}, Load<std::uint32_t>(r + 0x04),
      Load<std::uint64_t>(r + 0x18), DosPathOf(parts[5]), NormalizedText(parts[6]),
      BytesOf(parts[11]), Load<std::uint64_t>(r + 0x20), Load<std::uint32_t>(r + 0x08),
      DosPathOf(parts[7]), NormalizedText(parts[8]), BytesOf(parts[12]), TextOf(parts[4]));
}

void NormalizeCommandLine(std::wstring& text) {
  static constexpr std::wstring_view kSystemRootDevice = L"\\SystemRoot";
  static constexpr std::wstring_view kSystemRootVariable = L"%SystemRoot%";
  static constexpr std::wstring_view kObjectPrefix = L"\\??\\";
  if (text.rfind(kSystemRootDevice, 0) == 0)
    text.replace(0, kSystemRootDevice.size(),
                 platform::ExpandEnvironmentStrings(kSystemRootVariable));
  if (text.rfind(kSystemRootVariable, 0) == 0) text = platform::ExpandEnvironmentStrings(text);
  if (text.rfind(kObjectPrefix, 0) == 0) text.erase(0, kObjectPrefix.size());
}

std::wstring MakeAbsolutePath(const std::wstring& path) {
  if (path.empty()) return path;
  // Relative paths are taken from the service's current directory (C:\).
  const auto full = platform::fs::NormalizeWindowsPath(path);
  return full ? *full : path;
}

void SensorApi::StartSensor() {
  try {
    winapi::token_privileges privileges({L"SeLoadDriverPrivilege"});
    const HRESULT hr = platform::fltuser::FilterLoad(L"tavsen");
    if (hr != S_OK && hr != HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) &&
        hr != HRESULT_FROM_WIN32(ERROR_SERVICE_ALREADY_RUNNING))
      throw error::win32exception(static_cast<DWORD>(hr), kSource, 39, "Unable to start sensor");
  } catch (const std::exception& e) {
    Log(200, std::string("Load Sensor failed: ") + e.what());
  }
}

std::wstring SensorApi::GetDriverPath(const std::wstring& path) {
  static constexpr std::wstring_view kSystemRootObject = L"\\SystemRoot";
  static constexpr std::wstring_view kSystemRootVariable = L"%SystemRoot%";
  static constexpr std::wstring_view kObjectPrefix = L"\\??\\";
  std::wstring result = path;
  if (result.starts_with(kSystemRootObject))
    result = std::wstring(kSystemRootVariable) + result.substr(kSystemRootObject.size());
  if (result.starts_with(kSystemRootVariable)) {
    result = platform::ExpandEnvironmentStrings(kSystemRootVariable) +
             result.substr(kSystemRootVariable.size());
  }
  if (result.starts_with(kObjectPrefix)) result.erase(0, kObjectPrefix.size());
  return result;
}

SensorApi::SensorApi() {
  StartSensor();
  if (const HRESULT hr = QvcommConnectCommandPort(&client_); FAILED(hr)) {
    client_ = nullptr;
    Log(200, "SensorApi: unable to create communication with sensor: 0x" + HexResult(hr));
  }
  std::uint8_t information[24] = {};
  DWORD length = 0;
  if (const HRESULT hr =
          QvcommQuerySensorInformation(client_, information, sizeof information, &length);
      FAILED(hr)) {
    Log(200, "SensorApi: unable to query information about sensor: 0x" + HexResult(hr));
  }
  const auto version = Load<std::uint64_t>(information);
  const auto stamp = Load<std::uint64_t>(information + 8);
  const auto checksum = Load<std::uint32_t>(information + 16);
  const auto flags = Load<std::uint32_t>(information + 20);
  Log(400, "SensorApi: sensor information:\r\nversion      : " +
               system_audit::convertor::version_to_string(version) + "\r\nchecksum     : 0x" +
               Hex(checksum) + "\r\nglobal flags : 0x" + Hex(flags) +
               "\r\ntimedatestamp: " + Utf8(system_audit::convertor::filetime_to_precise_wstring(stamp)));
}

SensorApi::~SensorApi() {
  if (client_) QvcommDisconnect(client_);
}

std::uint64_t SensorApi::QueryProcessFlags(DWORD pid) {
  std::uint64_t flags = 0;
  const HRESULT hr = QvcommQueryProcessFlags(client_, pid, &flags);
  if (FAILED(hr)) flags = 0;
  Log(400, "Query Process flags: pid=" + std::to_string(pid) + ", flags=0x" + Hex(flags) +
               ", status=0x" + HexResult(hr));
  return flags;
}

namespace {
std::mutex& ProcessFlagsMutex() {
  static std::mutex mutex;
  return mutex;
}
}  // namespace

bool ISensorProcess::OrProcessFlags(DWORD pid, std::uint64_t bits) {
  std::lock_guard lock(ProcessFlagsMutex());
  return SetProcessFlags(pid, QueryProcessFlags(pid) | bits);
}

bool ISensorProcess::ClearProcessFlags(DWORD pid, std::uint64_t bits) {
  std::lock_guard lock(ProcessFlagsMutex());
  return SetProcessFlags(pid, QueryProcessFlags(pid) & ~bits);
}

bool SensorApi::SetProcessFlags(DWORD pid, std::uint64_t flags) {
  const HRESULT hr = QvcommSetProcessFlags(client_, pid, flags);
  Log(400, "Set Process flags: pid=" + std::to_string(pid) + ", flags=0x" + Hex(flags) +
               ", status=0x" + HexResult(hr));
  return hr == S_OK;
}

std::shared_ptr<system_audit::ioc::process_memory> SensorApi::ProcessMemory() {
  if (client_ == nullptr) return nullptr;
  return std::make_shared<SensorProcessMemory>(client_);
}

bool SensorApi::SuspendProcess(DWORD pid) {
  const HRESULT hr = QvcommSuspendProcess(client_, pid);
  Log(400, "Suspend Process: pid=" + std::to_string(pid) + ", status=0x" + HexResult(hr));
  return hr >= 0;
}

bool SensorApi::ResumeProcess(DWORD pid) {
  const HRESULT hr = QvcommResumeProcess(client_, pid);
  Log(400, "Resume Process: pid=" + std::to_string(pid) + ", status=0x" + HexResult(hr));
  return hr >= 0;
}

HRESULT SensorApi::TerminateProcess(DWORD pid, DWORD exit_status, bool forced) {
  const HRESULT hr = QvcommTerminateProcess(client_, pid, forced ? 2 : 1, exit_status);
  if (hr < 0)
    throw error::win32exception(static_cast<DWORD>(hr), kSource, 351, "cannot terminate process");
  return hr;
}

std::uint64_t SensorApi::QueryConfigFlags() {
  std::uint64_t flags = 0;
  if (const HRESULT hr = QvcommQueryConfigFlags(client_, &flags); FAILED(hr)) {
    Log(200, "Unable to query config flags: 0x" + HexResult(hr));
    return 0;
  }
  return flags;
}

bool SensorApi::IsSignatureLevelEnabled() {
  namespace reg = platform::registry;
  bool enabled = true;
  try {
    ::HKEY key = nullptr;
    const LONG opened =
        reg::RegOpenKeyEx(::HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment",
                          0, reg::KEY_READ, &key);
    if (opened == ERROR_SUCCESS) {
      DWORD type = 0, value = 0, size = sizeof value;
      const LONG read = reg::RegQueryValueEx(key, L"EnableSignatureLevel", &type,
                                             reinterpret_cast<BYTE*>(&value), &size);
      reg::RegCloseKey(key);
      if (read == ERROR_SUCCESS) {
        if (type != reg::REG_DWORD || size != sizeof value)
          throw error::win32exception(ERROR_INVALID_DATA, kSource, __LINE__,
                                      "EnableSignatureLevel is not a DWORD");
        enabled = value != 0;
      } else if (read != ERROR_FILE_NOT_FOUND) {
        throw error::win32exception(static_cast<DWORD>(read), kSource, __LINE__,
                                    "cannot read EnableSignatureLevel");
      }
    }
  } catch (const std::exception& e) {
    Log(500, std::string("Unable to read Signature Level mode: ") + e.what());
    enabled = true;
  }
  Log(400, std::string("Current Signature Level mode=") + (enabled ? "enabled" : "disabled"));
  return enabled;
}

void SensorApi::SetConfigFlags(std::uint64_t flags) {
  const std::uint64_t current = QueryConfigFlags();
  std::uint64_t wanted = current | flags;
  std::uint64_t clear = 0;
  if (!IsSignatureLevelEnabled()) {
    wanted &= ~kSignatureLevelFlag;
    clear = kSignatureLevelFlag;
  }
  if (const HRESULT hr = QvcommSetConfigFlags(client_, wanted, clear, nullptr); FAILED(hr)) {
    Log(200, "Unable to set config flags: 0x" + HexResult(hr));
    return;
  }
  Log(400, "Config features:\r\nconfig flags : 0x" + Hex(current) + "\r\nconfig nflags: 0x" +
               Hex(wanted));
}

std::shared_ptr<system_audit::runtime_process_info> SensorApi::QueryProcessInformation(DWORD pid) {
  DWORD length = 0;
  HRESULT hr =
      QvcommQueryProcessInformation(client_, pid, kProcessInformationClass, nullptr, 0, &length);
  if (hr != S_OK && hr != kInsufficientBuffer) {
    Log(200, "Unable to query size of process information: pid=" + std::to_string(pid) +
                 ", status=0x" + HexResult(hr));
    return nullptr;
  }
  std::vector<std::uint8_t> record(length, 0);
  DWORD received = 0;
  hr = QvcommQueryProcessInformation(client_, pid, kProcessInformationClass, record.data(),
                                     static_cast<DWORD>(record.size()), &received);
  const std::string failure = "Unable to query process information: pid=" + std::to_string(pid) +
                              ", status=0x" + HexResult(hr);
  if (hr < 0 && received == 0) {
    Log(200, failure);
    return nullptr;
  }
  // Only the bytes the driver wrote are read.
  record.resize(std::min<std::size_t>(received, record.size()));
  auto info = DecodeProcessInformation(record);
  if (!info) Log(200, failure + ", length=" + std::to_string(record.size()));
  return info;
}

std::vector<ProcessListElement> SensorApi::QueryProcessList() {
  DWORD length = 0;
  HRESULT hr = QvcommQueryProcessList(client_, nullptr, 0, &length);
  if (hr != S_OK && hr != kInsufficientBuffer) {
    Log(200, "Unable to query process list: status=0x" + HexResult(hr));
    return {};
  }
  std::vector<std::uint8_t> buffer;
  // Again while the list grew; an answer of more data without a larger size
  // would never end, so it ends the query as the failure it is.
  do {
    buffer.assign(length, 0);
    length = 0;
    hr = QvcommQueryProcessList(client_, buffer.data(), static_cast<DWORD>(buffer.size()), &length);
  } while (hr == kMoreData && length > buffer.size());
  if (hr < 0) {
    Log(200, "Unable to query process list: status=0x" + HexResult(hr) +
                 ", resultLength=" + std::to_string(length));
    return {};
  }
  const std::size_t received = std::min<std::size_t>(length, buffer.size());
  // The list must hold the count and every entry it announces.
  const std::uint64_t count = received >= 8 ? Load<std::uint32_t>(buffer.data()) : 0;
  if (received < 8 || received < 8 + 24 * count) {
    Log(200, "Unable to query process list: status=0x" + HexResult(hr) +
                 ", length=" + std::to_string(received));
    return {};
  }
  std::vector<ProcessListElement> list;
  list.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = buffer.data() + 8 + 24 * i;
    ProcessListElement element;
    element.pid = Load<std::uint32_t>(entry);
    const auto created = Load<std::uint64_t>(entry + 8);
    element.creation_time_low = static_cast<std::uint32_t>(created);
    element.creation_time_high = static_cast<std::uint32_t>(created >> 32);
    element.unique_pid = Load<std::uint64_t>(entry + 16);
    list.push_back(element);
  }
  return list;
}

std::vector<std::shared_ptr<system_audit::runtime_process_info>> SensorApi::EnumerateProcesses() {
  std::vector<std::shared_ptr<system_audit::runtime_process_info>> processes;
  try {
    // The driver answers the service's own identity, not a client's.
    winapi::impersonation_guard restore(winapi::open_current_token());
    platform::security::SetThreadToken(nullptr);
    for (const ProcessListElement& element : QueryProcessList()) {
      if (auto info = QueryProcessInformation(element.pid)) processes.push_back(std::move(info));
    }
  } catch (const std::exception& e) {
    Log(200, std::string("SensorApi: enumrate processes failed: ") + e.what());
  }
  return processes;
}

std::vector<std::wstring> SensorApi::QueryProcessEnvironment(DWORD pid) {
  DWORD length = 0;
  HRESULT hr = QvcommQueryProcessInformation(client_, pid, kEnvironmentClass, nullptr, 0, &length);
  if (hr != S_OK && hr != kInsufficientBuffer) {
    Log(200, "Unable to query size env of process information: pid=" + std::to_string(pid) +
                 ", status=0x" + HexResult(hr));
    return {};
  }
  std::vector<std::uint8_t> buffer(length, 0);
  DWORD received = 0;
  hr = QvcommQueryProcessInformation(client_, pid, kEnvironmentClass, buffer.data(),
                                     static_cast<DWORD>(buffer.size()), &received);
  const std::string failure =
      "Unable to query env process information: pid=" + std::to_string(pid) + ", status=0x" +
      HexResult(hr);
  if (hr < 0 && received == 0) {
    Log(200, failure);
    return {};
  }
  buffer.resize(std::min<std::size_t>(received, buffer.size()));
  if (buffer.size() < 8) {
    Log(200, failure + ", length=" + std::to_string(buffer.size()));
    return {};
  }
  const std::size_t text_bytes =
      std::min<std::size_t>(Load<std::uint32_t>(buffer.data()), buffer.size() - 4);
  const std::wstring text = TextOf(Part{buffer.data() + 4, text_bytes});
  std::vector<std::wstring> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find(L';', start);
    const std::wstring piece =
        text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    // The entries come from the monitored process: a relative entry would
    // name one of our folders and a share or device path would make the
    // service reach out to it, so only local drive paths are kept.
    const bool drive_path = piece.size() >= 3 && piece[1] == L':' && piece[2] == L'\\' &&
                            ((piece[0] >= L'A' && piece[0] <= L'Z') ||
                             (piece[0] >= L'a' && piece[0] <= L'z'));
    if (piece.empty() || drive_path) pieces.push_back(MakeAbsolutePath(platform::ToUpper(piece)));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return pieces;
}

void SensorApi::SetFileControlFlags(const wchar_t* file_name, std::uint64_t flags,
                                    std::uint64_t* previous, std::uint64_t* second) {
  if (BeforeVista()) return;
  try {
    if (file_name == nullptr)
      throw error::win32exception(ERROR_INVALID_PARAMETER, kSource, 431, "fileName is nullptr");
    HandleCloser file{OpenForControlFlags(file_name, 446)};
    std::uint64_t current = 0, current_second = 0;
    HRESULT hr = QvcommQueryFileControlFlags(client_, file.handle, &current, &current_second);
    if (hr == kNotFound) {
      current = current_second = 0;
    } else if (FAILED(hr)) {
      throw error::win32exception(static_cast<DWORD>(hr), kSource, 454,
                                  "Query file control flags failed");
    }
    hr = QvcommSetFileControlFlags(client_, file.handle, current | flags);
    if (FAILED(hr))
      throw error::win32exception(static_cast<DWORD>(hr), kSource, 461,
                                  "Set file control flags failed");
    if (previous) *previous = current;
    if (second) *second = current_second;
  } catch (const std::exception& e) {
    Log(200, "Unable to set file control flags file = '" +
                 (file_name ? Utf8(file_name) : std::string()) + "': " + e.what());
  }
}

void SensorApi::RemoveFileControlFlags(const wchar_t* file_name) {
  if (BeforeVista()) return;
  try {
    if (file_name == nullptr)
      throw error::win32exception(ERROR_INVALID_PARAMETER, kSource, 484, "fileName is nullptr");
    HandleCloser file{OpenForControlFlags(file_name, 499)};
    if (const HRESULT hr = QvcommRemoveFileControlFlags(client_, file.handle); FAILED(hr))
      throw error::win32exception(static_cast<DWORD>(hr), kSource, 506,
                                  "Remove file control flags failed");
  } catch (const std::exception& e) {
    Log(200, "Unable to remove file control flags file = '" +
                 (file_name ? Utf8(file_name) : std::string()) + "': " + e.what());
  }
}

void SensorApi::UpdateFileControlFlagsRevision() {
  if (BeforeVista()) return;
  try {
    if (const HRESULT hr = QvcommUpdateFileControlFlagsRevision(client_); FAILED(hr))
      throw error::win32exception(static_cast<DWORD>(hr), kSource, 529,
                                  "Update file control flags revision failed");
  } catch (const std::exception& e) {
    Log(200, std::string("Unable to update file control flags revision: ") + e.what());
  }
}

void SensorApi::QueryFileControlFlagsRevision(std::uint64_t* revision) {
  if (BeforeVista()) {
    if (revision) *revision = 0;
    return;
  }
  try {
    if (revision == nullptr)
      throw error::win32exception(ERROR_INVALID_PARAMETER, kSource, 544, "revision is nullptr");
    *revision = 0;
    const HRESULT hr = QvcommQueryFileControlFlagsRevision(client_, revision);
    if (FAILED(hr) && hr != kNotFound)
      throw error::win32exception(static_cast<DWORD>(hr), kSource, 559,
                                  "Query file control flags revision failed");
  } catch (const std::exception& e) {
    Log(200, std::string("Unable to query file control flags revision: ") + e.what());
  }
}

}  // namespace VELTA::BL::Kernel
