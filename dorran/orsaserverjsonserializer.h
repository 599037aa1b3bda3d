// How the server agent describes its host to the central server: the record
// every request's "agent" object and User-Agent header come from, and the
// directory names and sensor id it carries.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

namespace VELTA::Agents {

class HostDescription {
 public:
  // Fills every field; the directory look-up never fails it.
  HostDescription();

  // Recomputes host DN and machine id while either is empty.
  void RefreshDirectoryIdentity();

  // Copies: request threads read these while a refresh may replace them.
  std::wstring MachineId() const;
  std::wstring HostDn() const;

  void SetSelfDefence(bool enabled) { self_defence_.exchange(enabled); }
  bool SelfDefence() const { return self_defence_.load(); }

  const std::wstring& ApiPath() const { return api_path_; }
  const std::wstring& UserAgent() const { return user_agent_; }
  const std::wstring& OsVersion() const { return os_version_; }
  const std::wstring& OsName() const { return os_name_; }
  const std::wstring& HostName() const { return host_name_; }

 private:
  std::wstring api_path_;
  std::wstring user_agent_;
  std::wstring os_version_;
  std::wstring os_name_;
  std::wstring host_name_;
  mutable std::mutex identity_mutex_;
  std::wstring host_dn_;
  std::wstring machine_id_;
  std::atomic<bool> self_defence_{false};
};

// (host DN, machine id). The directory part falls back to a composed DN and
// never throws; the machine id is empty when no sensor id can be computed.
std::pair<std::wstring, std::wstring> GetComputerDistinguishName();
// The flat name of the primary domain or workgroup, through netapi32.dll when
// the process already has it (never loaded here); error::win32exception else.
std::wstring GetPrimaryDomainFlatName();
// The host's sensor id as lower-case UUID text, the main service's identity;
// empty when the machine SID cannot be derived or anything else fails.
std::wstring SensorId();

}  // namespace VELTA::Agents
