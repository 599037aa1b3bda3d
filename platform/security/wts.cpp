#include "platform/security/wts.h"

#include <fcntl.h>
#include <jansson.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "platform/base/error.h"
#include "platform/base/file_mode.h"
#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/security/logon_session.h"
#include "platform/security/returned_blocks.h"
#include "platform/security/state_lock.h"

namespace platform::security {

namespace {

std::filesystem::path WtsDir() {
  return HostRunDir() / "wts";
}

std::vector<WtsSession> SeededWtsSessions() {
  return {{0, L"Services", WTSDisconnected, std::nullopt},
          {1, L"Console", WTSActive, static_cast<std::uint32_t>(::getuid())}};
}

using JsonPtr = std::unique_ptr<json_t, decltype(&json_decref)>;

// The table's rows; a row with a missing or mistyped member is skipped, an unreadable
// table is empty.
std::vector<WtsSession> LoadWtsSessions() {
  const auto path = WtsDir() / "sessions.json";
  if (!std::filesystem::exists(path)) return SeededWtsSessions();
  std::vector<WtsSession> sessions;
  JsonPtr table(json_load_file(path.c_str(), JSON_ALLOW_NUL, nullptr), json_decref);
  if (!json_is_array(table.get())) return sessions;
  std::size_t index;
  json_t* row;
  json_array_foreach(table.get(), index, row) {
    json_t* id = json_object_get(row, "id");
    json_t* name = json_object_get(row, "name");
    json_t* state = json_object_get(row, "state");
    json_t* uid = json_object_get(row, "uid");
    if (!json_is_integer(id) || json_integer_value(id) < 0 || json_integer_value(id) > 0xFFFFFFFF ||
        !json_is_string(name) || !json_is_integer(state) || json_integer_value(state) < 0 ||
        json_integer_value(state) > WTSInit || !(json_is_null(uid) || json_is_integer(uid))) {
      continue;
    }
    auto text = TryUtf8ToWide(std::string_view(json_string_value(name), json_string_length(name)));
    if (!text) continue;
    WtsSession s;
    s.id = static_cast<DWORD>(json_integer_value(id));
    s.name = std::move(*text);
    s.state = static_cast<WTS_CONNECTSTATE_CLASS>(json_integer_value(state));
    if (json_is_integer(uid)) s.uid = static_cast<std::uint32_t>(json_integer_value(uid));
    sessions.push_back(std::move(s));
  }
  return sessions;
}

// One line of JSON, members in the order given ("key": value, ...).
std::string JsonLine(json_t* object) {
  JsonPtr owned(object, json_decref);
  char* text = json_dumps(object, 0);
  if (text == nullptr) throw std::bad_alloc();
  std::string line(text);
  std::free(text);
  return line;
}

void SaveWtsSessions(const std::vector<WtsSession>& sessions) {
  std::string out = "[\n";
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const auto& s = sessions[i];
    const std::string name = WideToUtf8(s.name);
    out += JsonLine(json_pack("{s:I, s:s%, s:I, s:o}", "id", static_cast<json_int_t>(s.id), "name",
                              name.data(), name.size(), "state", static_cast<json_int_t>(s.state),
                              "uid", s.uid ? json_integer(*s.uid) : json_null()));
    out += i + 1 < sessions.size() ? ",\n" : "\n";
  }
  out += "]\n";
  ReplaceStateFile(WtsDir() / "sessions.json", out, kOwnerOnlyFileMode);
}

// messages.log keeps the newest messages: a line that would take it past
// kMaxMessageLogBytes moves it to messages.log.1 (replacing the one before)
// and starts a new one, so a caller that sends without end fills at most
// twice that. Under the table's lock.
constexpr std::uintmax_t kMaxMessageLogBytes = 1 << 20;
// A title or message is logged with at most this many characters, so one
// line always fits the log.
constexpr std::size_t kMaxLoggedText = 16384;

std::filesystem::path MessageLogPath() {
  return WtsDir() / "messages.log";
}

void AppendMessageLine(const std::string& line) {
  const auto path = MessageLogPath();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 &&
      static_cast<std::uintmax_t>(st.st_size) + line.size() > kMaxMessageLogBytes) {
    auto older = path;
    older += ".1";
    ::rename(path.c_str(), older.c_str());
  }
  AppendStateFile(path, line, kOwnerOnlyFileMode);
}

std::optional<WtsSession> FindWtsSession(DWORD id) {
  for (auto& s : LoadWtsSessions()) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

// Blocks of WTSEnumerateSessionsW: the array, then the names. Never
// destroyed: callers may free blocks while static objects go away.
ReturnedBlocks& WtsBlocks() {
  static auto* blocks = new ReturnedBlocks;
  return *blocks;
}

std::mutex g_answer_mutex;
std::optional<DWORD> g_answer;

std::optional<std::uint32_t> ProcessUid(DWORD pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) return static_cast<std::uint32_t>(std::stoul(line.substr(4)));
  }
  return std::nullopt;
}

// Whether the process runs as a service of the service manager.
bool IsServiceProcess(DWORD pid) {
  if (pid == static_cast<DWORD>(::getpid())) return std::getenv("VELTA_SCM_SERVICE") != nullptr;
  std::ifstream env("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string item;
  while (std::getline(env, item, '\0')) {
    if (item.rfind("VELTA_SCM_SERVICE=", 0) == 0) return true;
  }
  return false;
}

}  // namespace

BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version,
                           WTS_SESSION_INFOW** sessions, DWORD* count) {
  return GuardedCall<BOOL>(0, [&]() -> BOOL {
    if (server != WTS_CURRENT_SERVER_HANDLE) {
      SetLastError(RPC_S_SERVER_UNAVAILABLE);
      return 0;
    }
    if (reserved != 0 || version != 1 || !sessions || !count) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    const auto table = LoadWtsSessions();
    std::vector<BlockPieces> names;
    for (const auto& s : table) names.push_back({TextPiece(s.name)});
    auto* info = WtsBlocks().Pack<WTS_SESSION_INFOW>(
        names, [&](WTS_SESSION_INFOW& r, std::size_t i, const std::vector<BYTE*>& p) {
          r = {table[i].id, reinterpret_cast<wchar_t*>(p[0]), table[i].state};
        });
    if (info == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    *sessions = info;
    *count = static_cast<DWORD>(table.size());
    return 1;
  });
}

void WTSFreeMemory(void* memory) {
  WtsBlocks().Free(memory);
}

BOOL WTSQueryUserToken(ULONG session_id, Token* token) {
  return GuardedCall<BOOL>(0, [&]() -> BOOL {
    if (!token) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    // The call needs SeTcbPrivilege, which only LocalSystem holds.
    if (CurrentProcessIdentity().uid != 0) {
      SetLastError(ERROR_PRIVILEGE_NOT_HELD);
      return 0;
    }
    auto session = FindWtsSession(session_id);
    if (!session) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
    if (!session->uid) {
      SetLastError(ERROR_NO_TOKEN);
      return 0;
    }
    Identity identity;
    identity.uid = *session->uid;
    identity.gid = *session->uid;
    // The token belongs to the session's interactive logon, the latest one.
    for (const LUID& logon_id : EnumerateLogonSessions()) {
      LogonSession logon;
      if (GetLogonSessionData(logon_id, &logon) == 0 && logon.session == session_id &&
          (logon.logonType == 2 || logon.logonType == 10 || logon.logonType == 11)) {
        identity.logon_id = logon_id;
      }
    }
    *token = TokenFromIdentity(identity);
    return 1;
  });
}

BOOL WTSSendMessageW(HANDLE server, DWORD session_id, const wchar_t* title, DWORD title_length,
                     const wchar_t* message, DWORD message_length, DWORD style, DWORD timeout,
                     DWORD* response, BOOL wait) {
  return GuardedCall<BOOL>(0, [&]() -> BOOL {
    if (server != WTS_CURRENT_SERVER_HANDLE) {
      SetLastError(RPC_S_SERVER_UNAVAILABLE);
      return 0;
    }
    if (!response || (title_length && !title) || (message_length && !message)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    if (!FindWtsSession(session_id)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
    const std::wstring title_text(title ? title : L"", title_length / sizeof(wchar_t));
    const std::wstring message_text(message ? message : L"", message_length / sizeof(wchar_t));
    {
      // "s%": the texts go whole, embedded NULs included.
      const std::string title_utf8 = WideToUtf8(title_text.substr(0, kMaxLoggedText));
      const std::string message_utf8 = WideToUtf8(message_text.substr(0, kMaxLoggedText));
      const std::string line =
          JsonLine(json_pack("{s:I, s:s%, s:s%, s:I, s:I, s:b}", "session",
                             static_cast<json_int_t>(session_id), "title", title_utf8.data(),
                             title_utf8.size(), "message", message_utf8.data(), message_utf8.size(),
                             "style", static_cast<json_int_t>(style), "timeout",
                             static_cast<json_int_t>(timeout), "wait", wait ? 1 : 0)) +
          "\n";
      StateFileLock lock(WtsDir() / "sessions");
      AppendMessageLine(line);
    }
    if (!wait) {
      *response = IDASYNC;
    } else {
      std::lock_guard lock(g_answer_mutex);
      *response = g_answer.value_or(IDTIMEOUT);
      g_answer.reset();
    }
    return 1;
  });
}

BOOL ProcessIdToSessionId(DWORD pid, DWORD* session_id) {
  return GuardedCall<BOOL>(0, [&]() -> BOOL {
    if (!session_id) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    auto uid = ProcessUid(pid);
    if (!uid) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    *session_id = (*uid == 0 || IsServiceProcess(pid)) ? 0 : 1;
    return 1;
  });
}

DWORD InitWtsSessions() {
  if (!CreateStateFolder(WtsDir(), kOwnerOnlyFolderMode)) return ERROR_CANNOT_MAKE;
  StateFileLock lock(WtsDir() / "sessions");
  SaveWtsSessions(SeededWtsSessions());
  std::error_code ec;
  std::filesystem::remove(MessageLogPath(), ec);
  std::filesystem::remove(MessageLogPath().string() + ".1", ec);
  return ERROR_SUCCESS;
}

namespace testing {

std::vector<WtsSession> WtsSessions() {
  return LoadWtsSessions();
}

void AddWtsSession(const WtsSession& session) {
  StateFileLock lock(WtsDir() / "sessions");
  auto sessions = LoadWtsSessions();
  std::erase_if(sessions, [&](const WtsSession& s) { return s.id == session.id; });
  sessions.push_back(session);
  SaveWtsSessions(sessions);
}

bool RemoveWtsSession(DWORD id) {
  StateFileLock lock(WtsDir() / "sessions");
  auto sessions = LoadWtsSessions();
  if (!std::erase_if(sessions, [&](const WtsSession& s) { return s.id == id; })) return false;
  SaveWtsSessions(sessions);
  return true;
}

bool SetWtsSessionState(DWORD id, WTS_CONNECTSTATE_CLASS state) {
  StateFileLock lock(WtsDir() / "sessions");
  auto sessions = LoadWtsSessions();
  for (auto& s : sessions) {
    if (s.id == id) {
      s.state = state;
      SaveWtsSessions(sessions);
      return true;
    }
  }
  return false;
}

void SetMessageAnswer(std::optional<DWORD> answer) {
  std::lock_guard lock(g_answer_mutex);
  g_answer = answer;
}

std::vector<std::string> SentMessages() {
  std::vector<std::string> lines;
  std::ifstream in(MessageLogPath());
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace testing

}  // namespace platform::security
