// The settings, policy, key and status procedures: 0, 1, 24-28, 59 and 68.
#include <iterator>
#include <memory>
#include <stdexcept>

#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "settings/store/default_holders.h"
#include "settings/store/section_table.h"
#include "tool/crypt/crypto_provider.h"
#include "tool/system/error.h"
#include "tool/system/velta_error.h"
#include "velta/access/access_manager.h"
#include "velta/access/password_digest.h"
#include "velta/control/blob.h"
#include "velta/control/control_frame.h"
#include "velta/detail/settings_manager.h"

namespace VELTA::BL {

namespace cr = ControlRpc;
namespace StlDTree = cctool::Serialization::StlDTree;
using cctool::Serialization::IContainer;

namespace {

constexpr const char* kSource = "velta\\control\\settings_procedures";
constexpr std::int32_t kProductPermissionSection = 10;
constexpr std::int32_t kPasswordSection = 11;
constexpr std::int32_t kNeverStoredSection = 15;
constexpr std::int16_t kNoSuchSection = 504;
constexpr std::int16_t kPolicyNotFound = 502;
constexpr std::int16_t kNoPolicyForSection = 501;

#define VELTA_CONTROL_SECTION_ID(id, S, P, policy_id) id,
constexpr std::uint32_t kSections[] = {VELTA_SETTINGS_SECTION_TABLE(VELTA_CONTROL_SECTION_ID)};
#undef VELTA_CONTROL_SECTION_ID

bool IsSection(std::int32_t id) {
  for (std::uint32_t known : kSections)
    if (static_cast<std::int64_t>(known) == id) return true;
  return false;
}

bool Trusted(const ControlCall& call) {
  return call.context && call.context->trusted == 1;
}

// The secrets of a section (the MDR secrets, the proxy and PKCS#12 cipher
// texts) go to trusted contexts only: every other client that may read the
// section receives them empty.
template <class S>
void WithholdSecretsOf(Settings::SettingsHolderBase& holder) {
  if constexpr (Settings::HasSecrets<S>())
    Settings::WithholdSecrets(dynamic_cast<Settings::SettingsHolder<S>&>(holder).Get());
}

// What an untrusted client sends back empty in a secret field is the secret
// it was not shown: the stored one stays.
template <class S>
void KeepStoredSecrets(Settings::SettingsHolderBase& incoming,
                       const Settings::SettingsHolderBase& stored) {
  if constexpr (Settings::HasSecrets<S>())
    Settings::KeepWithheldSecrets(dynamic_cast<Settings::SettingsHolder<S>&>(incoming).Get(),
                                  dynamic_cast<const Settings::SettingsHolder<S>&>(stored).Get());
}

void WithholdSecrets(Settings::SettingsHolderBase& holder) {
  switch (holder.GetSectionId()) {
#define VELTA_CONTROL_WITHHOLD(id, S, P, policy_id) \
  case id:                                          \
    WithholdSecretsOf<Settings::S>(holder);         \
    break;
    VELTA_SETTINGS_SECTION_TABLE(VELTA_CONTROL_WITHHOLD)
#undef VELTA_CONTROL_WITHHOLD
    default:
      break;
  }
}

void KeepStoredSecrets(Settings::SettingsHolderBase& incoming,
                       const Settings::SettingsHolderBase& stored) {
  switch (incoming.GetSectionId()) {
#define VELTA_CONTROL_KEEP(id, S, P, policy_id)       \
  case id:                                            \
    KeepStoredSecrets<Settings::S>(incoming, stored); \
    break;
    VELTA_SETTINGS_SECTION_TABLE(VELTA_CONTROL_KEEP)
#undef VELTA_CONTROL_KEEP
    default:
      break;
  }
}

using PasswordHolder = Settings::SettingsHolder<Settings::PasswordSettings>;

// The password settings that would be in force: the plain values of `plain`
// (whatever enforced values and locks a client sent are dropped) under the
// policy given, or the one stored.
Settings::PasswordSettings InForce(SettingsManager& manager,
                                   const Settings::SettingsHolderBase& plain,
                                   const Settings::PolicyHolderBase* policy) {
  PasswordHolder fresh;
  fresh.Read(*StlDTree::CreateContainer(BlobOf([&](IContainer& c) { plain.Write(c); })));
  std::shared_ptr<Settings::PolicyHolderBase> stored;
  if (policy == nullptr) {
    try {
      stored = manager.GetPolicy(static_cast<std::uint32_t>(kPasswordSection));
      policy = stored.get();
    } catch (const error::win32exception& e) {
      if (e.code() != 2) throw;
    }
  }
  if (policy != nullptr) fresh.ApplyPolicy(*policy);
  return fresh.Get();
}

// The product rights a stored ProductPermission section would put in force
// must apply: a text the access manager refuses is refused to the caller
// with its code and not stored, instead of leaving the earlier rights in
// force behind a success.
void CheckProductRights(ControlCall& call, SettingsManager& manager,
                        const Settings::SettingsHolderBase& plain) {
  Settings::SettingsHolder<Settings::ProductPermissionSettings> fresh;
  fresh.Read(*StlDTree::CreateContainer(BlobOf([&](IContainer& c) { plain.Write(c); })));
  try {
    fresh.ApplyPolicy(*manager.GetPolicy(static_cast<std::uint32_t>(kProductPermissionSection)));
  } catch (const error::win32exception& e) {
    if (e.code() != 2) throw;
  }
  call.agent.GetAccessManager().CheckUserAccessRights(fresh.Get().ProductRights.Get());
}

// Whether the password settings keep some password able to pass: no client
// could ever register again under an empty or malformed digest.
bool Acceptable(const Settings::PasswordSettings& settings) {
  const std::wstring& digest = settings.PasswordHash.Get();
  if (settings.UsePassword.Get() && digest.empty()) return false;
  return digest.empty() || PasswordDigest::IsWellFormed(digest);
}

// After the password section changed: the caller's context takes the digest
// in force, the access manager the settings, the service manager the stop switch.
void PasswordChanged(ControlCall& call) {
  Settings::PasswordSettings settings;
  if (!call.agent.GetSettingsManager().GetSettings(settings))
    throw std::runtime_error("unable to read the password settings back");
  if (call.context) {
    tool::sync::rw_scoped_lock guard(call.context->lock);
    guard.lock_exclusive();
    call.context->password_digest = settings.PasswordHash.Get();
  }
  call.agent.GetAccessManager().SetPasswordSettings(settings);
  call.agent.EnableStopServiceSCM(!settings.UsePassword.Get());
}

}  // namespace

std::int16_t IRpcSystemMonitorAgentControl_GetPublicCryptoKeyForSettings(ControlCall& call,
                                                                         const cr::In<0>&,
                                                                         cr::Out<0>& out) {
  try {
    ApplyFrame(call);
    out.bytes = call.agent.GetCryptoProvider().GetPublicKey();
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_GetPrivateCryptoKeyForSettingsProtected(
    ControlCall& call, const cr::In<1>&, cr::Out<1>& out) {
  try {
    ApplyFrame(call);
    // Whoever can open the protected key reads every secret of the settings:
    // it goes only to LocalSystem and the product's own services.
    if (call.context->trusted != 1)
      throw ProductError(kInsufficientPrivileges, kSource, __LINE__,
                         "the private settings key goes to trusted clients only");
    out.bytes = call.agent.GetCryptoProvider().GetProtectedPrivateKey();
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_GetSettings(ControlCall& call, const cr::In<24>& in,
                                                       cr::Out<24>& out) {
  try {
    ApplyFrame(call, in.value);
    if (!IsSection(in.value))
      throw ProductError(kNoSuchSection, kSource, __LINE__, "no settings section with this id");
    auto holder = call.agent.GetSettingsManager().GetSettings(static_cast<std::uint32_t>(in.value));
    if (!Trusted(call)) {
      holder = holder->Clone();
      WithholdSecrets(*holder);
    }
    out.bytes = BlobOf([&](IContainer& c) { holder->WriteFull(c); });
    return out.bytes.empty() ? kOtherFailure : kSuccess;
  } catch (...) {
    return HandleFailure(call, in.value);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_SetSettings(ControlCall& call, const cr::In<25>& in,
                                                       cr::Out<25>&) {
  if (in.bytes.empty()) return kInvalidArgument;
  try {
    ApplyFrame(call, in.section);
    if (in.section == kNeverStoredSection || !IsSection(in.section))
      throw ProductError(kNoSuchSection, kSource, __LINE__, "no settings section with this id");
    const auto id = static_cast<std::uint32_t>(in.section);
    auto holder = detail::CreateDefaultSettingsHolder(id);
    holder->ReadFull(*StlDTree::CreateContainer(in.bytes));
    SettingsManager& manager = call.agent.GetSettingsManager();
    if (!Trusted(call)) KeepStoredSecrets(*holder, *manager.GetSettings(id));
    if (in.section == kPasswordSection && !Acceptable(InForce(manager, *holder, nullptr))) {
      VELTA_BL_LOG(200) << "IRpcSystemMonitorAgentControl_SetSettings: failed, section="
                        << kPasswordSection << ", error=" << kInvalidArgument;
      return kInvalidArgument;
    }
    if (in.section == kProductPermissionSection) CheckProductRights(call, manager, *holder);
    manager.SetSettings(*holder);
    if (in.section == kPasswordSection) PasswordChanged(call);
    return kSuccess;
  } catch (...) {
    return HandleFailure(call, in.section);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_GetPolicy(ControlCall& call, const cr::In<26>& in,
                                                     cr::Out<26>& out) {
  try {
    ApplyFrame(call, in.value);
    auto policy = call.agent.GetSettingsManager().GetPolicy(static_cast<std::uint32_t>(in.value));
    out.bytes = BlobOf([&](IContainer& c) { policy->Write(c); });
    return out.bytes.empty() ? kNoResult : kSuccess;
  } catch (...) {
    return HandleFailure(call, in.value);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_SetPolicy(ControlCall& call, const cr::In<27>& in,
                                                     cr::Out<27>&) {
  if (in.bytes.empty()) return kInvalidArgument;
  try {
    ApplyFrame(call, in.section);
    std::shared_ptr<Settings::PolicyHolderBase> holder;
    try {
      holder = detail::CreateDefaultPolicyHolder(static_cast<std::uint32_t>(in.section));
    } catch (const std::runtime_error&) {
      return kNoPolicyForSection;
    }
    holder->Read(*StlDTree::CreateContainer(in.bytes));
    SettingsManager& manager = call.agent.GetSettingsManager();
    if (in.section == kPasswordSection &&
        !Acceptable(InForce(manager,
                            *manager.GetSettings(static_cast<std::uint32_t>(kPasswordSection)),
                            holder.get()))) {
      VELTA_BL_LOG(200) << "IRpcSystemMonitorAgentControl_SetPolicy: failed, section="
                        << kPasswordSection << ", error=" << kInvalidArgument;
      return kInvalidArgument;
    }
    manager.SetPolicy(*holder);
    if (in.section == kPasswordSection) PasswordChanged(call);
    return kSuccess;
  } catch (...) {
    return HandleFailure(call, in.section);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_RemovePolicy(ControlCall& call, const cr::In<28>& in,
                                                        cr::Out<28>&) {
  try {
    ApplyFrame(call, -1);
    SettingsManager& manager = call.agent.GetSettingsManager();
    const auto id = static_cast<std::uint32_t>(in.value);
    // The store removes a policy that is not there without complaint; the
    // client learns that there was none.
    try {
      manager.GetPolicy(id);
    } catch (const error::win32exception& e) {
      if (e.code() == 2) return kPolicyNotFound;
    } catch (const std::exception&) {
    }
    return manager.RemovePolicy(id) ? kSuccess : kPolicyNotFound;
  } catch (...) {
    return HandleFailure(call, in.value);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_GetProductAggregatedStatus(ControlCall& call,
                                                                      const cr::In<59>&,
                                                                      cr::Out<59>& out) {
  try {
    ApplyFrame(call);
    Settings::ProductAggregatedStatus status;
    call.agent.GetProductAggregatedStatus(status);
    out.bytes = BlobOf([&](IContainer& c) { Settings::Serialize(status, c); });
    return out.bytes.empty() ? kNoResult : kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_GetMessageBrokerStatistics(ControlCall& call,
                                                                      const cr::In<68>&,
                                                                      cr::Out<68>& out) {
  try {
    ApplyFrame(call);
    const Settings::MessageBrokerStatistics statistics = call.agent.GetMessageBrokerStatistics();
    out.bytes = BlobOf([&](IContainer& c) { Settings::Serialize(statistics, c); });
    return out.bytes.empty() ? kNoResult : kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

}  // namespace VELTA::BL
