// Secret fields of the settings structures: which keys hold secrets, and the
// walks that withhold them from what the control interface serves and protect
// them in the section and policy files.
//
// A structure marks its secret keys by specialising SecretKeys<S> (binary
// fields only: a plain byte vector, or a lockable or policy field of one).
// The walks reach secrets at every nesting level: inside lockable and policy
// fields, child records and lists of records.
//
// At rest a secret is stored as a protected envelope: kProtectedSecretMagic
// followed by a data-protection blob under the machine key, bound to the
// secret's key name. Values that do not start with the magic were written
// before secrets were protected; they still read, and the next save protects
// them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "settings/serialization/conventions.h"

namespace VELTA::Settings {

// Key ids of the secret fields of S; none unless specialised.
template <class S>
struct SecretKeys {
  static constexpr std::array<std::uint32_t, 0> kIds{};
};

template <std::uint32_t... Ids>
struct SecretKeyList {
  static constexpr std::array<std::uint32_t, sizeof...(Ids)> kIds{Ids...};
};

// True when key id of structure S holds a secret: the control interface
// withholds such keys from what it returns.
template <class S>
constexpr bool IsSecretKey(std::uint32_t id) {
  const auto& ids = SecretKeys<S>::kIds;
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// True when S, or any record it holds, has a secret field.
template <class S>
constexpr bool HasSecrets();

namespace detail {

template <class T>
struct MemberTypeOf;
template <class C, class M>
struct MemberTypeOf<M C::*> {
  using type = M;
};

template <class M>
constexpr bool HoldsSecretsIn() {
  if constexpr (IsLockable<M>::value || IsPolicyValue<M>::value)
    return HoldsSecretsIn<typename M::value_type>();
  else if constexpr (IsRecordList<M>::value)
    return HoldsSecretsIn<typename M::value_type::element_type>();
  else if constexpr (Described<M>)
    return HasSecrets<M>();
  else
    return false;
}

// Calls fn(bytes, key name) on the value(s) of a secret member.
template <class M, class Fn>
void ApplyToSecret(M& member, const wchar_t* name, Fn& fn) {
  if constexpr (std::is_same_v<M, ByteVector>) {
    fn(member, name);
  } else if constexpr (std::is_same_v<M, LockableValue<ByteVector>>) {
    fn(member.Local, name);
    fn(member.Enforced, name);
  } else if constexpr (std::is_same_v<M, PolicyValue<ByteVector>>) {
    fn(member.Value, name);
  }
}

template <class S, class Fn>
void WalkSecrets(S& s, Fn& fn);

template <class M, class Fn>
void WalkMember(M& member, Fn& fn) {
  if constexpr (IsLockable<M>::value) {
    WalkMember(member.Local, fn);
    WalkMember(member.Enforced, fn);
  } else if constexpr (IsPolicyValue<M>::value) {
    WalkMember(member.Value, fn);
  } else if constexpr (IsRecordList<M>::value) {
    for (auto& item : member)
      if (item) WalkMember(*item, fn);
  } else if constexpr (Described<M>) {
    WalkSecrets(member, fn);
  }
}

template <class S, class Fn>
void WalkSecrets(S& s, Fn& fn) {
  if constexpr (HasSecrets<S>()) {
    std::apply(
        [&](const auto&... field) {
          ((IsSecretKey<S>(field.id) ? ApplyToSecret(s.*(field.member), field.name, fn)
                                     : WalkMember(s.*(field.member), fn)),
           ...);
        },
        Schema<S>::Fields());
  }
}

}  // namespace detail

template <class S>
constexpr bool HasSecrets() {
  if constexpr (!Described<S>) {
    return false;
  } else {
    if (!SecretKeys<S>::kIds.empty()) return true;
    return std::apply(
        [](const auto&... field) {
          return (false || ... ||
                  detail::HoldsSecretsIn<typename detail::MemberTypeOf<
                      std::remove_cvref_t<decltype(field.member)>>::type>());
        },
        Schema<S>::Fields());
  }
}

// Calls fn(ByteVector& value, const wchar_t* key_name) for every secret value
// held by s, at every nesting level.
template <class S, class Fn>
void ForEachSecret(S& s, Fn&& fn) {
  detail::WalkSecrets(s, fn);
}

// Empties every secret value: what the control interface's full-form read
// serves in place of the secrets.
template <class S>
void WithholdSecrets(S& s) {
  ForEachSecret(s, [](ByteVector& value, const wchar_t*) { value.clear(); });
}

// A client that was served a section with its secrets withheld sends them
// back empty: each empty secret of incoming takes the value of the secret at
// the same place of stored (the same position in the walk under the same key
// name), so that changing another field keeps the secrets in force. A secret
// the client sets is taken as sent.
template <class S>
void KeepWithheldSecrets(S& incoming, const S& stored) {
  S source(stored);
  std::vector<std::pair<const wchar_t*, ByteVector*>> kept;
  ForEachSecret(source,
                [&](ByteVector& value, const wchar_t* name) { kept.emplace_back(name, &value); });
  std::size_t index = 0;
  ForEachSecret(incoming, [&](ByteVector& value, const wchar_t* name) {
    const std::size_t at = index++;
    if (!value.empty() || at >= kept.size()) return;
    if (std::wstring_view(kept[at].first) == name) value = std::move(*kept[at].second);
  });
}

// ---- protection at rest ---------------------------------------------------------------------

inline constexpr std::array<std::uint8_t, 8> kProtectedSecretMagic{'V', 'S', 'E', 'C',
                                                                   'R', 'E', 'T', 1};

// The protection of a secret failed (no machine key, a blob of another machine
// or a changed blob); code is the data-protection error.
class SecretProtectionError : public std::runtime_error {
 public:
  SecretProtectionError(const std::string& what, std::uint32_t code)
      : std::runtime_error(what), code_(code) {}
  std::uint32_t code() const noexcept { return code_; }

 private:
  std::uint32_t code_;
};

bool IsProtectedSecret(const ByteVector& stored);
// An empty value stays empty: there is nothing to hide in it.
ByteVector ProtectSecret(const ByteVector& clear, const wchar_t* key_name);
// A value without the envelope is returned as it stands (written before
// secrets were protected).
ByteVector UnprotectSecret(const ByteVector& stored, const wchar_t* key_name);

// Replaces every secret of s by its envelope; for a copy about to be written
// to a section or policy file.
template <class S>
void ProtectSecrets(S& s) {
  ForEachSecret(s, [](ByteVector& value, const wchar_t* name) {
    if (!IsProtectedSecret(value)) value = ProtectSecret(value, name);
  });
}

// Opens every envelope of s after a file was read. Returns true when a secret
// was found in clear, so that the caller saves the file again protected.
template <class S>
bool UnprotectSecrets(S& s) {
  bool clear_found = false;
  ForEachSecret(s, [&](ByteVector& value, const wchar_t* name) {
    if (IsProtectedSecret(value))
      value = UnprotectSecret(value, name);
    else if (!value.empty())
      clear_found = true;
  });
  return clear_found;
}

}  // namespace VELTA::Settings
