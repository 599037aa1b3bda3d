#include "platform/scm/service_database.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/error.h"
#include "platform/base/host_root.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"

namespace platform::scm {

namespace {

std::atomic<DWORD> fail_next_open{0};

bool ValidServiceName(std::wstring_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (wchar_t c : name) {
    if (c == L'/' || c == L'\\' || c < 0x20) return false;
  }
  return true;
}

std::filesystem::path ServicesDir() {
  return HostRoot() / "scm" / "services";
}

std::filesystem::path RecordPath(std::wstring_view name) {
  return ServicesDir() / (WideToUtf8(ToLower(name)) + ".conf");
}

std::string Escape(const std::wstring& text) {
  std::string out;
  for (char c : WideToUtf8(text)) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::wstring Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      out += text[i + 1] == 'n' ? '\n' : text[i + 1];
      ++i;
    } else {
      out += text[i];
    }
  }
  return Utf8ToWide(out);
}

DWORD ParseNumber(const std::string& text) {
  try {
    return static_cast<DWORD>(std::stoul(text, nullptr, 0));
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

DWORD OpenSCManager(const wchar_t* machine_name, const wchar_t* database_name, DWORD access,
                    ScManager* manager) {
  if (DWORD code = fail_next_open.exchange(0); code != 0) return code;
  if (machine_name != nullptr && *machine_name != 0) {
    std::wstring_view machine = machine_name;
    if (machine.substr(0, 2) == L"\\\\") machine.remove_prefix(2);
    if (!EqualsNoCase(machine, GetComputerName()) && machine != L"." &&
        !EqualsNoCase(machine, L"localhost")) {
      return RPC_S_SERVER_UNAVAILABLE;
    }
  }
  if (database_name != nullptr && *database_name != 0 &&
      !EqualsNoCase(database_name, L"ServicesActive")) {
    return ERROR_INVALID_NAME;
  }
  manager->access = access == 0 ? SC_MANAGER_CONNECT : access;
  return ERROR_SUCCESS;
}

DWORD OpenService(const ScManager& manager, std::wstring_view service_name, DWORD access,
                  ScService* service) {
  if (!manager.valid()) return ERROR_INVALID_HANDLE;
  if (!ValidServiceName(service_name)) return ERROR_INVALID_NAME;
  std::error_code ec;
  if (!std::filesystem::exists(RecordPath(service_name), ec)) return ERROR_SERVICE_DOES_NOT_EXIST;
  service->name = std::wstring(service_name);
  service->access = access;
  return ERROR_SUCCESS;
}

DWORD QueryServiceConfig(const ScService& service, QueryServiceConfigW* config) {
  if (!service.valid()) return ERROR_INVALID_HANDLE;
  if (!(service.access & SERVICE_QUERY_CONFIG)) return ERROR_ACCESS_DENIED;
  std::ifstream in(RecordPath(service.name));
  if (!in) return ERROR_SERVICE_MARKED_FOR_DELETE;
  QueryServiceConfigW result;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "ServiceType") {
      result.dwServiceType = ParseNumber(value);
    } else if (key == "StartType") {
      result.dwStartType = ParseNumber(value);
    } else if (key == "ErrorControl") {
      result.dwErrorControl = ParseNumber(value);
    } else if (key == "BinaryPathName") {
      result.lpBinaryPathName = Unescape(value);
    } else if (key == "LoadOrderGroup") {
      result.lpLoadOrderGroup = Unescape(value);
    } else if (key == "TagId") {
      result.dwTagId = ParseNumber(value);
    } else if (key == "Dependency") {
      result.lpDependencies.push_back(Unescape(value));
    } else if (key == "ServiceStartName") {
      result.lpServiceStartName = Unescape(value);
    } else if (key == "DisplayName") {
      result.lpDisplayName = Unescape(value);
    }
  }
  *config = std::move(result);
  return ERROR_SUCCESS;
}

DWORD CreateService(const ScManager& manager, std::wstring_view service_name,
                    const QueryServiceConfigW& config, bool replace) {
  if (!manager.valid()) return ERROR_INVALID_HANDLE;
  if (!ValidServiceName(service_name)) return ERROR_INVALID_NAME;
  std::error_code ec;
  std::filesystem::create_directories(ServicesDir(), ec);
  std::filesystem::path path = RecordPath(service_name);
  if (!replace && std::filesystem::exists(path, ec)) return ERROR_SERVICE_EXISTS;
  std::ostringstream out;
  out << "Name=" << Escape(std::wstring(service_name)) << "\n"
      << "ServiceType=" << config.dwServiceType << "\n"
      << "StartType=" << config.dwStartType << "\n"
      << "ErrorControl=" << config.dwErrorControl << "\n"
      << "BinaryPathName=" << Escape(config.lpBinaryPathName) << "\n"
      << "LoadOrderGroup=" << Escape(config.lpLoadOrderGroup) << "\n"
      << "TagId=" << config.dwTagId << "\n";
  for (const auto& dependency : config.lpDependencies)
    out << "Dependency=" << Escape(dependency) << "\n";
  out << "ServiceStartName=" << Escape(config.lpServiceStartName) << "\n"
      << "DisplayName=" << Escape(config.lpDisplayName) << "\n";
  // Written beside the record and moved onto it: readers see the old or the new record whole.
  std::filesystem::path temp = path;
  temp += "." + std::to_string(::getpid()) + ".tmp";
  {
    std::ofstream file(temp, std::ios::trunc);
    file << out.str();
    if (!file.flush()) return ERROR_WRITE_FAULT;
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return ERROR_WRITE_FAULT;
  }
  return ERROR_SUCCESS;
}

DWORD DeleteService(const ScService& service) {
  if (!service.valid()) return ERROR_INVALID_HANDLE;
  std::error_code ec;
  if (!std::filesystem::remove(RecordPath(service.name), ec))
    return ERROR_SERVICE_MARKED_FOR_DELETE;
  return ERROR_SUCCESS;
}

namespace testing {
void FailNextOpenSCManager(DWORD code) {
  fail_next_open = code;
}
}  // namespace testing

}  // namespace platform::scm
