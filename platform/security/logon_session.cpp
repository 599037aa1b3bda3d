#include "platform/security/logon_session.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/base/time.h"

namespace platform::security {
namespace {

struct Table {
  std::mutex mutex;
  std::vector<LogonSession> sessions;
  std::map<int, LogonSessionTerminated> subscribers;
  int nextSubscription = 1;
  DWORD nextLogon = 0x10000;
  bool seeded = false;
};

Table& State() {
  static Table table;
  return table;
}

void Seed(Table& t) {
  if (t.seeded) return;
  t.seeded = true;
  const std::uint64_t boot = platform::CurrentClock()->NowFileTime();
  t.sessions = {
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

}  // namespace

std::vector<LUID> EnumerateLogonSessions() {
  Table& t = State();
  std::lock_guard lock(t.mutex);
  Seed(t);
  std::vector<LUID> ids;
  for (const auto& s : t.sessions) ids.push_back(s.logonId);
  return ids;
}

NTSTATUS GetLogonSessionData(const LUID& logonId, LogonSession* session) {
  Table& t = State();
  std::lock_guard lock(t.mutex);
  Seed(t);
  for (const auto& s : t.sessions) {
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

void UnsubscribeLogonSessionTermination(int subscription) {
  Table& t = State();
  std::lock_guard lock(t.mutex);
  t.subscribers.erase(subscription);
}

namespace testing {

LUID AddLogonSession(LogonSession session) {
  Table& t = State();
  std::lock_guard lock(t.mutex);
  Seed(t);
  if (session.logonId == LUID{}) session.logonId = LUID{t.nextLogon++, 0};
  if (!session.logonTime) session.logonTime = platform::CurrentClock()->NowFileTime();
  t.sessions.push_back(session);
  return session.logonId;
}

bool EndLogonSession(const LUID& logonId) {
  Table& t = State();
  std::vector<LogonSessionTerminated> subscribers;
  {
    std::lock_guard lock(t.mutex);
    Seed(t);
    auto it = std::find_if(t.sessions.begin(), t.sessions.end(),
                           [&](const LogonSession& s) { return s.logonId == logonId; });
    if (it == t.sessions.end()) return false;
    t.sessions.erase(it);
    for (auto& [id, callback] : t.subscribers) subscribers.push_back(callback);
  }
  // Outside the lock: a subscriber may look at the table.
  for (auto& callback : subscribers) callback(logonId);
  return true;
}

void ResetLogonSessions() {
  Table& t = State();
  std::lock_guard lock(t.mutex);
  t.sessions.clear();
  t.seeded = false;
  Seed(t);
}

}  // namespace testing
}  // namespace platform::security
