// The default holder factories of one half of the section table each, so
// that the holders of all sections are not compiled in one unit (internal to
// default_holders.cpp). A factory answers null for an id outside its half.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include "settings/store/holders.h"

namespace VELTA::BL::detail {

std::shared_ptr<Settings::SettingsHolderBase> DefaultSettingsHolderFirst(std::uint32_t id);
std::shared_ptr<Settings::PolicyHolderBase> DefaultPolicyHolderFirst(std::uint32_t policy_id);
std::shared_ptr<Settings::SettingsHolderBase> DefaultSettingsHolderSecond(std::uint32_t id);
std::shared_ptr<Settings::PolicyHolderBase> DefaultPolicyHolderSecond(std::uint32_t policy_id);

// Sections without a policy class have no policy holder.
template <class P>
std::shared_ptr<Settings::PolicyHolderBase> MakeDefaultPolicyHolder() {
  if constexpr (std::is_same_v<P, Settings::NoPolicy>) {
    return nullptr;
  } else {
    return std::make_shared<Settings::PolicyHolder<P>>();
  }
}

}  // namespace VELTA::BL::detail

// The body of one half: VELTA_HALF_TABLE names the half of the table and
// VELTA_HALF(name) the factory names.
#define VELTA_DEFAULT_HOLDERS_OF_HALF                                                         \
  namespace VELTA::BL::detail {                                                               \
  std::shared_ptr<Settings::SettingsHolderBase> VELTA_HALF(DefaultSettingsHolder)(            \
      std::uint32_t id) {                                                                     \
    switch (id) { VELTA_HALF_TABLE(VELTA_HALF_SETTINGS_CASE) default : return nullptr; }      \
  }                                                                                           \
  std::shared_ptr<Settings::PolicyHolderBase> VELTA_HALF(DefaultPolicyHolder)(                \
      std::uint32_t policy_id) {                                                              \
    switch (policy_id) { VELTA_HALF_TABLE(VELTA_HALF_POLICY_CASE) default : return nullptr; } \
  }                                                                                           \
  }

#define VELTA_HALF_SETTINGS_CASE(sid, S, P, policy_id) \
  case sid:                                            \
    return std::make_shared<Settings::SettingsHolder<Settings::S>>();

#define VELTA_HALF_POLICY_CASE(sid, S, P, policy_id) \
  case policy_id:                                    \
    return VELTA::BL::detail::MakeDefaultPolicyHolder<Settings::P>();
