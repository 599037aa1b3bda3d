/*
 * Decides whether logged-on users should be told about the segment named in the bases, and tells
 * them. CheckQelSegment drives the work: it unpacks the container into a temporary folder of its
 * own, has ReadSegmentFile parse the XML found there and removes the folder again. Unless the file
 * switches the notice off, it compares the time stored for that segment in the registry with the
 * clock and, once the period has passed, sends a message to the active sessions. The stored time
 * is the state that links one run to the next, so reading it, notifying and writing it back must
 * stay in that order.
 */
#include "velta/updates/qel_segment.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/file.h"
#include "platform/registry/registry.h"
#include "platform/security/wts.h"
#include "platform/xml/dom.h"
#include "tool/squeeze/squeezed_container.h"
#include "tool/system/error.h"
#include "tool/system/files.h"
#include "tool/system/winapi.h"
#include "tool/system/winreg.h"
#include "velta/detail/settings_log.h"
#include "velta/updates/update_events.h"

namespace VELTA::BL {

namespace {

namespace reg = platform::registry;

constexpr DWORD kNoticeStyle = 0x40;  // MB_ICONINFORMATION
constexpr DWORD kNoticeTimeoutSeconds = 60;

std::string SegmentNarrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

// Gives lowercase digits without a prefix, so 255 becomes "ff". A 32-bit value needs at most eight
// digits, which fits the buffer.
std::string SegmentHex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// The container reader's complaints go to the log.
void ReportSqueezeError(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  // Messages longer than 511 characters are cut to fit the buffer.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  VELTA_BL_LOG(200) << "CheckQelSegment: " << text;
}

// Formats in UTC, for the log. A stored time of 0, meaning no notice yet, appears as the start of
// 1970.
std::string FormatTime(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%c %z", &tm);
  return text;
}

// The longest entry name written (MAX_PATH), the longest segment name (a
// registry value name) and the largest qcsf.xml read.
constexpr std::size_t kMaxEntryName = 260;
constexpr std::size_t kMaxSegmentName = 16383;
constexpr std::uint64_t kMaxSegmentFile = 1024 * 1024;

// An entry name that stays inside the extraction folder: no absolute name,
// no drive, no ".." component, no NUL, at most kMaxEntryName characters.
bool IsContainedName(const std::string& name) {
  if (name.empty() || name.size() > kMaxEntryName || name.find('\0') != std::string::npos ||
      name[0] == '\\' || name[0] == '/' || name.find(':') != std::string::npos)
    return false;
  // Checks the name one component at a time, with both slashes as separators. "a\..\b" splits into
  // "a", ".." and "b" and is refused at the second, while "a..b" is a single component and passes.
  // After a trailing separator start equals the size, which gives one last empty component and
  // ends the loop.
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = name.find_first_of("\\/", start);
    const std::string part = name.substr(start, end == std::string::npos ? end : end - start);
    if (part == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace

// Failures do not reach the caller as exceptions: they are logged and a default-constructed
// QelSegment is returned.
QelSegment ReadSegmentFile(const std::wstring& path) {
  QelSegment result;
  try {
    std::vector<std::uint8_t> bytes;
    if (platform::fs::ReadFileBytes(path, &bytes, kMaxSegmentFile) != 0)
      throw std::runtime_error("Unable to get document element");
    // The notice's segment comes from the document itself, never from a
    // document type it declares.
    if (ReadXmlWithoutDtd(bytes) < 0)
      throw std::runtime_error("the segment file is no XML document without a document type");
    auto document = platform::xml::Document::Create();
    if (!document->LoadBytes(bytes.data(), bytes.size()))
      throw std::runtime_error("Unable to get document element");
    auto root = document->DocumentElement();
    if (!root) throw std::runtime_error("Unable to get root node");
    // Fields are gathered in a separate object and copied to the result after the last check, so a
    // document refused halfway leaves no partial values behind.
    QelSegment read;
    // A missing attribute reads as empty text and is not an error. For notify that matters,
    // because CheckQelSegment takes an empty value as permission to notify.
    read.segment = root->GetAttribute(L"segment").value_or(L"");
    if (read.segment.size() > kMaxSegmentName) throw std::runtime_error("segment name too long");
    read.notify = root->GetAttribute(L"notify").value_or(L"");
    read.tag = root->Text();
    if (read.tag.empty()) read.tag = L"0";
    result = read;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unexpected exception when NCSF file is loading: " << e.what();
  }
  return result;
}

namespace {

std::wstring RegionsKey(const std::wstring& reg_key) {
  return reg_key + L"\\QelRegions";
}

}  // namespace

// Returns 0 when the key or value is absent or cannot be read, which the caller treats as a
// segment without an earlier notice.
std::int64_t ReadQelNoticeTime(const std::wstring& reg_key, const std::wstring& segment) {
  HKEY key = nullptr;
  if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, RegionsKey(reg_key), 0, reg::KEY_READ, &key) != 0)
    return 0;
  std::uint64_t value = 0;
  DWORD size = sizeof value;
  DWORD type = 0;
  const LONG status =
      reg::RegQueryValueEx(key, segment, &type, reinterpret_cast<BYTE*>(&value), &size);
  reg::RegCloseKey(key);
  // A segment seen for the first time has no value yet, so this case returns without a log entry.
  if (status == ERROR_FILE_NOT_FOUND) return 0;
  if (status != 0) {
    // ERROR_MORE_DATA means the stored value is wider than the eight bytes offered, so it is
    // logged as an invalid parameter.
    const DWORD code =
        status == ERROR_MORE_DATA ? ERROR_INVALID_PARAMETER : static_cast<DWORD>(status);
    VELTA_BL_LOG(200) << "could not read notify time for " << SegmentNarrow(segment)
                      << ": winapi error code " << code;
    return 0;
  }
  return static_cast<std::int64_t>(value);
}

// Stores the time under the segment's own name, then records that name in "Current". Failures are
// logged and not reported to the caller.
void WriteQelNoticeTime(const std::wstring& reg_key, const std::wstring& segment,
                        std::int64_t seconds) {
  HKEY key = nullptr;
  LONG status = reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, RegionsKey(reg_key), 0,
                                    reg::KEY_WRITE | reg::KEY_READ, &key);
  if (status != 0) {
    VELTA_BL_LOG(200) << "could not write current region setting: winapi error code " << status;
    return;
  }
  const std::uint64_t value = static_cast<std::uint64_t>(seconds);
  status = reg::RegSetValueEx(key, segment, reg::REG_QWORD, reinterpret_cast<const BYTE*>(&value),
                              sizeof value);
  if (status == 0) {
    // Runs after the time has been stored, so "Current" is not moved to a segment whose time could
    // not be saved. The helper yields just success or failure, hence the general write error.
    if (!winapi::reg_write_string(key, L"Current", segment)) status = ERROR_WRITE_FAULT;
  }
  reg::RegCloseKey(key);
  if (status != 0) {
    VELTA_BL_LOG(200) << "could not write current region setting: winapi error code " << status;
  }
}

// Returns the number of sessions that accepted the message, or 0 when the sessions cannot be
// listed. CheckQelSegment uses the count to choose the time it stores.
std::uint32_t QelRegionNotify(const std::wstring& text, const std::wstring& title) {
  namespace sec = platform::security;
  sec::WTS_SESSION_INFOW* sessions = nullptr;
  DWORD count = 0;
  if (!sec::WTSEnumerateSessionsW(sec::WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
    VELTA_BL_LOG(200) << "QelRegionNotify failed: unable to enumerate WTS sessions: err=0x"
                      << SegmentHex(platform::GetLastError());
    return 0;
  }
  std::uint32_t notified = 0;
  for (DWORD i = 0; i < count; ++i) {
    // Sessions in other states, such as disconnected ones, have no user at the screen and must not
    // count as notified.
    if (sessions[i].State != sec::WTSActive) continue;
    DWORD response = 0;
    // Lengths are in bytes of UTF-16 without the terminator, so "Hello" gives 10; the conversion
    // keeps this right where wchar_t is wider than two bytes. The call does not wait for the user,
    // so success means the message was sent, not that it was read, and response is ignored.
    if (sec::WTSSendMessageW(sec::WTS_CURRENT_SERVER_HANDLE, sessions[i].SessionId, title.c_str(),
                             static_cast<DWORD>(platform::ToUtf16(title).size() * 2), text.c_str(),
                             static_cast<DWORD>(platform::ToUtf16(text).size() * 2), kNoticeStyle,
                             kNoticeTimeoutSeconds, &response, false)) {
      ++notified;
      VELTA_BL_LOG(500) << "QelRegionNotify(): station "
                        << SegmentNarrow(sessions[i].pWinStationName ? sessions[i].pWinStationName
                                                                     : L"")
                        << " notifyed";
    } else {
      VELTA_BL_LOG(200) << "QelRegionNotify(): WTSSendMessageW failed err=0x"
                        << SegmentHex(platform::GetLastError());
    }
  }
  // The array belongs to the WTS library and holds the station names logged above, so it is
  // released after the loop.
  sec::WTSFreeMemory(sessions);
  return notified;
}

// Both folder arguments must end with a backslash because names are appended directly, whereas
// reg_key must not, since RegionsKey adds its own. Standard exceptions end in the log here.
void CheckQelSegment(const std::wstring& bases_dir, const std::wstring& temp_folder,
                     const std::wstring& reg_key, const std::wstring& text,
                     const std::wstring& title) {
  try {
    VELTA_BL_LOG(500) << "basesDir: " << SegmentNarrow(bases_dir);
    VELTA_BL_LOG(500) << "tempFolder: " << SegmentNarrow(temp_folder);
    VELTA_BL_LOG(500) << "regKey: " << SegmentNarrow(reg_key);
    // A fresh name keeps the extracted files apart from other content of the temporary folder, so
    // the whole tree can be deleted afterwards.
    const std::wstring folder = temp_folder + winapi::make_unique_name() + L"\\";
    winapi::create_directories(folder);

    const std::wstring container = bases_dir + L"qcsf.xms";
    std::vector<SqueezedEntry> entries;
    if (squeezed_container::read(platform::WideToAnsi(container).c_str(), entries,
                                 ReportSqueezeError) != 0) {
      VELTA_BL_LOG(200) << "CheckQelSegment: can't unpack " << SegmentNarrow(container);
      files::remove_directory_tree(folder);
      return;
    }
    for (const auto& entry : entries) {
      // Entry names come from the container, so one that could lead outside the folder is skipped
      // and the remaining entries are still extracted.
      if (!IsContainedName(entry.name)) continue;
      const std::wstring path = folder + platform::AnsiToWide(entry.name);
      DWORD error = 0;
      auto file = platform::fs::File::Open(path, platform::fs::GENERIC_WRITE,
                                           platform::fs::CREATE_ALWAYS, &error);
      std::size_t written = 0;
      // A short write counts as a failure too. It is logged without stopping the loop; if the
      // segment file is the one affected, ReadSegmentFile deals with what is there.
      if (file && file.Write(entry.data.data(), entry.data.size(), &written) == 0 &&
          written == entry.data.size()) {
        VELTA_BL_LOG(500) << "file successfully written: " << SegmentNarrow(path);
      } else {
        VELTA_BL_LOG(200) << "file write error: " << SegmentNarrow(path);
      }
    }

    // The values are read into memory first, because the next step deletes the file they come
    // from.
    const QelSegment segment = ReadSegmentFile(folder + L"qcsf.xml");
    if (files::remove_directory_tree(folder) != 0) {
      VELTA_BL_LOG(300) << "CheckQelSegment: failed to remove extract folder: "
                        << SegmentNarrow(folder);
    }
    VELTA_BL_LOG(500) << "segment: " << SegmentNarrow(segment.segment)
                      << ", notify: " << SegmentNarrow(segment.notify)
                      << ", tag: " << SegmentNarrow(segment.tag);
    // Just these two exact spellings turn the notice off; "False" or an empty value does not.
    // Returning here leaves the registry untouched.
    if (segment.notify == L"0" || segment.notify == L"false") return;

    const std::int64_t last = ReadQelNoticeTime(reg_key, segment.segment);
    VELTA_BL_LOG(500) << "last notify time: " << FormatTime(last);
    // With a period of 100 and a last notice at 1000 the expiry is 1100: a run at 1099 returns
    // below, a run at 1100 notifies. A last time of 0 makes the expiry equal to the period itself.
    const std::int64_t expiry = last + kQelNoticePeriodSeconds;
    VELTA_BL_LOG(500) << "expired time: " << FormatTime(expiry);
    const std::int64_t current =
        platform::FileTimeToUnixSeconds(platform::GetSystemTimeAsFileTime());
    VELTA_BL_LOG(500) << "current time: " << current;
    if (current < expiry) return;

    // Sending precedes the write because the count decides what is stored: two sessions reached at
    // time 1100 store 1100, none store 0. "Current" is updated in both cases.
    const std::uint32_t count = QelRegionNotify(text, title);
    VELTA_BL_LOG(500) << "CheckQelSegment(): number of notifyed sessions: " << count;
    // Nobody saw it: the next acceptance tries again.
    WriteQelNoticeTime(reg_key, segment.segment, count > 0 ? current : 0);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "CheckQelSegment failed: " << e.what();
  }
}

}  // namespace VELTA::BL
