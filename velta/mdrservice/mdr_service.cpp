#include "velta/mdrservice/mdr_service.h"

#include <cstring>
#include <exception>

#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "settings/settings_ser/mdr_settings.h"
#include "tool/crypt/encryption.h"
#include "tool/system/system_version.h"
#include "tool/system/winreg.h"
#include "tool/system/work_queue.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/settings_manager.h"
#include "velta/registry_const_provider.h"

namespace VELTA::BL {

namespace {

std::string LowerHex(const std::uint8_t* bytes, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

template <class Bytes>
std::string LowerHex(const Bytes& bytes) {
  return LowerHex(bytes.data(), bytes.size());
}

}  // namespace

MdrService::MdrService(MdrServiceHost& host) : host_(host) {}

MdrService::~MdrService() {
  settings_connection_.Disconnect();
}

void MdrService::Initialize() {
  VELTA_BL_LOG(500) << "MDR Service: initializing...";
}

void MdrService::CompleteInitialization() {
  VELTA_BL_LOG(500) << "MDR Service: completing initialization...";
  settings_connection_ =
      host_.GetSignalCommutator().Subscribe([this](const ApplicationSettingsChangedSignal& s) {
        if (s.section == kSection) Reload();
      });
  Reload();
}

void MdrService::Shutdown() {
  VELTA_BL_LOG(500) << "MDR Service: shutting down...";
  settings_connection_.Disconnect();
}

std::string MdrService::GetUserId() const {
  std::lock_guard lock(mutex_);
  return user_id_;
}

MdrService::MachineId MdrService::GetMachineId() const {
  std::lock_guard lock(mutex_);
  return machine_id_;
}

bool MdrService::ReadMachineSid(std::vector<std::uint8_t>* sid) {
  sid->assign(12, 0);
  try {
    winapi::scoped_reg_key key(winapi::reg_open_key_checked(
        HKEY_LOCAL_MACHINE, L"SAM\\SAM\\Domains\\Account", platform::registry::KEY_READ));
    const winreg::value_data value = winreg::read_value(key, L"V");
    // The last three sub-authorities of the account domain's SID.
    if (value.size > 12)
      sid->assign(value.data.begin() + static_cast<std::ptrdiff_t>(value.size - 12),
                  value.data.begin() + static_cast<std::ptrdiff_t>(value.size));
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to read SAM regkey:" << e.what();
  }
  if (!RegistryConstProvider::IsUniqueSensorIdEnabled()) return true;
  // Clones of one disk image share the SAM data: the installation id tells them apart.
  const GUID install_id = RegistryConstProvider::GetInstallId();
  if (install_id == GUID{}) return false;
  sid->resize(16);
  std::memcpy(sid->data(), &install_id, 16);
  VELTA_BL_LOG(400) << "MDR Service: used installId as machine sid installId=" << LowerHex(*sid);
  return true;
}

MdrService::MachineId MdrService::ComputeMachineId(const std::string& user_id,
                                                   const std::vector<std::uint8_t>& machine_sid,
                                                   const std::wstring& computer_name,
                                                   MachineId* computer_name_digest) {
  const std::string name = platform::WideToUtf8(platform::ToUpper(computer_name));
  MachineId second{};
  tool::crypt::md5::Digest(second.data(), name.data(), name.size());
  tool::crypt::md5 digest;
  digest.Init();
  digest.Update(user_id.data(), user_id.size());
  digest.Update(machine_sid.data(), machine_sid.size());
  digest.Update(second.data(), second.size());
  MachineId id{};
  digest.Final(id.data());
  if (computer_name_digest) *computer_name_digest = second;
  return id;
}

void MdrService::Reload() {
  Settings::MdrServiceSettings settings;
  if (!host_.GetSettingsManager().GetSettings(settings)) {
    VELTA_BL_LOG(200) << "MDR Service: failed to load settings.";
    return;
  }
  const bool enabled = settings.Enable.Get();
  const bool was = enabled_.exchange(enabled);
  try {
    std::lock_guard lock(mutex_);
    const std::string user_id = platform::WideToUtf8(settings.UserId.Get());
    std::vector<std::uint8_t> sid;
    if (!ReadMachineSid(&sid)) {
      VELTA_BL_LOG(200) << "MDR Service: unable to get product installation id";
    } else {
      const std::wstring computer =
          winapi::get_computer_name(platform::ComputerNameDnsFullyQualified);
      MachineId second{};
      const MachineId id = ComputeMachineId(user_id, sid, computer, &second);
      user_id_ = user_id;
      machine_id_ = id;
      VELTA_BL_LOG(400) << "MDR Service: computerName=" << platform::WideToUtf8(computer)
                        << ", userId=" << user_id << ", machineSid=" << LowerHex(sid)
                        << ", machineSid2=" << LowerHex(second) << ", machineId=" << LowerHex(id);
    }
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "MDR Service: unable to compute the machine id: " << e.what();
  }
  if (initialised_.load() && was != enabled) {
    // The cloud network service, the message broker and the code-injection
    // monitor depend on managed detection.
    for (std::uint32_t section : {3u, 4u, 24u}) {
      host_.GetWorkQueue().Post(signals::MakeFireTask(
          host_.GetSignalCommutator(), ApplicationSettingsChangedSignal{section, 0, 0}));
    }
  }
  initialised_.store(true);
}

}  // namespace VELTA::BL
