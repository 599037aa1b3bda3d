// Merging a policy into a settings section, field by field.
//
// A section and its policy share one key table (the same names in the same
// order); every top-level lockable field is merged with the policy field of
// the same key by ApplyPolicyField: a mandatory field locks the section's
// field at the policy value (or at the section's own local value when
// keep-local is set); a field that is not mandatory is unlocked and keeps its
// former enforced value. Lists and child records are taken whole. Local
// values are never changed.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "settings/serialization/base_settings.h"
#include "settings/serialization/conventions.h"
#include "settings/store/holders.h"
#include "tool/system/velta_error.h"

namespace VELTA::Settings {

namespace detail {

constexpr bool SameKeyName(const wchar_t* a, const wchar_t* b) {
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

template <class S, class P, std::size_t... I>
constexpr bool SameKeyTables(std::index_sequence<I...>) {
  constexpr auto s = Schema<S>::Fields();
  constexpr auto p = Schema<P>::Fields();
  return ((std::get<I>(s).id == std::get<I>(p).id &&
           SameKeyName(std::get<I>(s).name, std::get<I>(p).name)) &&
          ...);
}

// The rule of ApplyPolicyField, assigning from the chosen source directly so
// that a list is copied once, not once more into a temporary.
template <class T>
void MergeField(LockableValue<T>& field, const PolicyValue<T>& policy) {
  if (!policy.Mandatory) {
    field.Locked = false;
    return;
  }
  if (policy.KeepLocal)
    field.Enforced = field.Local;
  else
    field.Enforced = policy.Value;
  field.Locked = true;
}
inline void MergeField(BaseSettings& header, const BasePolicy& policy) {
  ApplyPolicyField(header, policy);
}

}  // namespace detail

// Merges every field of the section with the policy field of the same key.
template <class S, class P>
void MergePolicy(S& settings, const P& policy) {
  constexpr std::size_t kCount = std::tuple_size_v<decltype(Schema<S>::Fields())>;
  static_assert(kCount == std::tuple_size_v<decltype(Schema<P>::Fields())>,
                "a policy covers every field of its section");
  static_assert(detail::SameKeyTables<S, P>(std::make_index_sequence<kCount>()),
                "a policy keys its fields as its section does");
  constexpr auto s = Schema<S>::Fields();
  constexpr auto p = Schema<P>::Fields();
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (detail::MergeField(settings.*(std::get<I>(s).member), policy.*(std::get<I>(p).member)), ...);
  }
  (std::make_index_sequence<kCount>());
}

// The policy applier of a section: checks that the holder holds the section's
// own policy class (product error 503 otherwise) and merges it. A section
// without a policy class refuses every policy.
template <class S>
void ApplyPolicyTo(S& settings, const PolicyHolderBase& policy) {
  using P = typename SectionTraits<S>::Policy;
  if constexpr (std::is_same_v<P, NoPolicy>) {
    throw std::runtime_error("incorrect policy: fake applier");
  } else {
    const auto* typed = dynamic_cast<const PolicyHolder<P>*>(&policy);
    if (!typed) throw ProductError(503, __FILE__, __LINE__, std::string());
    MergePolicy(settings, typed->Get());
  }
}

}  // namespace VELTA::Settings
