// Holders with default values by section id and policy section id. Each call makes a new holder;
// nothing is cached or shared.
#pragma once

#include <cstdint>
#include <memory>

#include "settings/store/holders.h"

namespace VELTA::BL::detail {

// std::runtime_error "unable to create settings: unknown settings section" for
// an id without a settings structure (0, 9, 21 and ids beyond the table).
std::shared_ptr<Settings::SettingsHolderBase> CreateDefaultSettingsHolder(std::uint32_t id);
// std::runtime_error "unable to create policy: unknown policy section" for an
// id without a policy class (12 and 31 among them).
std::shared_ptr<Settings::PolicyHolderBase> CreateDefaultPolicyHolder(std::uint32_t id);
// The settings section a policy governs: the same id for 1-8, 10-24 and 26-30;
// std::runtime_error "unable to map policy to settings: unknown policy section" otherwise.
std::uint32_t MapPolicyToSettingsSection(std::uint32_t policy_id);

}  // namespace VELTA::BL::detail
