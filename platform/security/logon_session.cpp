/*
 * Keeps the host's logon sessions in one tab-separated file that is read again for each query, so
 * that processes of the same host root share them. Adding or ending a session takes the file lock,
 * loads the table, changes it and writes it back whole. While there is no file, a fixed set of
 * seeded sessions stands in for it. Subscribers to logon ends live in the memory of one process
 * and are called by EndLogonSession after the table has been saved.
 */
#include "platform/security/logon_session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/base/file_mode.h"
#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/security/state_lock.h"

namespace platform::security {
namespace {

// Logons are machine-wide: every process of the host root sees the same table,
// kept in one file that writers replace whole under an exclusive lock.
struct Table {
  // Guards the two fields below. The session file has a lock of its own.
  std::mutex mutex;
  // Callbacks of this process. A session ended by another process changes the shared file but does
  // not call them.
  std::map<int, LogonSessionTerminated> subscribers;
  // Counts up and does not go back after an unsubscribe, so an old id cannot remove a newer
  // subscriber.
  int nextSubscription = 1;
};

Table& State() {
  static Table table;
  return table;
}

std::filesystem::path TablePath() {
  return platform::HostRoot() / "security" / "logon-sessions";
}

std::vector<LogonSession> SeededSessions() {
  // Read anew on each call. Until a first Save puts these sessions into the file, their logon time
  // moves with the clock.
  const std::uint64_t boot = platform::CurrentClock()->NowFileTime();
  return {
      {{0x3E7, 0}, 0, L"SYSTEM", L"NT AUTHORITY", L"NTLM", LocalSystemSid(), 0, boot},
      {{0x3E5, 0},
       kLogonTypeService,
       L"LOCAL SERVICE",
       L"NT AUTHORITY",
       L"Negotiate",
       LocalServiceSid(),
       0,
       boot},
      {{0x3E4, 0},
       kLogonTypeService,
       L"NETWORK SERVICE",
       L"NT AUTHORITY",
       L"Negotiate",
       NetworkServiceSid(),
       0,
       boot},
      {{0x9E51, 0},
       kLogonTypeInteractive,
       L"User",
       L"VELTAHOST",
       L"Kerberos",
       SidFromUid(1000),
       1,
       boot},
  };
}

// Names never hold tabs or line ends; anything else is kept as UTF-8.
std::string Field(const std::wstring& text) {
  // A tab inside a name would add a tenth column and a line end would split the record, and Load
  // would then drop it. Both become blanks.
  std::string out = platform::WideToUtf8(text);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\t' || c == '\n'; }, ' ');
  return out;
}

std::vector<LogonSession> Load() {
  std::ifstream in(TablePath());
  // No file means the seeded sessions, but an existing empty file means none. Ending the last
  // session therefore does not bring the seeded ones back.
  if (!in) return SeededSessions();
  std::vector<LogonSession> sessions;
  std::string line;
  while (std::getline(in, line)) {
    // Starts with one empty field, so eight tabs give nine fields and an empty name keeps its
    // column.
    std::vector<std::string> f(1);
    for (char c : line) {
      if (c == '\t') {
        f.emplace_back();
      } else {
        f.back().push_back(c);
      }
    }
    if (f.size() != 9) continue;
    LogonSession s;
    // The conversions throw on text that is not a number or is out of range. A bad line is then
    // skipped and the rest of the table still loads.
    try {
      s.logonId.LowPart = static_cast<DWORD>(std::stoul(f[0]));
      s.logonId.HighPart = static_cast<LONG>(std::stol(f[1]));
      s.logonType = static_cast<ULONG>(std::stoul(f[2]));
      s.session = static_cast<ULONG>(std::stoul(f[3]));
      s.logonTime = std::stoull(f[4]);
    } catch (const std::exception&) {
      continue;
    }
    // A logon without a SID is written as "-" and read back as an invalid
    // SID (revision 0), so the LSA calls give it none.
    if (f[5] == "-") {
      s.sid.revision = 0;
    } else if (ConvertStringSidToSid(platform::Utf8ToWide(f[5]), &s.sid) != ERROR_SUCCESS) {
      continue;
    }
    s.userName = platform::Utf8ToWide(f[6]);
    s.logonDomain = platform::Utf8ToWide(f[7]);
    s.authenticationPackage = platform::Utf8ToWide(f[8]);
    sessions.push_back(std::move(s));
  }
  return sessions;
}

void Save(const std::vector<LogonSession>& sessions) {
  std::ostringstream out;
  for (const auto& s : sessions) {
    // The column order is the file format, as Load reads the fields by position. A new column must
    // be added in both places and in the field count that Load checks.
    out << s.logonId.LowPart << '\t' << s.logonId.HighPart << '\t' << s.logonType << '\t'
        << s.session << '\t' << s.logonTime << '\t'
        << (IsValidSid(s.sid) ? platform::WideToUtf8(ConvertSidToStringSid(s.sid)) : "-") << '\t'
        << Field(s.userName) << '\t' << Field(s.logonDomain) << '\t'
        << Field(s.authenticationPackage) << '\n';
  }
  // Owner-only, as every process of the host root that reads it runs as its owner.
  platform::ReplaceStateFile(TablePath(), out.str(), platform::kOwnerOnlyFileMode);
}

}  // namespace

std::vector<LUID> EnumerateLogonSessions() {
  std::vector<LUID> ids;
  for (const auto& s : Load()) ids.push_back(s.logonId);
  return ids;
}

// *session is written on success alone, so it keeps its former content for an unknown id.
NTSTATUS GetLogonSessionData(const LUID& logonId, LogonSession* session) {
  for (const auto& s : Load()) {
    if (s.logonId == logonId) {
      *session = s;
      return STATUS_SUCCESS;
    }
  }
  return static_cast<NTSTATUS>(0xC000005Fu);
}

int SubscribeLogonSessionTermination(LogonSessionTerminated callback) {
  Table& t = State();
  std::lock_guard lock(t.mutex);
  int id = t.nextSubscription++;
  t.subscribers[id] = std::move(callback);
  return id;
}

// An unknown id has no effect. EndLogonSession calls copies of the callbacks, so one that it has
// already copied can still run after this returns.
void UnsubscribeLogonSessionTermination(int subscription) {
  Table& t = State();
  std::lock_guard lock(t.mutex);
  t.subscribers.erase(subscription);
}

namespace testing {

LUID AddLogonSession(LogonSession session) {
  // Held until the function returns, so the new id is chosen and saved before another writer can
  // load the table.
  StateFileLock lock(TablePath());
  std::vector<LogonSession> sessions = Load();
  // A zero id asks for a new one.
  if (session.logonId == LUID{}) {
    // Fresh ids above every id in use.
    DWORD next = 0x10000;
    // The seeded ids all lie below 0x10000, so the first new session gets 0x10000 and the next
    // 0x10001. One past the highest low part in use cannot match an existing id.
    for (const auto& s : sessions) next = std::max(next, s.logonId.LowPart + 1);
    session.logonId = LUID{next, 0};
  }
  if (!session.logonTime) session.logonTime = platform::CurrentClock()->NowFileTime();
  sessions.push_back(session);
  Save(sessions);
  return session.logonId;
}

bool EndLogonSession(const LUID& logonId) {
  {
    // The inner block releases the file lock before the callbacks run, so a subscriber can itself
    // add or end a session.
    StateFileLock lock(TablePath());
    std::vector<LogonSession> sessions = Load();
    auto it = std::find_if(sessions.begin(), sessions.end(),
                           [&](const LogonSession& s) { return s.logonId == logonId; });
    // An unknown id returns before the notification, so subscribers hear of a session just when it
    // was really removed.
    if (it == sessions.end()) return false;
    sessions.erase(it);
    Save(sessions);
  }
  Table& t = State();
  // Copied under the mutex and called after it is released. A callback can then subscribe or
  // unsubscribe without a deadlock and without changing the list being walked.
  std::vector<LogonSessionTerminated> subscribers;
  {
    std::lock_guard lock(t.mutex);
    for (auto& [id, callback] : t.subscribers) subscribers.push_back(callback);
  }
  // Outside the lock: a subscriber may look at the table.
  for (auto& callback : subscribers) callback(logonId);
  return true;
}

void ResetLogonSessions() {
  StateFileLock lock(TablePath());
  std::error_code ignored;
  // With the file gone, Load gives the seeded sessions again. Subscribers stay registered and are
  // not told about the sessions dropped here. The error_code form keeps a failed removal from
  // throwing.
  std::filesystem::remove(TablePath(), ignored);
}

}  // namespace testing
}  // namespace platform::security
