#include "platform/fs/path.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/host_root.h"
#include "platform/base/inotify_events.h"
#include "platform/base/text.h"

namespace platform::fs {

namespace {

std::mutex g_volume_mutex;

struct Volume {
  std::wstring device_name;  // as first written
  wchar_t drive;
  FileSystemKind kind = FileSystemKind::kNtfs;
};

// Keyed by the upper-cased device name.
// Never destroyed: objects destroyed at exit (a log sink closing its file)
// still resolve paths after the function statics made later are gone.
std::map<std::wstring, Volume>& VolumeTable() {
  static auto* table = new std::map<std::wstring, Volume>{
      {L"\\DEVICE\\HARDDISKVOLUME1", Volume{L"\\Device\\HarddiskVolume1", L'C'}}};
  return *table;
}

bool IsLetter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

bool IsValidComponent(std::wstring_view name) {
  for (wchar_t c : name) {
    if (c < 0x20) return false;
    switch (c) {
      case L'<':
      case L'>':
      case L':':
      case L'"':
      case L'|':
      case L'?':
      case L'*':
        return false;
      default:
        break;
    }
  }
  return true;
}

bool StartsWithNoCase(std::wstring_view s, std::wstring_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// ToLower's answer for an ASCII character: only A-Z fold.
char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool AsciiEqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Whether an entry's raw name equals `name` without regard to case: an ASCII
// entry against an ASCII name compares as bytes, and only other entries are
// decoded (a character beyond ASCII may fold to an ASCII one).
class NameMatch {
 public:
  explicit NameMatch(const std::wstring& name) : name_(name) {
    ascii_ = std::all_of(name.begin(), name.end(), [](wchar_t c) { return c >= 0 && c < 0x80; });
    if (ascii_) ascii_name_.assign(name.begin(), name.end());
  }
  bool operator()(std::string_view entry) const {
    return ascii_ && IsAscii(entry) ? AsciiEqualsNoCase(entry, ascii_name_)
                                    : EqualsNoCase(Utf8ToWide(entry), name_);
  }
  // The name as bytes when it is all ASCII.
  const std::string* ascii_name() const { return ascii_ ? &ascii_name_ : nullptr; }

 private:
  const std::wstring& name_;
  bool ascii_ = false;
  std::string ascii_name_;
};

std::string AsciiFold(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// Set in a forked child: the inotify descriptor it inherited shares its event
// queue with the parent, so the child must not read it.
std::atomic<bool> g_listings_forked{false};

// The entries of folders that changed too recently for their listing to be
// kept by its times (a folder this process keeps adding files to), followed
// with inotify: every entry made, removed or renamed in the folder, by this
// or any other process, is reported before the change returns to whoever
// made it, so a listing read after its watch began and updated from the
// reports since is what reading the folder again would give. A report the
// kernel could not queue (overflow) or a watch that ends (the folder removed
// or moved) drops the listings. Reading order is not followed: when two
// entries match a name, the folder is read again to tell which comes first.
class WatchedFolders {
 public:
  static constexpr std::size_t kMaxFolders = 64;
  static constexpr std::size_t kMaxEntries = 65536;
  static constexpr int kReadsBeforeWatch = 8;

  WatchedFolders() {
    ::pthread_atfork(nullptr, nullptr,
                     [] { g_listings_forked.store(true, std::memory_order_relaxed); });
  }

  // Held while a watched folder is looked at, read or listed.
  std::mutex& mutex() { return mutex_; }

  // Under mutex(). Whether `dir` (now showing `now`) has a listing to
  // answer from; then `*count` entries match (0, 1 or 2 for "more") and
  // `*found` is the one when there is one.
  bool Answer(const std::filesystem::path& dir, const struct stat& now, const NameMatch& match,
              int* count, std::string* found) {
    Refresh();
    const auto it = folders_.find(dir.native());
    if (it == folders_.end()) return false;
    Folder& folder = it->second;
    if (folder.dev != now.st_dev || folder.ino != now.st_ino) {
      // Another folder took the name: the watch follows the one that left.
      Drop(it);
      return false;
    }
    if (!folder.listed) return false;
    *count = 0;
    const auto note = [&](const std::string& entry) {
      if (*count == 0) *found = entry;
      ++*count;
    };
    if (const std::string* ascii = match.ascii_name()) {
      // The ASCII entries it matches are those of the same fold.
      if (const auto bucket = folder.ascii.find(AsciiFold(*ascii)); bucket != folder.ascii.end()) {
        for (const std::string& entry : bucket->second) note(entry);
      }
    } else {
      for (const auto& [fold, entries] : folder.ascii) {
        for (const std::string& entry : entries) {
          if (match(entry)) note(entry);
        }
      }
    }
    for (const std::string& entry : folder.other) {
      if (*count < 2 && match(entry)) note(entry);
    }
    if (*count > 2) *count = 2;
    return true;
  }

  // Under mutex(), before `dir` is read: whether it is watched (or now
  // starts to be), so that the listing read next can be kept by Keep. Only
  // a folder read again and again while it changes gets a watch: a process
  // that makes a file now and then takes no inotify instance from others.
  bool Watching(const std::filesystem::path& dir, const struct stat& now) {
    Refresh();
    if (folders_.count(dir.native())) return true;
    if (folders_.size() >= kMaxFolders) return false;
    if (unsettled_reads_.size() >= kMaxFolders * 4) unsettled_reads_.clear();
    if (++unsettled_reads_[dir.native()] < kReadsBeforeWatch) return false;
    unsettled_reads_.erase(dir.native());
    if (fd_ < 0 && !unavailable_) {
      fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      unavailable_ = fd_ < 0;
    }
    if (fd_ < 0) return false;
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kEvents);
    if (wd < 0) return false;
    // The folder may have been replaced between the look and the watch.
    struct stat watched {};
    if (::stat(dir.c_str(), &watched) != 0 || watched.st_dev != now.st_dev ||
        watched.st_ino != now.st_ino) {
      RemoveWatch(wd);
      return false;
    }
    Folder folder;
    folder.wd = wd;
    folder.dev = now.st_dev;
    folder.ino = now.st_ino;
    by_watch_[wd] = dir.native();
    folders_.emplace(dir.native(), std::move(folder));
    return true;
  }

  // Under mutex(), after `dir` was read with its watch in place: the names
  // read, updated by what is reported from now on.
  void Keep(const std::filesystem::path& dir, const std::vector<std::string>& names) {
    // Reports queued before the reading began are in what was read; later
    // ones are applied on top, which leaves each name as its last report says.
    const auto it = folders_.find(dir.native());
    if (it == folders_.end()) return;
    Folder& folder = it->second;
    folder.ascii.clear();
    folder.other.clear();
    folder.size = 0;
    for (const std::string& name : names) Insert(folder, name);
    folder.listed = folder.size <= kMaxEntries;
  }

 private:
  static constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

  struct Folder {
    int wd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    bool listed = false;
    std::size_t size = 0;
    // ASCII names by their fold, the others as stored.
    std::unordered_map<std::string, std::vector<std::string>> ascii;
    std::unordered_set<std::string> other;
  };
  using Folders = std::unordered_map<std::string, Folder>;

  static void Insert(Folder& folder, const std::string& name) {
    if (IsAscii(name)) {
      auto& bucket = folder.ascii[AsciiFold(name)];
      if (std::find(bucket.begin(), bucket.end(), name) != bucket.end()) return;
      bucket.push_back(name);
    } else if (!folder.other.insert(name).second) {
      return;
    }
    ++folder.size;
    // A folder too large to keep is read each time, as before.
    if (folder.size > kMaxEntries) folder.listed = false;
  }

  static void Erase(Folder& folder, const std::string& name) {
    if (IsAscii(name)) {
      const auto bucket = folder.ascii.find(AsciiFold(name));
      if (bucket == folder.ascii.end()) return;
      auto& entries = bucket->second;
      const auto at = std::find(entries.begin(), entries.end(), name);
      if (at == entries.end()) return;
      entries.erase(at);
      if (entries.empty()) folder.ascii.erase(bucket);
    } else if (folder.other.erase(name) == 0) {
      return;
    }
    --folder.size;
  }

  void RemoveWatch(int wd) {
    if (fd_ >= 0) ::inotify_rm_watch(fd_, wd);
  }

  void Drop(Folders::iterator it) {
    by_watch_.erase(it->second.wd);
    RemoveWatch(it->second.wd);
    folders_.erase(it);
  }

  void DropAll() {
    for (const auto& [dir, folder] : folders_) RemoveWatch(folder.wd);
    folders_.clear();
    by_watch_.clear();
  }

  // Applies what the kernel reported since the last call.
  void Refresh() {
    if (g_listings_forked.exchange(false, std::memory_order_relaxed) && fd_ >= 0) {
      ::close(fd_);  // this process's copy only; the parent keeps its watches
      fd_ = -1;
      folders_.clear();
      by_watch_.clear();
    }
    if (fd_ < 0 || folders_.empty()) return;
    DrainInotifyEvents(fd_, [this](const inotify_event& e) {
      if (e.mask & IN_Q_OVERFLOW) {
        DropAll();
        return;
      }
      const auto owner = by_watch_.find(e.wd);
      if (owner == by_watch_.end()) return;  // a watch dropped before
      const auto it = folders_.find(owner->second);
      if (it == folders_.end()) return;
      if (e.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        Drop(it);
        return;
      }
      if (e.len == 0 || !it->second.listed) return;
      const std::string name(e.name);
      if (e.mask & (IN_CREATE | IN_MOVED_TO)) Insert(it->second, name);
      if (e.mask & (IN_DELETE | IN_MOVED_FROM)) {
        // A name reported gone may be back already (made again, or two
        // entries that swapped names): what is there now decides, and
        // later reports still apply on top.
        struct stat st {};
        if (::lstat((owner->second + "/" + name).c_str(), &st) != 0) Erase(it->second, name);
      }
    });
  }

  std::mutex mutex_;
  int fd_ = -1;
  bool unavailable_ = false;
  Folders folders_;
  std::unordered_map<int, std::string> by_watch_;
  // Reads of folders that had changed within the settle time, not watched yet.
  std::unordered_map<std::string, int> unsettled_reads_;
};

// Never destroyed, as the volume table.
WatchedFolders& Watched() {
  static auto* watched = new WatchedFolders;
  return *watched;
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The entries of folders read for case-insensitive look-ups, each kept with
// the folder's identity and its modification and change times. Adding,
// removing or renaming an entry gives the folder new times, so a listing
// whose folder still shows the same ones is what reading it again would
// give. A listing is kept only when the folder's last change lies more than
// any file system's time step before the clock was read, so that a change
// made in the same step as the reading cannot leave the times as they were.
class FolderListings {
 public:
  static constexpr std::size_t kMaxFolders = 1024;
  static constexpr std::size_t kMaxEntries = 65536;
  static constexpr std::chrono::nanoseconds kSettleTime = std::chrono::seconds(2);

  void SetSettleTime(std::chrono::nanoseconds settle) { settle_ns_ = settle.count(); }

  // The first entry in reading order that `match` accepts.
  std::optional<std::filesystem::path> Find(const std::filesystem::path& dir,
                                            const NameMatch& match) {
    struct stat now_st {};
    if (::stat(dir.c_str(), &now_st) != 0 || !S_ISDIR(now_st.st_mode)) return std::nullopt;
    {
      std::shared_lock lock(mutex_);
      const auto known = listings_.find(dir.native());
      if (known != listings_.end() && known->second.Matches(now_st)) {
        for (const std::string& entry : known->second.names) {
          if (match(entry)) return dir / entry;
        }
        return std::nullopt;
      }
    }
    timespec clock{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &clock);
    // A folder that changed within the settle time is followed by its watch:
    // it is read at most once while the watch lasts.
    WatchedFolders& watched = Watched();
    std::unique_lock watch_lock(watched.mutex());
    int count = 0;
    std::string known;
    if (watched.Answer(dir, now_st, match, &count, &known) && count < 2) {
      if (count == 0) return std::nullopt;
      return dir / known;
    }
    const bool watching = !Settled(now_st, clock, settle_ns_) && watched.Watching(dir, now_st);
    // Only a watched folder's reading must not miss a report taken meanwhile.
    if (!watching) watch_lock.unlock();
    DIR* folder = ::opendir(dir.c_str());
    if (folder == nullptr) return std::nullopt;
    Listing listing;
    bool keep = ::fstat(::dirfd(folder), &listing.st) == 0;
    std::optional<std::filesystem::path> found;
    while (const dirent* entry = ::readdir(folder)) {
      const std::string_view entry_name(entry->d_name);
      if (entry_name == "." || entry_name == "..") continue;
      if (!found && match(entry_name)) found = dir / std::string(entry_name);
      if (listing.names.size() < kMaxEntries) {
        listing.names.emplace_back(entry_name);
      } else {
        keep = false;
      }
    }
    ::closedir(folder);
    if (watching) {
      if (keep) watched.Keep(dir, listing.names);
      return found;
    }
    if (keep && Settled(listing.st, clock, settle_ns_)) {
      std::unique_lock lock(mutex_);
      if (listings_.size() >= kMaxFolders) listings_.clear();
      listings_.insert_or_assign(dir.native(), std::move(listing));
    }
    return found;
  }

 private:
  struct Listing {
    struct stat st {};
    std::vector<std::string> names;
    bool Matches(const struct stat& now) const {
      return now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
             SameTime(now.st_mtim, st.st_mtim) && SameTime(now.st_ctim, st.st_ctim);
    }
  };
  // Whether a folder showing `st` last changed more than the settle time before `clock`.
  static bool Settled(const struct stat& st, const timespec& clock, std::int64_t settle_ns) {
    const std::int64_t now = Nanoseconds(clock);
    return Nanoseconds(st.st_mtim) + settle_ns < now && Nanoseconds(st.st_ctim) + settle_ns < now;
  }
  static std::int64_t Nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  }
  std::atomic<std::int64_t> settle_ns_{kSettleTime.count()};
  std::shared_mutex mutex_;
  std::unordered_map<std::string, Listing> listings_;
};

// Never destroyed, as the volume table.
FolderListings& Listings() {
  static auto* listings = new FolderListings;
  return *listings;
}

// Finds the entry of dir whose name equals name without regard to case, the
// first in the folder's reading order. Every open of a new name asks this
// of its folder.
std::optional<std::filesystem::path> FindNoCase(const std::filesystem::path& dir,
                                                const std::wstring& name) {
  return Listings().Find(dir, NameMatch(name));
}

}  // namespace

namespace {

// Splits the rest of a path into its components, applying "." and ".." and
// dropping the trailing dots and spaces Windows drops.
bool SplitComponents(std::wstring_view rest, std::vector<std::wstring_view>* parts) {
  std::size_t i = 0;
  while (i <= rest.size()) {
    std::size_t next = rest.find(L'\\', i);
    if (next == std::wstring_view::npos) next = rest.size();
    std::wstring_view part = rest.substr(i, next - i);
    i = next + 1;
    if (part.empty() || part == L".") continue;
    if (part == L"..") {
      if (!parts->empty()) parts->pop_back();
      continue;
    }
    if (!IsValidComponent(part)) return false;
    while (!part.empty() && (part.back() == L'.' || part.back() == L' ')) part.remove_suffix(1);
    if (part.empty()) continue;
    parts->push_back(part);
  }
  return true;
}

// Resolves the components of a normalized path from position i on below a host
// folder, matching existing entries without regard to case. *exact tells
// whether the whole path existed in the case it was written; *missing that
// the walk met a component it could not find, so nothing below the answer
// can be found either.
std::filesystem::path ResolveBelow(std::filesystem::path host, const std::wstring& normal,
                                   std::size_t i, bool* exact_hit = nullptr,
                                   bool* missing = nullptr) {
  std::error_code ec;
  // Most paths name an existing entry with the case they were written in: then
  // every component matches exactly and one look-up of the whole path answers
  // what the walk below would find component by component.
  {
    std::filesystem::path exact = host;
    for (std::size_t j = i; j < normal.size();) {
      std::size_t next = normal.find(L'\\', j);
      if (next == std::wstring::npos) next = normal.size();
      exact /= WideToUtf8(normal.substr(j, next - j));
      j = next + 1;
    }
    if (std::filesystem::exists(std::filesystem::symlink_status(exact, ec))) {
      if (exact_hit) *exact_hit = true;
      return exact;
    }
  }
  if (normal.find(L'\\', i) == std::wstring::npos) {
    // One name below the folder, not there in its own case: the folder's
    // entries tell (a folder that is not there has none).
    if (i < normal.size()) {
      const std::wstring part = normal.substr(i);
      if (auto found = FindNoCase(host, part)) return *found;
      if (missing) *missing = true;
      host /= WideToUtf8(part);
    }
    return host;
  }
  bool exists = std::filesystem::exists(host, ec);
  if (missing) *missing = !exists;
  while (i < normal.size()) {
    std::size_t next = normal.find(L'\\', i);
    if (next == std::wstring::npos) next = normal.size();
    const std::wstring part = normal.substr(i, next - i);
    i = next + 1;
    std::filesystem::path candidate = host / WideToUtf8(part);
    if (exists) {
      if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) {
        if (auto found = FindNoCase(host, part)) {
          candidate = *found;
        } else {
          exists = false;
          if (missing) *missing = true;
        }
      }
    }
    host = std::move(candidate);
  }
  return host;
}

// Drive paths whose whole host path existed in the case they were written in.
// Such an answer stays what a new look-up would give until an entry on the
// path goes and another of the same name in a different case takes its place;
// every file operation of this library that adds, removes or renames an entry
// forgets all answers, so only a change made outside it (another program
// renaming an entry to another case) can leave one behind.
class ResolvedPaths {
 public:
  static constexpr std::size_t kMaxEntries = 4096;

  // *exact tells whether the answer existed in the case it was asked in.
  // An answer whose name was not looked for (see TryToHostPath) is given
  // only with `unchecked`, which then tells it.
  std::optional<std::filesystem::path> Find(std::wstring_view windows_path,
                                            const std::filesystem::path& root,
                                            std::uint64_t* generation, bool* exact = nullptr,
                                            bool* unchecked = nullptr) {
    std::shared_lock lock(mutex_);
    *generation = generation_;
    if (root != root_) return std::nullopt;
    const auto found = entries_.find(std::wstring(windows_path));
    if (found == entries_.end()) return std::nullopt;
    if (found->second.unchecked && unchecked == nullptr) return std::nullopt;
    if (unchecked) *unchecked = found->second.unchecked;
    if (exact) *exact = found->second.exact;
    return found->second.host;
  }

  // Keeps an answer found while nothing changed since Find gave `generation`.
  void Keep(std::wstring_view windows_path, const std::filesystem::path& root,
            std::uint64_t generation, const std::filesystem::path& host, bool exact = true,
            bool unchecked = false) {
    std::unique_lock lock(mutex_);
    if (generation != generation_) return;
    if (root != root_) {
      entries_.clear();
      root_ = root;
    }
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.insert_or_assign(std::wstring(windows_path), Entry{host, exact, unchecked});
  }

  void Forget() {
    std::unique_lock lock(mutex_);
    ++generation_;
    entries_.clear();
  }

 private:
  struct Entry {
    std::filesystem::path host;
    bool exact;
    // The kept folder's answer and the name as written: it stays good for as
    // long as the folder's, which is forgotten with it.
    bool unchecked;
  };
  std::shared_mutex mutex_;
  std::uint64_t generation_ = 0;
  std::filesystem::path root_;
  std::unordered_map<std::wstring, Entry> entries_;
};

// Never destroyed, as the volume table.
ResolvedPaths& Resolved() {
  static auto* paths = new ResolvedPaths;
  return *paths;
}

// "X:\..." (or "X:/..."): the paths whose answers are kept; other forms map
// through tables (devices, shares) that change on their own.
bool IsPlainDrivePath(std::wstring_view path) {
  return path.size() >= 3 && IsLetter(path[0]) && path[1] == L':' &&
         (path[2] == L'\\' || path[2] == L'/');
}

}  // namespace

void ForgetResolvedPaths() {
  Resolved().Forget();
}

std::optional<std::wstring> NormalizeWindowsPath(std::wstring_view path, DWORD* error) {
  auto fail = [&](DWORD code) -> std::optional<std::wstring> {
    if (error) *error = code;
    return std::nullopt;
  };
  std::wstring p(path);
  for (auto& c : p) {
    if (c == L'/') c = L'\\';
  }
  if (p.empty()) return fail(ERROR_PATH_NOT_FOUND);
  std::wstring_view rest = p;
  bool unc = false;
  if (StartsWithNoCase(rest, L"\\\\?\\UNC\\")) {
    rest.remove_prefix(8);
    unc = true;
  } else if (rest.substr(0, 4) == L"\\\\?\\" || rest.substr(0, 4) == L"\\??\\" ||
             rest.substr(0, 4) == L"\\\\.\\") {
    const bool device_namespace = rest[2] == L'.';
    rest.remove_prefix(4);
    // "\\.\" reaches files only through a drive letter; its other names are devices.
    if (device_namespace && !(rest.size() >= 2 && IsLetter(rest[0]) && rest[1] == L':')) {
      return fail(ERROR_BAD_NETPATH);
    }
    // "\\?\GLOBALROOT" is the root of the object namespace: only its device
    // names lead to files.
    if (!device_namespace && StartsWithNoCase(rest, L"GLOBALROOT\\")) {
      rest.remove_prefix(10);
      if (!StartsWithNoCase(rest, L"\\Device\\")) return fail(ERROR_PATH_NOT_FOUND);
    }
  } else if (rest.substr(0, 2) == L"\\\\") {
    rest.remove_prefix(2);
    unc = true;
  }

  if (unc) {
    // \\server\share\rest: the server and the share are both required.
    const std::size_t server_end = rest.find(L'\\');
    const std::wstring_view server = rest.substr(0, server_end);
    if (server.empty() || server_end == std::wstring_view::npos || !IsValidComponent(server)) {
      return fail(ERROR_BAD_NETPATH);
    }
    rest.remove_prefix(server_end + 1);
    const std::size_t share_end = rest.find(L'\\');
    const std::wstring_view share = rest.substr(0, share_end);
    if (share.empty() || !IsValidComponent(share)) return fail(ERROR_BAD_NET_NAME);
    rest = share_end == std::wstring_view::npos ? std::wstring_view() : rest.substr(share_end);
    std::vector<std::wstring_view> parts;
    if (!SplitComponents(rest, &parts)) return fail(ERROR_INVALID_NAME);
    std::wstring out = L"\\\\" + std::wstring(server) + L"\\" + std::wstring(share);
    for (auto part : parts) out += L"\\" + std::wstring(part);
    return out;
  }

  wchar_t drive = L'C';
  if (StartsWithNoCase(rest, L"\\Device\\")) {
    const std::size_t end = rest.find(L'\\', 8);
    const std::wstring_view device = rest.substr(0, end);
    const auto mapped = DriveForDeviceName(device);
    if (!mapped) return fail(ERROR_PATH_NOT_FOUND);
    drive = *mapped;
    rest = end == std::wstring_view::npos ? std::wstring_view() : rest.substr(end);
  } else if (rest.size() >= 2 && IsLetter(rest[0]) && rest[1] == L':') {
    drive = ToUpper(rest[0]);
    rest.remove_prefix(2);
  }

  std::vector<std::wstring_view> parts;
  if (!SplitComponents(rest, &parts)) return fail(ERROR_INVALID_NAME);
  std::wstring out(1, drive);
  out += L":";
  if (parts.empty()) return out + L"\\";
  for (auto part : parts) {
    out += L"\\";
    out += part;
  }
  return out;
}

std::optional<std::filesystem::path> TryToHostPath(std::wstring_view windows_path, DWORD* error,
                                                   bool* name_unchecked, bool* folder_missing) {
  if (name_unchecked) *name_unchecked = false;
  if (folder_missing) *folder_missing = false;
  if (IsPlainDrivePath(windows_path)) {
    const std::filesystem::path root = HostRoot();
    std::uint64_t generation = 0;
    bool unchecked = false;
    if (auto known = Resolved().Find(windows_path, root, &generation, nullptr,
                                     name_unchecked ? &unchecked : nullptr)) {
      if (name_unchecked) *name_unchecked = unchecked;
      return known;
    }
    const auto normal = NormalizeWindowsPath(windows_path, error);
    if (!normal) return std::nullopt;
    const std::size_t cut = normal->rfind(L'\\');
    if (cut <= 2) {
      bool exact = false;
      auto host = ResolveBelow(HostDriveRoot((*normal)[0]), *normal, 3, &exact);
      if (exact) Resolved().Keep(windows_path, root, generation, host);
      return host;
    }
    // The folder, then the name in it. A folder's answer is kept in
    // whatever case it matched, as an exact path's is: the name is looked
    // for every time, so files made or removed by others are always seen.
    const std::wstring folder = normal->substr(0, cut);
    const std::wstring_view name = std::wstring_view(*normal).substr(cut + 1);
    std::uint64_t folder_generation = 0;
    bool folder_exact = false;
    bool kept_exact = false;  // the kept folder answer is in the case asked
    auto folder_host = Resolved().Find(folder, root, &folder_generation, &kept_exact);
    if (!folder_host) {
      bool missing = false;
      folder_host = ResolveBelow(HostDriveRoot((*normal)[0]), folder, 3, &folder_exact, &missing);
      // Below a folder the walk could not find, the name is not there in
      // any case: the answer is the name as written, as its look-up would
      // give after asking the folder again.
      if (missing) {
        if (folder_missing) *folder_missing = true;
        return *folder_host / WideToUtf8(name);
      }
      std::error_code ec;
      if (std::filesystem::is_directory(*folder_host, ec))
        Resolved().Keep(folder, root, generation, *folder_host, folder_exact);
      kept_exact = folder_exact;
    }
    // Below a folder found in another case the whole path is never kept, so
    // asking for the name would only tell the caller's open what the open
    // itself finds out: the name as written comes back unchecked, and only
    // a caller that then finds nothing asks again.
    if (name_unchecked && !kept_exact) {
      *name_unchecked = true;
      auto host = *folder_host / WideToUtf8(name);
      Resolved().Keep(windows_path, root, generation, host, false, true);
      return host;
    }
    bool exact = false;
    auto host = ResolveBelow(*folder_host, *normal, cut + 1, &exact);
    if (exact && folder_exact) Resolved().Keep(windows_path, root, generation, host);
    return host;
  }
  const auto normal = NormalizeWindowsPath(windows_path, error);
  if (!normal) return std::nullopt;
  if (normal->substr(0, 2) == L"\\\\") {
    // A share is the folder <root>/unc/<server>/<share>; a missing one is unreachable.
    const std::size_t server_end = normal->find(L'\\', 2);
    std::size_t share_end = normal->find(L'\\', server_end + 1);
    if (share_end == std::wstring::npos) share_end = normal->size();
    const std::filesystem::path share =
        ResolveBelow(HostRoot() / "unc", normal->substr(0, share_end), 2);
    std::error_code ec;
    if (!std::filesystem::is_directory(share, ec)) {
      if (error) *error = ERROR_BAD_NETPATH;
      return std::nullopt;
    }
    return ResolveBelow(share, *normal, share_end + 1);
  }
  return ResolveBelow(HostDriveRoot((*normal)[0]), *normal, 3);
}

std::filesystem::path ToHostPath(std::wstring_view windows_path) {
  DWORD error = ERROR_SUCCESS;
  auto host = TryToHostPath(windows_path, &error);
  if (!host) {
    throw Win32Exception(error, "invalid Windows path: " + WideToUtf8(windows_path));
  }
  return *host;
}

std::optional<std::wstring> ToWindowsPath(const std::filesystem::path& host_path) {
  const std::filesystem::path root = HostRoot();
  const std::filesystem::path abs = std::filesystem::absolute(host_path).lexically_normal();
  const std::filesystem::path rel = abs.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  auto it = rel.begin();
  if (*it == "unc") {
    // <root>/unc/server/share/... is \\server\share\...
    std::wstring out = L"\\\\";
    int count = 0;
    for (++it; it != rel.end(); ++it) {
      if (it->empty()) continue;
      out += (count++ ? L"\\" : L"") + Utf8ToWide(it->string());
    }
    return count >= 2 ? std::optional<std::wstring>(out) : std::nullopt;
  }
  const std::string drive = it->string();
  if (drive.size() != 1 || !IsLetter(static_cast<wchar_t>(drive[0]))) return std::nullopt;
  std::wstring out(1, ToUpper(static_cast<wchar_t>(drive[0])));
  out += L":";
  ++it;
  if (it == rel.end()) return out + L"\\";
  for (; it != rel.end(); ++it) {
    if (it->empty()) continue;
    out += L"\\" + Utf8ToWide(it->string());
  }
  return out;
}

std::wstring DeviceNameForDrive(wchar_t drive_letter) {
  std::lock_guard lock(g_volume_mutex);
  const wchar_t letter = ToUpper(drive_letter);
  if (letter == 0) return {};
  for (const auto& [key, volume] : VolumeTable()) {
    if (volume.drive == letter) return volume.device_name;
  }
  return {};
}

std::optional<wchar_t> DriveForDeviceName(std::wstring_view device_name) {
  std::lock_guard lock(g_volume_mutex);
  auto it = VolumeTable().find(ToUpper(device_name));
  // A volume without a letter (drive 0) has no Windows path of its own.
  if (it == VolumeTable().end() || it->second.drive == 0) return std::nullopt;
  return it->second.drive;
}

void MapVolume(std::wstring_view device_name, wchar_t drive_letter) {
  std::lock_guard lock(g_volume_mutex);
  VolumeTable()[ToUpper(device_name)] = Volume{std::wstring(device_name), ToUpper(drive_letter)};
}

void MapVolume(std::wstring_view device_name, wchar_t drive_letter, FileSystemKind kind) {
  std::lock_guard lock(g_volume_mutex);
  VolumeTable()[ToUpper(device_name)] =
      Volume{std::wstring(device_name), ToUpper(drive_letter), kind};
}

bool SetVolumeFileSystem(std::wstring_view device_name, FileSystemKind kind) {
  std::lock_guard lock(g_volume_mutex);
  auto it = VolumeTable().find(ToUpper(device_name));
  if (it == VolumeTable().end()) return false;
  it->second.kind = kind;
  return true;
}

std::vector<VolumeEntry> ListVolumes() {
  std::lock_guard lock(g_volume_mutex);
  std::vector<VolumeEntry> out;
  for (const auto& [key, volume] : VolumeTable()) {
    out.push_back(VolumeEntry{volume.device_name, volume.drive, volume.kind});
  }
  return out;
}

std::optional<FileSystemKind> DriveFileSystem(wchar_t drive_letter) {
  const wchar_t wanted = ToUpper(drive_letter);
  std::lock_guard lock(g_volume_mutex);
  for (const auto& [key, volume] : VolumeTable())
    if (ToUpper(volume.drive) == wanted) return volume.kind;
  return std::nullopt;
}

void SetFolderListingSettleTimeForTesting(std::chrono::nanoseconds settle) {
  Listings().SetSettleTime(settle);
}

void ResetVolumesForTesting() {
  std::lock_guard lock(g_volume_mutex);
  VolumeTable() = {{L"\\DEVICE\\HARDDISKVOLUME1", Volume{L"\\Device\\HarddiskVolume1", L'C'}}};
}

}  // namespace platform::fs
