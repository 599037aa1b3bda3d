// Building blocks for task records whose reader or writer does a little more
// than the generic plain form (a check after reading, a transformed field):
// the same version record and field order, reusable from a specialisation.
#pragma once

#include <tuple>

#include "settings/serialization/conventions.h"

namespace VELTA::Settings::tasks {

template <class S>
void WritePlainStruct(const S& s, IContainer& container) {
  using Sc = Schema<S>;
  WriteVersionInfo(container, VersionInfo{Sc::kMajor, Sc::kMinor});
  std::apply(
      [&](const auto&... field) {
        (detail::WriteField<Form::Plain>(container, field.tag(), s.*(field.member)), ...);
      },
      Sc::Fields());
}

// Checks the version and reads the fields the stored minor carries.
template <class S>
VersionInfo ReadPlainStruct(S& s, const IContainer& container) {
  using Sc = Schema<S>;
  const VersionInfo version = ReadVersionInfo(container);
  CheckVersion(version, Sc::kMajor, Sc::kFamily);
  std::apply(
      [&](const auto&... field) {
        ((version.minor >= field.since
              ? detail::ReadField<Form::Plain>(container, field.tag(), s.*(field.member))
              : void()),
         ...);
      },
      Sc::Fields());
  return version;
}

}  // namespace VELTA::Settings::tasks
