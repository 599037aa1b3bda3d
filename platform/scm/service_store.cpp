/*
 * Keeps a service in two stores that meet only through its name: registry values for configuration
 * and security, and small files in the run folder for status and locking. Configuration calls
 * build a key path, open or create the key and let the Key wrapper close it. Status goes out as
 * text through WriteStatusRecord, and EffectiveStatus reads it back and tests it against the live
 * process before a client sees it. No function here takes a ServiceLock itself, so a caller that
 * reads a status, decides and writes it back must hold one across all three steps.
 */
#include "platform/scm/service_store.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/base/file_mode.h"
#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "platform/security/thread_token.h"
#include "platform/security/token.h"

namespace platform::scm {

namespace testing {
// Atomic because a test may change it while other threads read it through ServiceTimeoutMs.
std::atomic<DWORD> service_timeout_ms{30000};
}  // namespace testing

namespace detail {

namespace {

using namespace platform::registry;
using security::Ace;
using security::SecurityDescriptor;

// Closes the key when it leaves scope.
class Key {
 public:
  // Use a Key for one open only: out() hands out the raw slot and does not close a handle already
  // in it. Copying is deleted because two owners would close the same handle twice.
  Key() = default;
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// The result is relative to HKEY_LOCAL_MACHINE: the name Foo gives
// SYSTEM\CurrentControlSet\Services\Foo.
std::wstring ServiceKeyPath(std::wstring_view name) {
  return std::wstring(kServicesKey) + L"\\" + std::wstring(name);
}

// Fails when the key is missing, so readers and SetServiceValue, which go through here, never
// bring a service into being. CreateServiceKey is the variant that does. An empty subkey means the
// service's own key.
LONG OpenServiceKey(std::wstring_view name, std::wstring_view subkey, REGSAM access, Key* key) {
  std::wstring path = ServiceKeyPath(name);
  if (!subkey.empty()) path += L"\\" + std::wstring(subkey);
  return RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, access, key->out());
}

LONG CreateServiceKey(std::wstring_view name, std::wstring_view subkey, Key* key) {
  std::wstring path = ServiceKeyPath(name);
  if (!subkey.empty()) path += L"\\" + std::wstring(subkey);
  return RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        key->out());
}

// Any failed query gives the fallback, so a caller cannot tell a missing value from one that holds
// the fallback.
DWORD ReadDword(HKEY key, std::wstring_view name, DWORD fallback) {
  DWORD value = 0;
  return QueryDwordValue(key, name, &value) == ERROR_SUCCESS ? value : fallback;
}

std::wstring ReadText(HKEY key, std::wstring_view name) {
  std::wstring text;
  return QueryStringValue(key, name, &text) == ERROR_SUCCESS ? text : std::wstring();
}

// Registry key names ignore case but host file names may not. Lower-casing makes Spooler and
// SPOOLER share one status file, socket and lock.
std::string FileName(std::wstring_view name) {
  return WideToUtf8(ToLower(name));
}

}  // namespace

// The name becomes both one registry path component and the stem of a file name, so separators,
// control characters and the two dot names are refused. Lengths 1 to 256 pass; 257 does not.
bool ValidServiceName(std::wstring_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (wchar_t c : name) {
    if (c == L'/' || c == L'\\' || c < 0x20) return false;
  }
  return name != L"." && name != L"..";
}

// Only a bad name or a key that does not open gives nullopt. Missing values are filled in: a key
// without Type and Start reads as an own-process service started on demand.
std::optional<ServiceRecord> ReadService(std::wstring_view name) {
  if (!ValidServiceName(name)) return std::nullopt;
  Key key;
  if (OpenServiceKey(name, {}, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  ServiceRecord record;
  std::wstring path;
  GetKeyPath(key.get(), &path);
  // Takes the last path component as the registry spells it, not as the caller typed it. Without a
  // backslash, rfind gives npos, npos + 1 wraps to 0 and the whole path is kept.
  record.name = path.substr(path.rfind(L'\\') + 1);
  QueryServiceConfigW& config = record.config;
  config.dwServiceType = ReadDword(key.get(), L"Type", SERVICE_WIN32_OWN_PROCESS);
  config.dwStartType = ReadDword(key.get(), L"Start", SERVICE_DEMAND_START);
  config.dwErrorControl = ReadDword(key.get(), L"ErrorControl", SERVICE_ERROR_NORMAL);
  config.lpBinaryPathName = ReadText(key.get(), L"ImagePath");
  config.lpLoadOrderGroup = ReadText(key.get(), L"Group");
  config.dwTagId = ReadDword(key.get(), L"Tag", 0);
  QueryMultiStringValue(key.get(), L"DependOnService", &config.lpDependencies);
  config.lpServiceStartName = ReadText(key.get(), L"ObjectName");
  config.lpDisplayName = ReadText(key.get(), L"DisplayName");
  record.description = ReadText(key.get(), L"Description");
  record.delayed_auto_start = ReadDword(key.get(), L"DelayedAutostart", 0) != 0;
  record.launch_protected = ReadDword(key.get(), L"LaunchProtected", 0);
  record.marked_for_delete = ReadDword(key.get(), L"DeleteFlag", 0) != 0;
  record.host_program = ReadText(key.get(), L"HostProgram");
  Key parameters;
  // The Parameters subkey is optional; without it service_dll stays empty and the record is still
  // returned.
  if (OpenServiceKey(name, L"Parameters", KEY_READ, &parameters) == ERROR_SUCCESS)
    record.service_dll = ReadText(parameters.get(), L"ServiceDll");
  return record;
}

// Creates the key when it is missing, so this serves new and existing services alike. Each write
// runs only while rc is still ERROR_SUCCESS; the first failure is returned, and values written
// before it stay.
DWORD WriteServiceConfig(std::wstring_view name, const QueryServiceConfigW& config) {
  Key key;
  if (LONG rc = CreateServiceKey(name, {}, &key); rc != ERROR_SUCCESS) return rc;
  LONG rc = SetDwordValue(key.get(), L"Type", config.dwServiceType);
  if (rc == ERROR_SUCCESS) rc = SetDwordValue(key.get(), L"Start", config.dwStartType);
  if (rc == ERROR_SUCCESS) rc = SetDwordValue(key.get(), L"ErrorControl", config.dwErrorControl);
  if (rc == ERROR_SUCCESS)
    rc = SetStringValue(key.get(), L"ImagePath", config.lpBinaryPathName, REG_EXPAND_SZ);
  if (rc == ERROR_SUCCESS) {
    // An empty group is stored as no value at all. The delete result is ignored because the value
    // may not have been there; DependOnService below works the same way.
    if (config.lpLoadOrderGroup.empty()) {
      RegDeleteValue(key.get(), L"Group");
    } else {
      rc = SetStringValue(key.get(), L"Group", config.lpLoadOrderGroup);
    }
  }
  // A tag of 0 writes nothing, so a stored tag stays as it was. An empty display name is treated
  // likewise.
  if (rc == ERROR_SUCCESS && config.dwTagId != 0)
    rc = SetDwordValue(key.get(), L"Tag", config.dwTagId);
  if (rc == ERROR_SUCCESS) {
    if (config.lpDependencies.empty()) {
      RegDeleteValue(key.get(), L"DependOnService");
    } else {
      rc = SetMultiStringValue(key.get(), L"DependOnService", config.lpDependencies);
    }
  }
  if (rc == ERROR_SUCCESS) {
    // The conditional yields a temporary string in both cases; binding it to a const reference
    // keeps it alive to the end of the block.
    const std::wstring& account = config.lpServiceStartName.empty() ? std::wstring(L"LocalSystem")
                                                                    : config.lpServiceStartName;
    // SERVICE_WIN32 is a mask of the own-process and share-process bits, so driver types skip
    // ObjectName and get no default account.
    if (config.dwServiceType & SERVICE_WIN32)
      rc = SetStringValue(key.get(), L"ObjectName", account);
  }
  if (rc == ERROR_SUCCESS && !config.lpDisplayName.empty())
    rc = SetStringValue(key.get(), L"DisplayName", config.lpDisplayName);
  return static_cast<DWORD>(rc);
}

// Opens rather than creates, so setting a value on a service that has been deleted returns an
// error instead of leaving a key with a single value.
DWORD SetServiceValue(std::wstring_view name, std::wstring_view value_name, DWORD value) {
  Key key;
  if (LONG rc = OpenServiceKey(name, {}, KEY_ALL_ACCESS, &key); rc != ERROR_SUCCESS) return rc;
  return static_cast<DWORD>(SetDwordValue(key.get(), value_name, value));
}

DWORD SetServiceText(std::wstring_view name, std::wstring_view value_name, std::wstring_view text) {
  Key key;
  // "Parameters\ServiceDll" and the like name a value of a subkey.
  std::wstring_view subkey;
  std::wstring_view leaf = value_name;
  // Splits at the last backslash: Parameters\ServiceDll gives subkey Parameters and leaf
  // ServiceDll, while Description has no backslash and stays a value of the service's own key.
  if (auto slash = value_name.rfind(L'\\'); slash != std::wstring_view::npos) {
    subkey = value_name.substr(0, slash);
    leaf = value_name.substr(slash + 1);
  }
  if (LONG rc = CreateServiceKey(name, subkey, &key); rc != ERROR_SUCCESS) return rc;
  // Values of a subkey, and ImagePath, are stored as expandable strings because they may hold
  // environment variables. Description becomes plain REG_SZ, Parameters\ServiceDll REG_EXPAND_SZ.
  DWORD type = subkey.empty() && leaf != L"ImagePath" ? REG_SZ : REG_EXPAND_SZ;
  return static_cast<DWORD>(SetStringValue(key.get(), leaf, text, type));
}

// The status file goes only after the key is deleted, so a failed delete keeps the run state.
// Removing it stops a later service of the same name from inheriting the old status; a missing
// file is no error.
DWORD RemoveServiceKey(std::wstring_view name) {
  Key services;
  if (LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_ALL_ACCESS, services.out());
      rc != ERROR_SUCCESS) {
    return rc;
  }
  if (LONG rc = RegDeleteTree(services.get(), name); rc != ERROR_SUCCESS) return rc;
  std::error_code ec;
  std::filesystem::remove(StatusFilePath(name), ec);
  return ERROR_SUCCESS;
}

// Collects the names before returning, so callers can change or delete services while walking the
// list without shifting the enumeration index. An empty list also results when the services key
// cannot be opened.
std::vector<std::wstring> ListServices() {
  std::vector<std::wstring> names;
  Key services;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, services.out()) != ERROR_SUCCESS)
    return names;
  std::wstring name;
  for (DWORD i = 0; RegEnumKeyEx(services.get(), i, &name) == ERROR_SUCCESS; ++i)
    names.push_back(name);
  return names;
}

// LocalSystem and administrators get full access; ordinary users may query and interrogate but not
// start, stop or reconfigure.
SecurityDescriptor DefaultServiceSecurity() {
  constexpr DWORD kUsersQuery = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE |
                                security::READ_CONTROL;
  SecurityDescriptor sd;
  sd.owner = security::LocalSystemSid();
  sd.group = security::LocalSystemSid();
  sd.dacl = std::vector<Ace>{
      {security::ACCESS_ALLOWED_ACE_TYPE, 0, SERVICE_ALL_ACCESS, security::LocalSystemSid()},
      {security::ACCESS_ALLOWED_ACE_TYPE, 0, SERVICE_ALL_ACCESS,
       security::BuiltinAdministratorsSid()},
      {security::ACCESS_ALLOWED_ACE_TYPE, 0, kUsersQuery, security::BuiltinUsersSid()},
  };
  return sd;
}

// The masks stand in the order generic read, write, execute, all. The read mask holds the same
// five rights as kUsersQuery, so a Users member asking for generic read passes the default
// descriptor.
const security::GenericMapping& ServiceGenericMapping() {
  static const security::GenericMapping mapping{
      security::READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
          SERVICE_ENUMERATE_DEPENDENTS,
      security::READ_CONTROL | SERVICE_CHANGE_CONFIG,
      security::READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
          SERVICE_USER_DEFINED_CONTROL,
      SERVICE_ALL_ACCESS};
  return mapping;
}

SecurityDescriptor ReadServiceSecurity(std::wstring_view name) {
  Key key;
  std::vector<BYTE> bytes;
  SecurityDescriptor sd;
  // All three steps must succeed for the stored descriptor to be used, so a missing subkey or
  // value ends at the default just as unreadable bytes do.
  if (OpenServiceKey(name, L"Security", KEY_READ, &key) == ERROR_SUCCESS &&
      QueryBinaryValue(key.get(), L"Security", &bytes) == ERROR_SUCCESS &&
      security::FromSelfRelative(bytes.data(), bytes.size(), &sd) == ERROR_SUCCESS) {
    return sd;
  }
  // A damaged descriptor falls back to the default rather than to no DACL,
  // which would grant everyone everything.
  return DefaultServiceSecurity();
}

// Stores the self-relative form, one flat block that ReadServiceSecurity can parse back.
DWORD WriteServiceSecurity(std::wstring_view name, const SecurityDescriptor& descriptor) {
  Key key;
  if (LONG rc = CreateServiceKey(name, L"Security", &key); rc != ERROR_SUCCESS) return rc;
  return static_cast<DWORD>(
      SetBinaryValue(key.get(), L"Security", security::ToSelfRelative(descriptor)));
}

// Reads the descriptor afresh on each call, so a changed one applies to the next check. The result
// is all or nothing for the desired rights; the granted mask is not passed on.
DWORD CheckServiceAccess(std::wstring_view name, const security::Token& token, DWORD desired) {
  DWORD granted = 0;
  return security::AccessCheck(ReadServiceSecurity(name), token, desired, ServiceGenericMapping(),
                               &granted);
}

DWORD CheckServiceAccess(std::wstring_view name, DWORD desired) {
  security::Token token;
  // A token that cannot be opened ends the check with that error, so the caller is refused rather
  // than checked as someone else.
  if (DWORD rc = security::OpenCallerToken(security::TOKEN_QUERY, &token);
      rc != ERROR_SUCCESS) {
    return rc;
  }
  return CheckServiceAccess(name, token, desired);
}

std::filesystem::path ScmRunDir() {
  return HostRunDir() / "scm";
}

bool CreateScmRunDir() {
  return CreateStateFolder(ScmRunDir(), kPassThroughFolderMode);
}

std::filesystem::path StatusFilePath(std::wstring_view name) {
  return ScmRunDir() / (FileName(name) + ".status");
}

std::filesystem::path ControlSocketPath(std::wstring_view name) {
  return ScmRunDir() / (FileName(name) + ".sock");
}

// Fills a local record first, so *record is untouched when the file does not open. Unknown keys
// are skipped, and fields absent from the file keep their defaults.
DWORD ReadStatusRecord(std::wstring_view name, StatusRecord* record) {
  std::ifstream in(StatusFilePath(name));
  if (!in) return ERROR_FILE_NOT_FOUND;
  StatusRecord read;
  std::string key;
  std::uint64_t value = 0;
  // Values are read as 64 bits because process_start needs them; the other fields are narrowed to
  // DWORD. Reading stops at the first pair that does not parse.
  while (in >> key >> value) {
    DWORD dword = static_cast<DWORD>(value);
    if (key == "type")
      read.status.dwServiceType = dword;
    else if (key == "state")
      read.status.dwCurrentState = dword;
    else if (key == "controls")
      read.status.dwControlsAccepted = dword;
    else if (key == "win32_exit")
      read.status.dwWin32ExitCode = dword;
    else if (key == "service_exit")
      read.status.dwServiceSpecificExitCode = dword;
    else if (key == "checkpoint")
      read.status.dwCheckPoint = dword;
    else if (key == "wait_hint")
      read.status.dwWaitHint = dword;
    else if (key == "pid")
      read.pid = dword;
    else if (key == "process_start")
      read.process_start = value;
    else if (key == "flags")
      read.service_flags = dword;
  }
  *record = read;
  return ERROR_SUCCESS;
}

// Writes one key and number per line, such as "pid 812". The key words must match those
// ReadStatusRecord compares with, or the field silently reads back as its default.
DWORD WriteStatusRecord(std::wstring_view name, const StatusRecord& record) {
  if (!CreateScmRunDir()) return ERROR_WRITE_FAULT;
  std::ostringstream out;
  out << "type " << record.status.dwServiceType << "\nstate " << record.status.dwCurrentState
      << "\ncontrols " << record.status.dwControlsAccepted << "\nwin32_exit "
      << record.status.dwWin32ExitCode << "\nservice_exit "
      << record.status.dwServiceSpecificExitCode << "\ncheckpoint " << record.status.dwCheckPoint
      << "\nwait_hint " << record.status.dwWaitHint << "\npid " << record.pid << "\nprocess_start "
      << record.process_start << "\nflags " << record.service_flags << "\n";
  // Owner-only: the run state is read through the client calls, which check
  // the caller's rights.
  return ReplaceStateFile(StatusFilePath(name), out.str(), kOwnerOnlyFileMode) ? ERROR_SUCCESS
                                                                               : ERROR_WRITE_FAULT;
}

// Returns 0 for no usable answer: pid 0, a process that is gone (the file yields no text, hence no
// parenthesis), or one that has exited but is not yet reaped.
std::uint64_t ProcessStartTime(DWORD pid) {
  if (pid == 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields follow the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X") return 0;
  std::string skip;
  // The state just read is field 3, so 18 skips lead to field 22, the start time. Changing either
  // count would compare some other number.
  for (int i = 0; i < 18; ++i) fields >> skip;  // fields 4 to 21
  std::uint64_t start = 0;
  fields >> start;
  return start;
}

// Corrects the record only in the returned copy; the status file keeps what was last reported. The
// same file can therefore read as running now and as stopped once its process has gone.
StatusRecord EffectiveStatus(std::wstring_view name) {
  StatusRecord record;
  if (ReadStatusRecord(name, &record) != ERROR_SUCCESS) {
    record.status.dwWin32ExitCode = ERROR_SERVICE_NEVER_STARTED;
    return record;
  }
  if (record.status.dwCurrentState == SERVICE_STOPPED) {
    record.pid = 0;
    return record;
  }
  if (record.pid == 0) return record;  // a start is handing over to its process
  std::uint64_t start = ProcessStartTime(record.pid);
  // The test against 0 matters: a record with process_start 0 would otherwise match a process that
  // is gone. A different nonzero value means the pid now belongs to another process.
  if (start != 0 && start == record.process_start) return record;
  // The process went without reporting STOPPED.
  record.status.dwCurrentState = SERVICE_STOPPED;
  record.status.dwControlsAccepted = 0;
  record.status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
  record.status.dwServiceSpecificExitCode = 0;
  record.status.dwCheckPoint = 0;
  record.status.dwWaitHint = 0;
  record.pid = 0;
  return record;
}

SignalOutcome SignalServiceProcess(DWORD pid, std::uint64_t process_start, int signal,
                                   int wait_ms) {
  // A pidfd keeps naming the process we checked, so the signal cannot reach a
  // process that took the pid between the check and the kill.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return SignalOutcome::kNotThatProcess;
  // The start time is checked after the pidfd is open; checked before, the pid could change hands
  // in between. A signal the kernel refuses also ends as kNotThatProcess.
  if (process_start == 0 || ProcessStartTime(pid) != process_start ||
      ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) != 0) {
    ::close(fd);
    return SignalOutcome::kNotThatProcess;
  }
  pollfd p{fd, POLLIN, 0};
  // A pidfd becomes readable when its process ends. With wait_ms 0 or less nothing is waited for,
  // so the outcome is kSignalled even if the process ends at once; a time-out or a failed poll
  // gives the same.
  int rc = wait_ms > 0 ? ::poll(&p, 1, wait_ms) : 0;
  ::close(fd);
  return rc > 0 ? SignalOutcome::kEnded : SignalOutcome::kSignalled;
}

namespace {
// Counts waiters in this process only, although the locks themselves work across processes.
std::atomic<int> lock_waiters{0};
}  // namespace

// Never throws for a lock it cannot get: fd_ stays -1 and the caller must test held(). flock
// belongs to the open file, and each ServiceLock opens its own, so threads of one process exclude
// each other too, and taking the same service's lock twice in one thread waits until the time-out.
ServiceLock::ServiceLock(std::wstring_view name) {
  if (!CreateScmRunDir()) return;
  std::filesystem::path path = ScmRunDir() / (FileName(name) + ".lock");
  const int fd = OpenWithMode(path, O_RDWR | O_CREAT, kOwnerOnlyFileMode);
  if (fd < 0) return;
  // flock has no time-out: the lock is tried with growing pauses until the
  // deadline.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(ServiceTimeoutMs());
  auto pause = std::chrono::microseconds(100);
  bool waiting = false;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      break;
    }
    // The deadline is looked at only after a failed try, so even a time-out of 0 gets one attempt.
    // Errors other than a busy lock or an interrupted call end the loop at once.
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      break;
    }
    // Counted once per caller and only after a first failed try, so an uncontended lock never
    // shows in ServiceLockWaiters. Both ways out of the loop reach the matching decrement.
    if (!waiting) {
      waiting = true;
      ++lock_waiters;
    }
    std::this_thread::sleep_for(pause);
    // Pauses run 100, 200, 400 and so on to 6400 microseconds, then stay at 10000, so a waiter may
    // pass the deadline by about one pause.
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
  if (waiting) --lock_waiters;
}

int ServiceLockWaiters() {
  return lock_waiters.load();
}

// Closing the file gives up the flock. The .lock file is left in place so that later callers lock
// the same file; deleting it would let two callers hold locks on different files of one name.
ServiceLock::~ServiceLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
// Allocated once and never freed, like the map below, so calls made during static destruction at
// exit still find them alive.
std::mutex& StartersMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}
std::map<std::wstring, InProcessStarter>& Starters() {
  static auto* starters = new std::map<std::wstring, InProcessStarter>();
  return *starters;
}
}  // namespace

void SetInProcessStarter(std::wstring_view name, InProcessStarter starter) {
  std::lock_guard lock(StartersMutex());
  // An empty function removes the entry. Names are lower-cased here and in the lookup, so both
  // must keep doing so to match.
  if (starter) {
    Starters()[ToLower(name)] = std::move(starter);
  } else {
    Starters().erase(ToLower(name));
  }
}

// Returns a copy, so the caller runs the starter after the mutex is released, and a starter may
// itself call SetInProcessStarter without deadlock. An empty function means none is registered.
InProcessStarter FindInProcessStarter(std::wstring_view name) {
  std::lock_guard lock(StartersMutex());
  auto it = Starters().find(ToLower(name));
  return it == Starters().end() ? InProcessStarter() : it->second;
}

DWORD ServiceTimeoutMs() {
  return testing::service_timeout_ms.load();
}

}  // namespace detail

namespace testing {
// Applies to waits that begin later; a ServiceLock already waiting keeps the deadline it worked
// out at its start.
void SetServiceTimeout(DWORD timeout_ms) {
  service_timeout_ms = timeout_ms;
}
}  // namespace testing

namespace detail {}  // namespace detail
}  // namespace platform::scm
