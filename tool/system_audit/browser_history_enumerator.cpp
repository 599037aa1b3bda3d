#include "tool/system_audit/browser_history_enumerator.h"

#include <cctype>
#include <exception>
#include <functional>
#include <limits>

#include "extlib/cctool/include/cctool/dblite/dblite.h"
#include "platform/base/error.h"
#include "platform/base/handle.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/ini.h"
#include "tool/system/error.h"
#include "tool/system/strconv.h"
#include "tool/system/winapi.h"
#include "tool/system_audit/logger.h"

namespace system_audit {

namespace {

namespace fs = platform::fs;
using fs::CREATE_NEW;
using fs::FILE_ATTRIBUTE_DIRECTORY;
using fs::FILE_SHARE_DELETE;
using fs::FILE_SHARE_READ;
using fs::FILE_SHARE_WRITE;
using fs::GENERIC_READ;
using fs::GENERIC_WRITE;
using fs::OPEN_EXISTING;

constexpr const char* kHistorySource = "tool\\system_audit\\browser_history_enumerator";
constexpr const wchar_t* kUsersRoot = L"C:\\Users\\";
constexpr std::size_t kLastVersionBytes = 64;
constexpr DWORD kMilestoneCharacters = 32;
constexpr std::size_t kCopyChunk = 1 << 16;

// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDifference = 11644473600;

// The names of the folders directly below `folder` (ending in a backslash).
std::vector<std::wstring> list_folders(const std::wstring& folder) {
  std::vector<std::wstring> names;
  for (winapi::find_file_iterator it(folder); !it.end(); it.next()) {
    if (it->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) names.emplace_back(it->cFileName);
  }
  return names;
}

// A file of a user's profile opened for reading: following no link on the
// way (a link could point out of the profile), and only a file on disk, so a
// FIFO or device put where the browser keeps its database is refused instead
// of blocking the scan. Raises the Win32 error.
winapi::scoped_handle open_profile_file(const std::wstring& path) {
  DWORD error = ERROR_SUCCESS;
  fs::File file =
      fs::File::Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     OPEN_EXISTING, 0, &error, fs::kHostNoLinks);
  if (!file)
    error::throw_win32_error(error, kHistorySource, __LINE__, "cannot open a profile file");
  winapi::scoped_handle handle(fs::InsertFileHandle(std::move(file)));
  if (fs::GetFileType(handle.get()) != fs::FILE_TYPE_DISK)
    error::throw_win32_error(ERROR_INVALID_NAME, kHistorySource, __LINE__, "not a file on disk");
  return handle;
}

// The temporary copy of a database, deleted on every way out of its block
// once this block has created it (never a file that was there before).
struct temporary_copy {
  std::wstring path;
  bool created = false;
  ~temporary_copy() {
    if (created) winapi::delete_file_or_on_reboot(path);
  }
};

// Copies a profile file to the copy's path, a new file of this account alone.
void copy_profile_file(const std::wstring& source, temporary_copy& target) {
  winapi::scoped_handle in = open_profile_file(source);
  DWORD error = ERROR_SUCCESS;
  fs::File out = fs::File::Open(target.path, GENERIC_WRITE, 0, CREATE_NEW, 0, &error,
                                fs::kHostNoLinks | fs::kHostOwnerOnly);
  if (!out) error::throw_win32_error(error, kHistorySource, __LINE__, "cannot create the copy");
  target.created = true;
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    DWORD read = 0;
    if (!fs::ReadFile(in.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr))
      error::throw_win32_error(platform::GetLastError(), kHistorySource, __LINE__,
                               "cannot read a profile file");
    if (read == 0) break;
    if (DWORD e = out.Write(buffer.data(), read))
      error::throw_win32_error(e, kHistorySource, __LINE__, "cannot write the copy");
  }
  if (DWORD e = out.Flush())
    error::throw_win32_error(e, kHistorySource, __LINE__, "cannot write the copy");
}

struct history_reader {
  const char* name;  // the reader's own name in its lines
  const char* sql;
  const char* time_column;
  bool (*to_filetime)(std::int64_t, std::uint64_t*);
};

constexpr history_reader kChromeReader{
    "get_chrome_history",
    "select url, last_visit_time from urls where last_visit_time<>0 order by last_visit_time "
    "desc;",
    "last_visit_time", &chrome_time_to_filetime};
constexpr history_reader kFirefoxReader{
    "get_firefox_history",
    "select url, last_visit_date from moz_places where last_visit_date<>0 order by "
    "last_visit_date desc;",
    "last_visit_date", &firefox_time_to_filetime};

std::vector<history_row> read_history(const history_reader& reader, const std::string& path) {
  std::vector<history_row> rows;
  std::size_t skipped = 0;
  try {
    cctool::dblite::database db(strconv::from_utf8(path), cctool::dblite::sync_full,
                                cctool::dblite::untrusted_file{});
    for (auto rs = db.create_command(reader.sql); !rs.eof(); rs.next()) {
      // A url stored as a blob or a time as text is a row the browser never
      // wrote; it is skipped, not allowed to end the reading of the file.
      try {
        history_row row;
        row.url = rs.get_field("url").get_string();
        if (!reader.to_filetime(rs.get_field(reader.time_column).get_int64(), &row.visit_time)) {
          ++skipped;
          continue;
        }
        rows.push_back(std::move(row));
      } catch (const cctool::dblite::dblite_cast_error&) {
        ++skipped;
      }
    }
  } catch (const cctool::dblite::dblite_error& e) {
    logger().stream(200) << "system_audit::" << reader.name << " failed: " << e.what();
  }
  if (skipped != 0)
    logger().stream(300) << "system_audit::" << reader.name << ": " << skipped
                         << " row(s) skipped: url not text or visit time out of range";
  return rows;
}

struct browser {
  const char* name;
  const char* log_name;  // "chrome", "firefox", "edge"
  std::function<std::vector<browser_version>()> versions;
  std::function<std::vector<profile_file>()> files;
  std::vector<history_row> (*read)(const std::string&);
};

void collect(const browser& b, std::vector<url_history_record>& records) {
  const std::string prefix = std::string("get_") + b.log_name + "_history: ";
  try {
    const std::vector<browser_version> versions = b.versions();
    for (const profile_file& file : b.files()) {
      const std::string version = find_browser_version(versions, file.user_name);
      try {
        temporary_copy copy{winapi::get_temp_path() + winapi::make_unique_name() + L".history"};
        logger().stream(500) << prefix << "copying file to: " << copy.path;
        copy_profile_file(strconv::from_utf8(file.path), copy);
        std::size_t count = 0;
        for (history_row& row : b.read(strconv::to_utf8(copy.path))) {
          records.push_back({b.name, version, file.user_name, std::move(row.url), row.visit_time});
          ++count;
        }
        logger().stream(500) << prefix << count << " record(s) found.";
      } catch (const error::win32exception& e) {
        logger().stream(500) << prefix << "skipped, reason = " << e.what();
      }
    }
  } catch (const std::exception& e) {
    logger().stream(200) << "browser_history_enumerator::get_" << b.log_name
                         << "_history failed: " << e.what();
  }
}

}  // namespace

bool chrome_time_to_filetime(std::int64_t microseconds_since_1601, std::uint64_t* filetime) {
  if (microseconds_since_1601 < 0) return false;
  const auto value = static_cast<std::uint64_t>(microseconds_since_1601);
  if (value > std::numeric_limits<std::uint64_t>::max() / 10) return false;
  *filetime = value * 10;
  return true;
}

bool firefox_time_to_filetime(std::int64_t microseconds_since_1970, std::uint64_t* filetime) {
  // Integer division drops the fraction of a second (towards zero).
  const std::int64_t seconds = microseconds_since_1970 / 1000000 + kEpochDifference;
  if (seconds < 0) return false;
  const auto value = static_cast<std::uint64_t>(seconds);
  if (value > std::numeric_limits<std::uint64_t>::max() / 10000000) return false;
  *filetime = value * 10000000;
  return true;
}

std::vector<history_row> get_chrome_history(const std::string& path) {
  return read_history(kChromeReader, path);
}

std::vector<history_row> get_firefox_history(const std::string& path) {
  return read_history(kFirefoxReader, path);
}

namespace {

// Adds the user's file when it exists; the attribute query raises for one
// that does not, which skips it silently.
void add_existing(std::vector<profile_file>& files, const std::wstring& path,
                  const std::wstring& user) {
  try {
    winapi::get_file_attributes(path);
  } catch (const error::win32exception&) {
    return;
  }
  files.push_back({strconv::to_utf8(path), strconv::to_utf8(user)});
}

}  // namespace

std::vector<profile_file> find_user_profile_files(const std::wstring& root,
                                                  const std::wstring& suffix) {
  std::vector<profile_file> files;
  for (const std::wstring& user : list_folders(root))
    add_existing(files, root + user + suffix, user);
  return files;
}

std::vector<profile_file> find_firefox_profile_files(const std::wstring& root) {
  std::vector<profile_file> files;
  for (const std::wstring& user : list_folders(root)) {
    const std::wstring profiles = root + user + L"\\AppData\\Roaming\\Mozilla\\Firefox\\Profiles\\";
    // A user without Firefox has no folder to list.
    for (const std::wstring& profile : list_folders(profiles))
      add_existing(files, profiles + profile + L"\\places.sqlite", user);
  }
  return files;
}

std::vector<browser_version> find_last_versions(const std::wstring& root,
                                                const std::wstring& suffix) {
  std::vector<browser_version> versions;
  for (const std::wstring& user : list_folders(root)) {
    std::string text(kLastVersionBytes, '\0');
    DWORD read = 0;
    try {
      winapi::scoped_handle file = open_profile_file(root + user + suffix + L"Last Version");
      if (!fs::ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &read, nullptr))
        continue;
    } catch (const error::win32exception&) {
      continue;
    }
    text.resize(read);
    // One whitespace-delimited word, as a stream extraction reads it.
    std::size_t begin = 0;
    while (begin < text.size() && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    std::size_t end = begin;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    if (end == begin) continue;
    versions.push_back({strconv::to_utf8(user), text.substr(begin, end - begin)});
  }
  return versions;
}

std::vector<browser_version> find_firefox_milestones(const std::wstring& root,
                                                     const std::wstring& suffix) {
  std::vector<browser_version> versions;
  for (const std::wstring& user : list_folders(root)) {
    const std::wstring file = root + user + suffix + L"platform.ini";
    wchar_t buffer[kMilestoneCharacters] = {};
    const DWORD length = fs::GetPrivateProfileStringW(L"Build", L"Milestone", nullptr, buffer,
                                                      kMilestoneCharacters, file.c_str());
    if (length != 0)
      versions.push_back(
          {strconv::to_utf8(user), strconv::to_utf8(std::wstring_view(buffer, length))});
  }
  return versions;
}

std::string find_browser_version(const std::vector<browser_version>& versions,
                                 const std::string& user_name) {
  for (const browser_version& v : versions)
    if (v.user_name == user_name) return v.version;
  return "0.0.0.0";
}

std::vector<url_history_record> browser_history_enumerator::get_history() const {
  const std::wstring root = kUsersRoot;
  const browser browsers[] = {
      {"Google Chrome", "chrome",
       [&] { return find_last_versions(root, L"\\AppData\\Local\\Google\\Chrome\\User Data\\"); },
       [&] {
         return find_user_profile_files(
             root, L"\\AppData\\Local\\Google\\Chrome\\User Data\\Default\\History");
       },
       &get_chrome_history},
      {"Mozilla Firefox", "firefox",
       [&] { return find_firefox_milestones(root, L"\\AppData\\Local\\Mozilla Firefox\\"); },
       [&] { return find_firefox_profile_files(root); }, &get_firefox_history},
      {"Microsoft Edge", "edge",
       [&] { return find_last_versions(root, L"\\AppData\\Local\\Microsoft\\Edge\\User Data\\"); },
       [&] {
         return find_user_profile_files(
             root, L"\\AppData\\Local\\Microsoft\\Edge\\User Data\\Default\\History");
       },
       &get_chrome_history},
  };
  std::vector<url_history_record> records;
  for (const browser& b : browsers) collect(b, records);
  return records;
}

}  // namespace system_audit
