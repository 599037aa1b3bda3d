// The deferred service actions: dependencies, start and stop, binary path
// and start type of a service named in the script.
#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "installer/ca/common/custom_action_data.h"
#include "installer/ca/common/helpers.h"
#include "installer/ca/common/input_checks.h"
#include "installer/ca/common/setup.h"
#include "installer/ca/pindra/export.h"
#include "installer/ca/pindra/os_version.h"
#include "installer/ca/pindra/service_control.h"
#include "platform/base/environment.h"
#include "platform/base/error.h"
#include "platform/base/global_memory.h"
#include "platform/base/os_identity.h"
#include "platform/fs/operations.h"
#include "platform/scm/service_database.h"
#include "platform/security/sddl.h"
#include "platform/security/security_descriptor.h"
#include "tool/system/codepage.h"

namespace service_maintenance {

namespace scm = platform::scm;

constexpr DWORD kConfigRights = scm::SERVICE_QUERY_CONFIG | scm::SERVICE_CHANGE_CONFIG;

std::wstring Unquoted(const std::wstring& text) {
  return utility::TrimChar(text, L'"');
}

class BaseServiceActionData : public setup::CustomActionData {
 public:
  explicit BaseServiceActionData(const std::wstring& text, wchar_t pair = L';')
      : CustomActionData(text, pair, L'=') {
    const std::wstring name = Unquoted(Get(L"Name"));
    const std::wstring service = Unquoted(Get(L"Service"));
    if (name.empty() == service.empty())
      throw setup::Exception(setup::kInvalidDataCode,
                             L"Deferred Custom Action Data must contain Name or Service section!");
    service_ = name.empty() ? service : name;
    utility::CheckServiceName(service_);
  }
  const std::wstring& service() const { return service_; }

 private:
  std::wstring service_;
};

class ServiceDependencyActionData : public BaseServiceActionData {
 public:
  explicit ServiceDependencyActionData(const std::wstring& text) : BaseServiceActionData(text) {
    const std::wstring list = Unquoted(Get(L"DependsOn"));
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = list.find(L',', start);
      dependencies.push_back(list.substr(start, comma - start));
      if (comma == std::wstring::npos) break;
      start = comma + 1;
    }
  }
  std::vector<std::wstring> dependencies;
};

class ChangeServiceImagePathActionData : public BaseServiceActionData {
 public:
  explicit ChangeServiceImagePathActionData(const std::wstring& text)
      : BaseServiceActionData(text) {
    const std::wstring path = Unquoted(Unquoted(Get(L"ImagePath")));
    if (path.empty())
      throw setup::Exception(setup::kInvalidDataCode,
                             L"Deferred Custom Action Data must contain ImagePath section!");
    const bool quoted = path.size() > 1 && (path.front() == L'"' || path.back() == L'"');
    command_line = quoted ? path : L"\"" + path + L"\"";
    program = utility::TrimChar(path, L'"');
    const std::wstring arguments = utility::TrimChar(Unquoted(Unquoted(Get(L"Arguments"))), L' ');
    if (!arguments.empty()) command_line += L" " + arguments;
  }
  std::wstring command_line;
  std::wstring program;
};

// A service's new program lies in the installation folder, or is the
// system's host of shared services.
void CheckServiceProgram(const std::wstring& program) {
  std::wstring system;
  if (platform::fs::SHGetFolderPath(platform::fs::CSIDL_SYSTEM, &system) == S_OK &&
      utility::ComparablePath(platform::ExpandEnvironmentStrings(program)) ==
          utility::ComparablePath(system + L"\\svchost.exe"))
    return;
  utility::CheckProgramPath(program, ProductFolder(), L"service program");
}

class ChangeServiceStartupTypeActionData : public BaseServiceActionData {
 public:
  explicit ChangeServiceStartupTypeActionData(const std::wstring& text)
      : BaseServiceActionData(text) {
    startup = Unquoted(Get(L"Startup"));
    static const std::pair<const wchar_t*, DWORD> kTypes[] = {
        {L"boot", scm::SERVICE_BOOT_START},
        {L"system", scm::SERVICE_SYSTEM_START},
        {L"auto", scm::SERVICE_AUTO_START},
        {L"demand", scm::SERVICE_DEMAND_START},
        {L"disabled", scm::SERVICE_DISABLED}};
    for (const auto& [name, type] : kTypes) {
      if (boost::algorithm::iequals(startup, name)) {
        start_type = type;
        return;
      }
    }
    throw setup::Exception(setup::kInvalidDataCode,
                           L"The allowed values for the 'Startup' section are boot, system, auto, "
                           L"demand or disabled.");
  }
  std::wstring startup;
  DWORD start_type = 0;
};

scm::QueryServiceConfigW QueryConfig(const ServiceHandle& handle) {
  scm::QueryServiceConfigW config;
  DWORD needed = 0;
  DWORD result = scm::QueryServiceConfig(handle.Get(), &config, 0, &needed);
  if (result != ERROR_SUCCESS && result != ERROR_INSUFFICIENT_BUFFER)
    throw setup::Exception(setup::CodeFromResult(result), L"QueryServiceConfig failed");
  result = scm::QueryServiceConfig(handle.Get(), &config, needed, &needed);
  if (result != ERROR_SUCCESS)
    throw setup::Exception(setup::CodeFromResult(result), L"QueryServiceConfig failed");
  return config;
}

void ChangeConfig(const ServiceHandle& handle, DWORD start_type, const wchar_t* binary_path,
                  const std::vector<std::wstring>* dependencies) {
  const DWORD result = scm::ChangeServiceConfig(handle.Get(), scm::SERVICE_NO_CHANGE, start_type,
                                                scm::SERVICE_NO_CHANGE, binary_path, nullptr,
                                                dependencies, nullptr, nullptr);
  if (result != ERROR_SUCCESS)
    throw setup::Exception(setup::CodeFromResult(result), L"ChangeServiceConfig failed");
}

UINT ChangeDependencies(pindra::MSIHANDLE install, const wchar_t* action, bool add,
                        const wchar_t* error_text) {
  setup::Session session(install, action);
  try {
    const ServiceDependencyActionData data(session.GetCustomActionData());
    ServiceHandle handle(data.service(), kConfigRights, 0);
    std::vector<std::wstring> list = QueryConfig(handle).lpDependencies;
    for (const std::wstring& name : data.dependencies) {
      // An empty name cannot stand inside the dependency block, which it would end.
      if (name.empty()) continue;
      auto same = [&](const std::wstring& entry) { return boost::algorithm::iequals(entry, name); };
      if (add) {
        session.log.Log(L"Adding '" + name + L"' service dependency for '" + data.service() +
                        L"'...");
        if (std::none_of(list.begin(), list.end(), same)) list.push_back(name);
      } else {
        session.log.Log(L"Removing '" + name + L"' service dependency from '" + data.service() +
                        L"'...");
        if (auto it = std::find_if(list.begin(), list.end(), same); it != list.end())
          list.erase(it);
      }
    }
    ChangeConfig(handle, scm::SERVICE_NO_CHANGE, nullptr, &list);
    return pindra::kSuccess;
  } catch (const std::exception& error) {
    session.log.Log(error_text + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}

}  // namespace service_maintenance

PINDRA_EXPORT UINT AddServiceDependency(pindra::MSIHANDLE install) {
  return service_maintenance::ChangeDependencies(install, L"AddServiceDependency", true,
                                                 L"Error: ");
}

PINDRA_EXPORT UINT RemoveServiceDependency(pindra::MSIHANDLE install) {
  return service_maintenance::ChangeDependencies(install, L"RemoveServiceDependency", false,
                                                 L"general error:");
}

PINDRA_EXPORT UINT AsyncStartService(pindra::MSIHANDLE install) {
  setup::Session session(install, L"AsyncStartService");
  try {
    const service_maintenance::BaseServiceActionData data(session.GetCustomActionData());
    return service_maintenance::StartService(data.service(), session.log) ? pindra::kSuccess
                                                                          : pindra::kFailure;
  } catch (const std::exception& error) {
    session.log.Log(L"Error " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}

PINDRA_EXPORT UINT SyncStopService(pindra::MSIHANDLE install) {
  setup::Session session(install, L"SyncStopService");
  try {
    const service_maintenance::BaseServiceActionData data(session.GetCustomActionData());
    return service_maintenance::StopService(data.service(), session.log) ? pindra::kSuccess
                                                                         : pindra::kFailure;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}

PINDRA_EXPORT UINT ChangeServiceImagePath(pindra::MSIHANDLE install) {
  namespace sm = service_maintenance;
  setup::Session session(install, L"ChangeServiceImagePath");
  try {
    const sm::ChangeServiceImagePathActionData data(session.GetCustomActionData());
    sm::CheckServiceProgram(data.program);
    session.log.Log(L"Retargeting service '" + data.service() + L"' to '" + data.command_line +
                    L"'...");
    sm::ServiceHandle handle(data.service(), sm::kConfigRights, 0);
    if (handle.missing()) return pindra::kSuccess;
    sm::ChangeConfig(handle, platform::scm::SERVICE_NO_CHANGE, data.command_line.c_str(), nullptr);
    return pindra::kSuccess;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}

PINDRA_EXPORT UINT ChangeServiceStartupType(pindra::MSIHANDLE install) {
  namespace sm = service_maintenance;
  namespace scm = platform::scm;
  setup::Session session(install, L"ChangeServiceStartupType");
  try {
    const sm::ChangeServiceStartupTypeActionData data(session.GetCustomActionData());
    session.log.Log(L"Reconfiguring service '" + data.service() + L"' to '" + data.startup +
                    L"' startup type.");
    sm::ServiceHandle handle(data.service(), sm::kConfigRights, 0);
    if (handle.missing()) return pindra::kSuccess;
    const DWORD current = sm::QueryConfig(handle).dwStartType;
    // The user's choice between automatic and manual start stays.
    const bool user_choice =
        (current == scm::SERVICE_AUTO_START && data.start_type == scm::SERVICE_DEMAND_START) ||
        (current == scm::SERVICE_DEMAND_START && data.start_type == scm::SERVICE_AUTO_START);
    if (current != data.start_type && !user_choice)
      sm::ChangeConfig(handle, data.start_type, nullptr, nullptr);
    return pindra::kSuccess;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}

namespace service_maintenance {

class ConfigureServiceDelayedStartActionData : public BaseServiceActionData {
 public:
  explicit ConfigureServiceDelayedStartActionData(const std::wstring& text)
      : BaseServiceActionData(text) {
    const std::wstring flag = Unquoted(Get(L"On"));
    on = boost::algorithm::iequals(flag, L"true") || flag == L"1";
    load_order_group = Unquoted(Get(L"LoadOrderGroup"));
  }
  bool on = false;
  std::wstring load_order_group;
};

class SetServiceSecurityActionData : public BaseServiceActionData {
 public:
  explicit SetServiceSecurityActionData(const std::wstring& text)
      : BaseServiceActionData(text, L'|') {
    sd = Unquoted(Get(L"SD"));
    if (sd.empty())
      throw setup::Exception(setup::kInvalidDataCode,
                             L"Deferred Custom Action Data must contain SD section.");
  }
  std::wstring sd;
};

}  // namespace service_maintenance

PINDRA_EXPORT UINT ConfigureServiceDelayedStart(pindra::MSIHANDLE install) {
  namespace sm = service_maintenance;
  namespace scm = platform::scm;
  setup::Session session(install, L"ConfigureServiceDelayedStart");
  try {
    if (platform::GetOsIdentity().major_version <= 5) {
      session.log.Log(L"Operation is not supported by the Operating System! Nothing to do.");
      return pindra::kSuccess;
    }
    const sm::ConfigureServiceDelayedStartActionData data(session.GetCustomActionData());
    sm::ServiceHandle handle(data.service(), scm::SERVICE_CHANGE_CONFIG, 0);
    if (handle.missing()) {
      session.log.Log(L"Service '" + data.service() + L"' doesn't exist.");
      return pindra::kSuccess;
    }
    auto group = [&](const std::wstring& name) {
      const DWORD result = scm::ChangeServiceConfig(
          handle.Get(), scm::SERVICE_NO_CHANGE, scm::SERVICE_NO_CHANGE, scm::SERVICE_NO_CHANGE,
          nullptr, name.c_str(), nullptr, nullptr, nullptr);
      if (result != ERROR_SUCCESS)
        throw setup::Exception(setup::CodeFromResult(result), L"ChangeServiceConfig failed");
    };
    auto delayed = [&](bool on) {
      scm::ServiceConfig2 info;
      info.delayed_auto_start = on;
      const DWORD result = scm::ChangeServiceConfig2(
          handle.Get(), scm::SERVICE_CONFIG_DELAYED_AUTO_START_INFO, info);
      if (result != ERROR_SUCCESS)
        throw setup::Exception(setup::CodeFromResult(result),
                               L"Failed to configure service delayed auto start.");
    };
    if (data.on) {
      session.log.Log(L"Deleting load order group and configuring '" + data.service() +
                      L"' for delayed autostart...");
      group(L"");
      delayed(true);
    } else {
      session.log.Log(L" Removing delayed autostart for '" + data.service() + L"'...");
      delayed(false);
      group(data.load_order_group);
    }
    return pindra::kSuccess;
  } catch (const std::exception& error) {
    session.log.Log(L"general error:" + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}

PINDRA_EXPORT UINT ConfigureServicePPLProtection(pindra::MSIHANDLE install) {
  namespace sm = service_maintenance;
  namespace scm = platform::scm;
  setup::Session session(install, L"ConfigureServicePPLProtection");
  try {
    const pindra::OsVersion version;
    if (version.version() < 1000 || version.build() < 15063) {
      session.log.Log(L"Operation is not supported by the Operating System! Nothing to do.");
      return pindra::kSuccess;
    }
    const sm::BaseServiceActionData data(session.GetCustomActionData());
    {
      sm::ServiceHandle handle(data.service(), scm::SERVICE_ALL_ACCESS, 0);
      if (handle.missing()) {
        session.log.Log(L"Service '" + data.service() + L"' doesn't exist.");
        return pindra::kSuccess;
      }
    }
    session.log.Log(L"Checking if service '" + data.service() + L"' requires protection...");
    if (is_service_launch_protected(data.service())) {
      session.log.Log(L"The service '" + data.service() + L"' is already marked as protected.");
    } else {
      session.log.Log(L"Protecting service '" + data.service() + L"'...");
      protect_service_launch(data.service());
      session.log.Log(L"The service '" + data.service() + L"' is marked as protected.");
    }
    return pindra::kSuccess;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}

PINDRA_EXPORT UINT QueryServiceSecurity(pindra::MSIHANDLE install) {
  namespace sec = platform::security;
  setup::Session session(install, L"QueryServiceSecurity");
  try {
    const std::wstring service = session.GetProperty(L"ServiceToQuery");
    if (service.empty())
      throw setup::Exception(setup::kInvalidDataCode,
                             L"Service to query is not specified (ServiceToQuery property is not "
                             L"set)!");
    utility::CheckServiceName(service);
    const std::wstring property = session.GetProperty(L"ServiceSDDLProperty");
    if (property.empty())
      throw setup::Exception(setup::kInvalidDataCode, L"ServiceSDDLProperty property is not set!");
    const std::vector<BYTE> descriptor = query_service_security(service);
    char* text = nullptr;
    if (sec::ConvertSecurityDescriptorToStringSecurityDescriptorA(
            descriptor.data(), sec::SDDL_REVISION_1, sec::DACL_SECURITY_INFORMATION, &text,
            nullptr)) {
      session.SetProperty(property, conv_to_wchar(text));
      platform::LocalFree(text);
    }
    return pindra::kSuccess;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}

PINDRA_EXPORT UINT SetServiceSecurity(pindra::MSIHANDLE install) {
  namespace sm = service_maintenance;
  namespace sec = platform::security;
  setup::Session session(install, L"SetServiceSecurity");
  try {
    const sm::SetServiceSecurityActionData data(session.GetCustomActionData());
    if (!service_exists(data.service())) {
      session.log.Log(L"Service '" + data.service() + L"' doesn't exist.");
      return pindra::kSuccess;
    }
    session.log.Log(L"Configuring security settings for '" + data.service() + L"' service to '" +
                    data.sd + L"'.");
    void* block = nullptr;
    ULONG size = 0;
    // A text the parser refuses ends the action like every other failure.
    if (!sec::ConvertStringSecurityDescriptorToSecurityDescriptorA(
            conv_to_char(data.sd).c_str(), sec::SDDL_REVISION_1, &block, &size) ||
        !sec::IsValidSecurityDescriptor(block)) {
      const DWORD error = platform::GetLastError();
      if (block) platform::LocalFree(block);
      throw setup::Exception(setup::CodeFromResult(error), L"Invalid security descriptor");
    }
    const std::vector<BYTE> descriptor(static_cast<BYTE*>(block), static_cast<BYTE*>(block) + size);
    platform::LocalFree(block);
    sm::ServiceHandle handle(data.service(), sec::WRITE_DAC, 0);
    const DWORD result = platform::scm::SetServiceObjectSecurity(
        handle.Get(), sec::DACL_SECURITY_INFORMATION, descriptor);
    if (result != ERROR_SUCCESS)
      throw setup::Exception(setup::CodeFromResult(result), L"SetServiceObjectSecurity failed");
    return pindra::kSuccess;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}
