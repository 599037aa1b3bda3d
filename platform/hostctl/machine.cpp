#include "platform/hostctl/machine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/hostctl/logon_audit.h"
#include "platform/kernelhost/control_client.h"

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
};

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
  for (const auto& arg : args)
    if (arg.find_first_of("\t\r\n") != std::string::npos) return ERROR_INVALID_PARAMETER;
  Arguments fields = args;
  if (verb == "start-process" || verb == "load-image") fields[1] = KernelImagePath(fields[1]);
  if (verb == "end-process" && fields.size() == 1) fields.push_back("0");
  if (verb == "set-value" && !ValueData(args[3], args[4], &fields[3], &fields[4]))
    return ERROR_INVALID_PARAMETER;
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
  for (char& c : answer)
    if (c == '\t') c = ' ';
  out << answer << "\n";
  // An error status (severity 3) of the kernel's call fails the verb too.
  const bool failed = answer.rfind("ok", 0) != 0 || answer.find(" status=0xC") != std::string::npos;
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
