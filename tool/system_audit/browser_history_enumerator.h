// The visited URLs of Google Chrome, Mozilla Firefox and Microsoft Edge for
// every user folder under C:\Users: each history database is copied to a
// temporary file (the browser keeps it locked), read through the SQLite
// wrapper and returned as one record per URL with the browser's name and
// version and the user folder's name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace system_audit {

struct url_history_record {
  std::string browser_name;
  std::string browser_version;   // "0.0.0.0" when none was found
  std::string user_name;         // UTF-8
  std::string url;               // UTF-8
  std::uint64_t last_visit = 0;  // FILETIME
};

struct history_row {
  std::string url;               // UTF-8
  std::uint64_t visit_time = 0;  // FILETIME
};

struct profile_file {
  std::string path;       // UTF-8
  std::string user_name;  // UTF-8
};

struct browser_version {
  std::string user_name;
  std::string version;
};

// Every Chrome record, then every Firefox record, then every Edge record;
// within a browser database by database in listing order, newest visit first.
// Never fails: every failure is logged and skipped.
class browser_history_enumerator {
 public:
  std::vector<url_history_record> get_history() const;
};

// The rows of a Chromium-style History database (Chrome and Edge) and of a
// Firefox places.sqlite, newest first, visits of time 0 left out. The file
// is someone else's: it is opened read-only under the wrapper's untrusted-file
// restrictions. A row whose url is not text or whose time does not fit a
// FILETIME is skipped; the skipped rows are counted in one line at 300. A
// database error is logged at 200 and the rows read before it are returned.
std::vector<history_row> get_chrome_history(const std::string& path);
std::vector<history_row> get_firefox_history(const std::string& path);

// root + user + suffix for every user folder under root whose file exists.
std::vector<profile_file> find_user_profile_files(const std::wstring& root,
                                                  const std::wstring& suffix);
// places.sqlite of every profile folder of every user under root.
std::vector<profile_file> find_firefox_profile_files(const std::wstring& root);
// The first word of root + user + suffix + "Last Version" (at most 64 bytes read).
std::vector<browser_version> find_last_versions(const std::wstring& root,
                                                const std::wstring& suffix);
// Build/Milestone of root + user + suffix + "platform.ini" (32 characters).
std::vector<browser_version> find_firefox_milestones(const std::wstring& root,
                                                     const std::wstring& suffix);
// The version of the first pair naming the user exactly; "0.0.0.0" for none.
std::string find_browser_version(const std::vector<browser_version>& versions,
                                 const std::string& user_name);

// The visit times of the two formats as FILETIMEs; false when the value does
// not fit one (negative, or beyond 64 bits once scaled).
bool chrome_time_to_filetime(std::int64_t microseconds_since_1601, std::uint64_t* filetime);
bool firefox_time_to_filetime(std::int64_t microseconds_since_1970, std::uint64_t* filetime);

}  // namespace system_audit
