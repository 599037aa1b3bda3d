/*
 * Builds at most one record about an installed endpoint product. The Windows Installer gives the
 * product code, version and install folder; the product's shell is then run to write a report to a
 * temporary path, which is read, decoded and parsed into the record. The helpers raise errors or
 * return empty values, and the provider turns both into a record whose report fields keep their
 * defaults. The temporary report is deleted whether or not the run succeeded.
 */
#include "velta/updates/epp_information_provider.h"

#include <cpprest/json.h>

#include <cstdio>

#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/file.h"
#include "platform/msi/products.h"
#include "platform/security/process.h"
#include "tool/system/error.h"
#include "tool/system/winapi.h"
#include "velta/detail/settings_log.h"

namespace VELTA::BL {

namespace {

constexpr const char* kEppSource = "velta\\epp_information_provider";
constexpr const wchar_t* kUpgradeCodes[] = {L"{3C5B7E91-4A2D-4F86-B1E7-5D90C2A4F613}",
                                            L"{6D2F0A48-91C3-4B57-8E0D-A7B4316C92E5}"};
// 1 January 1970 as a file time, which counts 100-ns units from 1601; subtracting it moves a file
// time to the 1970 base.
constexpr std::int64_t kEppUnixEpoch = 116444736000000000ll;

std::string EppNarrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

// Reads one installer property, or returns an empty string when the installer reports an error
// other than a short buffer.
std::wstring ProductInfo(const std::wstring& product, const wchar_t* property) {
  std::wstring buffer(128, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size());
  UINT status = platform::msi::MsiGetProductInfoW(product.c_str(), property, buffer.data(), &size);
  while (status == ERROR_MORE_DATA) {
    // On ERROR_MORE_DATA the size comes back without the terminating null, hence the extra
    // character. A value of 200 characters fails with the first 128, gets a buffer of 201 and is
    // finally cut to 200.
    buffer.assign(size + 1, L'\0');
    size = static_cast<DWORD>(buffer.size());
    status = platform::msi::MsiGetProductInfoW(product.c_str(), property, buffer.data(), &size);
  }
  if (status != ERROR_SUCCESS) return {};
  buffer.resize(size);
  return buffer;
}

// Upgrade codes are tried in array order and the first with an installed product wins, so a
// product under the second code is seen only when the first has none.
std::optional<std::wstring> FirstRelatedProduct() {
  for (const wchar_t* upgrade : kUpgradeCodes) {
    // A product code is 38 characters with its braces, plus the terminating null.
    wchar_t product[39] = {};
    if (platform::msi::MsiEnumRelatedProductsW(upgrade, 0, 0, product) == ERROR_SUCCESS)
      return std::wstring(product);
  }
  return std::nullopt;
}

// Turns a report's local time into UTC in 100-ns units since 1970. An empty result stands for
// "Never", for text in another form and for a date the system conversion rejects.
std::optional<std::int64_t> ReportTime(const std::wstring& text) {
  if (text == L"Never") return std::nullopt;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // All six numbers must be read: "2024-3-5 10:20:30" passes, while "2024-3-5 10:20" yields five
  // and is dropped.
  if (std::swscanf(text.c_str(), L"%d-%d-%d %d:%d:%d", &year, &month, &day, &hour, &minute,
                   &second) != 6)
    return std::nullopt;
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
  st.wHour = static_cast<WORD>(hour);
  st.wMinute = static_cast<WORD>(minute);
  st.wSecond = static_cast<WORD>(second);
  const auto local = platform::SystemTimeToFileTime(st);
  if (!local) return std::nullopt;
  const std::int64_t utc = static_cast<std::int64_t>(platform::LocalFileTimeToFileTime(*local));
  // Whole seconds since 1970, then 100-ns units.
  return (utc - kEppUnixEpoch) / 10000000 * 10000000;
}

// The executable of a command line: quoted, or up to the first space.
std::wstring Executable(const std::wstring& command_line) {
  if (!command_line.empty() && command_line[0] == L'"') {
    const auto end = command_line.find(L'"', 1);
    // With the closing quote at index 5, the four characters from index 1 are taken; without a
    // closing quote, everything after the first one is.
    return command_line.substr(1, end == std::wstring::npos ? end : end - 1);
  }
  return command_line.substr(0, command_line.find(L' '));
}

}  // namespace

// Matches substrings, so extra words around the state do no harm, and the earlier test wins when a
// text holds two of them. Text with none of the four gives 0, the same as the record's default.
std::int32_t RealTimeProtectionState(const std::wstring& text) {
  if (text.find(L"Running") != std::wstring::npos) return 2;
  if (text.find(L"Starting") != std::wstring::npos) return 1;
  if (text.find(L"Stopped") != std::wstring::npos) return 4;
  if (text.find(L"Suspended") != std::wstring::npos) return 3;
  return 0;
}

// Fills only what it finds: a missing section, a missing key or a value that is not a string
// leaves that field of the record as it was.
void ParseJorvReport(const std::wstring& report, EppProductRecord& record) {
  std::error_code error;
  const web::json::value json = web::json::value::parse(platform::WideToUtf8(report), error);
  // The error code overload keeps malformed JSON from throwing. The empty report left by a failed
  // shell run also stops here, as it is no object.
  if (error || !json.is_object()) return;
  const auto& object = json.as_object();
  auto text = [](const web::json::object& o, const char* key) -> std::optional<std::wstring> {
    const auto it = o.find(key);
    if (it == o.end() || !it->second.is_string()) return std::nullopt;
    return platform::Utf8ToWide(it->second.as_string());
  };
  if (const auto signature = object.find("Signature");
      signature != object.end() && signature->second.is_object()) {
    if (auto v = text(signature->second.as_object(), "Version"))
      record.bases_version = ReportTime(*v);
    if (auto v = text(signature->second.as_object(), "Last update date"))
      record.last_update = ReportTime(*v);
  }
  if (const auto status = object.find("Status");
      status != object.end() && status->second.is_object()) {
    if (auto v = text(status->second.as_object(), "Real time protection"))
      record.real_time_protection = RealTimeProtectionState(*v);
  }
}

// Blocks the caller until the process ends or the time runs out. The callback runs on the calling
// thread, and an exception it raises passes through to the caller.
void RunShellProcess(const std::wstring& command_line, const std::function<void()>& done,
                     std::uint32_t timeout_ms) {
  VELTA_BL_LOG(500) << "EppInformationProvider: try to run zanshell: " << EppNarrow(command_line);
  platform::security::ProcessHandle process;
  if (const DWORD error =
          platform::security::CreateProcess(Executable(command_line), command_line, 0, &process);
      error != 0)
    error::throw_win32_error(error, kEppSource, __LINE__, "cannot execute process");
  // A shell that hangs is left running; only its handle goes.
  if (platform::security::WaitForProcessExit(process, timeout_ms) != ERROR_SUCCESS)
    error::throw_win32_error(1460, kEppSource, __LINE__, "cannot get process result");
  DWORD code = 0;
  if (const DWORD error = platform::security::GetExitCodeProcess(process, &code); error != 0)
    error::throw_win32_error(error, kEppSource, __LINE__, "cannot get exit code");
  VELTA_BL_LOG(500) << "EppInformationProvider: zanshell result: " << code;
  if (code != 0)
    error::throw_win32_error(code, kEppSource, __LINE__, "process return non zero result");
  done();
}

// Returns empty text for a file that does not qualify as a report, but raises an error when a file
// already opened cannot be measured or read.
std::wstring GetJorvProductInfo(const std::wstring& path) {
  DWORD error = 0;
  // The report the product wrote where we asked: a file, not a link to one.
  auto file =
      platform::fs::File::Open(path, platform::fs::GENERIC_READ,
                               platform::fs::FILE_SHARE_READ | platform::fs::FILE_SHARE_DELETE,
                               platform::fs::OPEN_EXISTING, 0, &error, platform::fs::kHostNoLinks);
  if (!file || file.is_directory() || file.is_stream()) {
    VELTA_BL_LOG(500) << "GetJorvProductInfo: cannot open file: " << EppNarrow(path);
    return {};
  }
  std::uint64_t size = 0;
  if (const DWORD e = file.Size(&size); e != 0)
    error::throw_win32_error(e, kEppSource, __LINE__, "cannot get file size");
  VELTA_BL_LOG(500) << "GetJorvProductInfo: file size: " << size;
  // The limit is checked before the buffer is allocated, so the file's size cannot make it larger
  // than kMaxJorvReport.
  if (size == 0 || size > kMaxJorvReport) return {};
  if (const DWORD e = file.Seek(0, 0); e != 0)
    error::throw_win32_error(e, kEppSource, __LINE__, "cannot set file pointer to begin");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t read = 0;
  // A read that reports success but delivers fewer bytes than the size is an error too, given code
  // 30, so a truncated report is not parsed.
  if (const DWORD e = file.Read(bytes.data(), bytes.size(), &read); e != 0 || read != bytes.size())
    error::throw_win32_error(e ? e : 30, kEppSource, __LINE__,
                             "cannot read data from the specified file");
  // FF FE marks little-endian UTF-16. The two bytes are skipped before decoding, so a file holding
  // only the mark gives empty text.
  if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xFE) return {};
  return platform::Utf16LeDecode(bytes.data() + 2, bytes.size() - 2);
}

std::vector<EppProductRecord> EppInformationProvider() {
  const auto product = FirstRelatedProduct();
  if (!product) {
    VELTA_BL_LOG(500) << "EppInformationProvider: jorv not found";
    return {};
  }
  EppProductRecord record;
  record.version = ProductInfo(*product, platform::msi::INSTALLPROPERTY_VERSIONSTRING);
  const std::wstring location =
      ProductInfo(*product, platform::msi::INSTALLPROPERTY_INSTALLLOCATION);
  VELTA_BL_LOG(500) << "EppInformationProvider: jorv version: " << EppNarrow(record.version)
                    << " found in: " << EppNarrow(location);
  std::wstring report;
  std::wstring report_path;
  try {
    report_path = winapi::get_temp_path() + winapi::make_unique_name();
    std::wstring executable = location + L"zanshell.exe";
    // Quotes are needed for a folder such as "C:\Program Files\": Executable would otherwise cut
    // the path at its first space.
    if (executable.find(L' ') != std::wstring::npos) executable = L"\"" + executable + L"\"";
    // The report is read inside the callback, so only after exit code 0; a report left by a
    // failing shell is not used.
    RunShellProcess(executable + L" " + L"omsinfo " + report_path,
                    [&] { report = GetJorvProductInfo(report_path); });
  } catch (const std::exception& e) {
    VELTA_BL_LOG(500) << "GetJorvProductInfo exception: " << e.what();
    // A failure costs only the report: the record is still returned with its version, unset dates
    // and protection state 0.
    report.clear();
  }
  // Placed after the catch so that it runs on both paths. The path is empty only when making it
  // failed, and then there is nothing to delete.
  if (!report_path.empty()) winapi::delete_file_or_on_reboot(report_path);
  VELTA_BL_LOG(500) << "EppInformationProvider: jorv omsinfo: " << EppNarrow(report);
  ParseJorvReport(report, record);
  return {record};
}

}  // namespace VELTA::BL
