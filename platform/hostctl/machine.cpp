#include "platform/hostctl/machine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>

#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/hostctl/logon_audit.h"
#include "platform/kernelhost/control_client.h"
#include "platform/wfp/capture/capture_test_control.h"
#include "platform/wfp/capture/recording.h"

namespace platform::hostctl {

namespace {

struct MachineVerb {
  std::string_view verb;
  std::string_view request;  // the kernel host's name for it
  std::size_t min_args;
  std::size_t max_args;
};

constexpr std::size_t kAny = 64;

constexpr MachineVerb kMachineVerbs[] = {
    {"start-process", "start-process", 3, kAny}, {"end-process", "exit-process", 1, 2},
    {"load-image", "load-image", 4, 4},          {"set-value", "set-value", 5, 5},
    {"delete-value", "delete-value", 3, 3},      {"logon", "add-logon", 2, 2},
    {"write-file", "write-file-hex", 3, 3},      {"connect", "query-process", 2, 3},
};

// A file's bytes go in one request of the kernel host (at most 64 KiB, hex).
constexpr std::size_t kMaxFileData = 16 * 1024;

const MachineVerb* Find(std::string_view verb) {
  for (const auto& v : kMachineVerbs)
    if (v.verb == verb) return &v;
  return nullptr;
}

// "C:\x.exe" is the kernel's "\??\C:\x.exe"; kernel names pass unchanged.
std::string KernelImagePath(const std::string& path) {
  if (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/'))
    return "\\??\\" + path;
  return path;
}

std::string Hex(const unsigned char* data, std::size_t size) {
  std::string out;
  char two[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02X", data[i]);
    out += two;
  }
  return out;
}

bool ParseUnsigned(const std::string& text, unsigned long long* value) {
  if (text.empty()) return false;
  std::size_t used = 0;
  try {
    *value = std::stoull(text, &used, 0);
  } catch (const std::exception&) {
    return false;
  }
  return used == text.size() && text[0] != '-';
}

// The value's type number and its data as the kernel host's hex digits.
bool ValueData(const std::string& type, const std::string& data, std::string* type_number,
               std::string* hex) {
  if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
    // UTF-16LE with its terminating null, as the registry stores strings.
    std::string bytes;
    for (unsigned char c : data) {
      if (c >= 0x80) return false;  // plain ASCII from the shell; other text goes as hex
      bytes += static_cast<char>(c);
      bytes += '\0';
    }
    bytes.append(2, '\0');
    *type_number = type == "REG_SZ" ? "1" : "2";
    *hex = Hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return true;
  }
  if (type == "REG_DWORD") {
    unsigned long long n = 0;
    if (!ParseUnsigned(data, &n) || n > 0xFFFFFFFFull) return false;
    const unsigned char le[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                 static_cast<unsigned char>(n >> 16),
                                 static_cast<unsigned char>(n >> 24)};
    *type_number = "4";
    *hex = Hex(le, sizeof le);
    return true;
  }
  unsigned long long n = 0;
  if (type == "REG_BINARY")
    n = 3;
  else if (!ParseUnsigned(type, &n) || n > 0xFFFFFFFFull)
    return false;
  if (data.size() % 2 != 0 || data.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return false;
  *type_number = std::to_string(n);
  *hex = data;
  return true;
}

// The data of write-file: the text itself, or "@<host file>" for that file's bytes.
bool FileData(const std::string& given, std::string* hex) {
  std::string bytes = given;
  if (!given.empty() && given[0] == '@') {
    std::ifstream in(given.substr(1), std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
  }
  if (bytes.size() > kMaxFileData) return false;
  *hex = Hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return true;
}

// One field "name=value" of the kernel host's answer.
std::string AnswerField(const std::string& answer, const std::string& name) {
  const std::string key = "\t" + name + "=";
  const std::size_t at = answer.find(key);
  if (at == std::string::npos) return {};
  const std::size_t begin = at + key.size();
  return answer.substr(begin, answer.find('\t', begin) - begin);
}

// The id the sensor gives a process: bit 63, the low 31 bits of its create
// time and its cookie (the driver's process table makes it so).
unsigned long long SensorUniqueId(unsigned long long create_time, unsigned long long cookie) {
  return (1ull << 63) | ((create_time & 0x7FFFFFFFull) << 32) | (cookie & 0xFFFFFFFFull);
}

// The local end of a connection: local=<a.b.c.d:port>, else the machine's
// address with an ephemeral port.
bool LocalEndpoint(const Arguments& args, wfp::capture::Ipv4Endpoint* local) {
  if (args.size() == 3) {
    const std::string prefix = "local=";
    return args[2].rfind(prefix, 0) == 0 &&
           wfp::capture::ParseIpv4Endpoint(args[2].substr(prefix.size()), local);
  }
  local->address = {10, 0, 0, 5};
  std::random_device random;
  local->port = static_cast<std::uint16_t>(49152 + random() % 16384);
  return true;
}

// connect: the process's connection as the capture driver would see it, a
// recording of it queued for the capture service, which replays it when the
// network connection notification runs it. Waits a while for the replay;
// a connection nobody captured is taken back from the queue, so that a later
// start of the service does not report it as new.
DWORD Connect(const Arguments& args, const std::string& answer, std::ostream& out) {
  namespace capture = wfp::capture;
  capture::Ipv4Endpoint remote;
  capture::Ipv4Endpoint local;
  if (!capture::ParseIpv4Endpoint(args[1], &remote) || !LocalEndpoint(args, &local)) {
    out << "connect: bad arguments (see hostctl's usage)\n";
    return ERROR_INVALID_PARAMETER;
  }
  const unsigned long long pid = std::stoull(args[0], nullptr, 0);
  unsigned long long create_time = 0;
  unsigned long long cookie = 0;
  if (!ParseUnsigned(AnswerField(answer, "create-time"), &create_time) ||
      !ParseUnsigned(AnswerField(answer, "cookie"), &cookie)) {
    out << "connect: the kernel host did not describe the process\n";
    return ERROR_INVALID_DATA;
  }
  const unsigned long long upid = SensorUniqueId(create_time, cookie);
  capture::SideEntry side;
  side.endpoint.protocol = capture::kProtocolTcp;
  std::copy(local.address.begin(), local.address.end(), side.endpoint.address.begin());
  side.endpoint.port = local.port;
  side.owner.pid = pid;
  side.owner.unique_pid = upid;
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::string id;
  try {
    id = capture::test::QueueRecording(
        capture::TcpConnectionRecording(local, remote, static_cast<std::uint64_t>(now.count())),
        {side});
  } catch (const std::exception& e) {
    out << "connect: the connection was not queued: " << e.what() << "\n";
    return ERROR_CANNOT_MAKE;
  }
  std::optional<capture::ReplayResult> replayed =
      capture::test::WaitForReplay(id, std::chrono::seconds(10));
  if (!replayed) {
    std::error_code ec;
    // Gone already: the service took it meanwhile.
    if (!std::filesystem::remove(capture::CaptureQueueDir() / (id + ".entry"), ec))
      replayed = capture::test::WaitForReplay(id, std::chrono::seconds(10));
  }
  char unique[32];
  std::snprintf(unique, sizeof unique, "0x%016llX", upid);
  out << "ok status=0x00000000 upid=" << unique << " local=" << int{local.address[0]} << "."
      << int{local.address[1]} << "." << int{local.address[2]} << "." << int{local.address[3]}
      << ":" << local.port << " remote=" << args[1]
      << " captured=" << (replayed && replayed->rc == ERROR_SUCCESS ? 1 : 0);
  if (replayed) out << " events=" << replayed->events;
  out << "\n";
  return ERROR_SUCCESS;
}

std::filesystem::path MarkerPath() {
  return HostRoot() / "hostctl-init";
}

}  // namespace

bool IsMachineVerb(std::string_view verb) {
  return Find(verb) != nullptr;
}

DWORD MachineRequest(std::string_view verb, const Arguments& args, std::string* request) {
  const MachineVerb* v = Find(verb);
  if (v == nullptr) return ERROR_INVALID_FUNCTION;
  if (args.size() < v->min_args || args.size() > v->max_args) return ERROR_INVALID_PARAMETER;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (verb == "write-file" && i == 2) continue;  // data goes as hex digits
    if (args[i].find_first_of("\t\r\n") != std::string::npos) return ERROR_INVALID_PARAMETER;
  }
  Arguments fields = args;
  if (verb == "start-process" || verb == "load-image") fields[1] = KernelImagePath(fields[1]);
  if (verb == "end-process" && fields.size() == 1) fields.push_back("0");
  if (verb == "set-value" && !ValueData(args[3], args[4], &fields[3], &fields[4]))
    return ERROR_INVALID_PARAMETER;
  if (verb == "write-file" && !FileData(args[2], &fields[2])) return ERROR_INVALID_PARAMETER;
  if (verb == "connect") {
    wfp::capture::Ipv4Endpoint endpoint;
    unsigned long long pid = 0;
    if (!ParseUnsigned(args[0], &pid) || pid > 0xFFFFFFFFull ||
        !wfp::capture::ParseIpv4Endpoint(args[1], &endpoint) || !LocalEndpoint(args, &endpoint))
      return ERROR_INVALID_PARAMETER;
    fields.resize(1);  // the kernel host is asked of the process only
  }
  *request = std::string(v->request);
  for (const auto& field : fields) *request += "\t" + field;
  return ERROR_SUCCESS;
}

DWORD MarkInitialised() {
  return ReplaceStateFile(MarkerPath(), "prepared by hostctl init\n", 0600) ? ERROR_SUCCESS
                                                                            : ERROR_CANNOT_MAKE;
}

DWORD CheckInitialised() {
  struct stat st {};
  // A plain file of this user, as init leaves it; a link or another owner's file is not ours.
  if (::lstat(MarkerPath().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return ERROR_NOT_READY;
  return ERROR_SUCCESS;
}

DWORD RunMachineVerb(std::string_view verb, const Arguments& args, std::ostream& out) {
  std::string request;
  if (DWORD rc = MachineRequest(verb, args, &request); rc != ERROR_SUCCESS) {
    out << verb << ": bad arguments (see hostctl's usage)\n";
    return rc;
  }
  if (DWORD rc = CheckInitialised(); rc != ERROR_SUCCESS) {
    out << verb << ": " << HostRoot().string() << " was not prepared by hostctl init\n";
    return rc;
  }
  std::string answer;
  const DWORD rc = kernel::AskKernelHost(request, &answer);
  if (rc != ERROR_SUCCESS) {
    out << verb << ": no kernel host answered (" << rc << "); is the root booted?\n";
    return rc;
  }
  // An error status (severity 3) of the kernel's call fails the verb too.
  const bool failed =
      answer.rfind("ok", 0) != 0 || answer.find("\tstatus=0xC") != std::string::npos;
  if (verb == "connect" && !failed) return Connect(args, answer, out);
  for (char& c : answer)
    if (c == '\t') c = ' ';
  out << answer << "\n";
  if (failed) return ERROR_INVALID_FUNCTION;
  // The logon's record in the Security log, as the security authority writes it.
  if (verb == "logon") {
    if (DWORD audit = AuditLogon(answer); audit != ERROR_SUCCESS) {
      out << verb << ": the Security log's record was not written (" << audit << ")\n";
      return audit;
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace platform::hostctl
