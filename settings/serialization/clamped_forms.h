// Sections whose readers correct values after the read: a section S and its
// policy P that offer ClampPeriods(S&) and ClampPeriods(P&). Their readers are
// specialised to run the correction once the whole structure was read, in
// every form that reaches the service (section files, control-interface
// BLOBs, policy files), so a value that would stop or overflow a timer never
// arrives at its user. Inside namespace VELTA::Settings.
#pragma once

#include "settings/serialization/conventions.h"

// In a header, after the schemas of S and P.
#define VELTA_SETTINGS_CLAMPED_SECTION_FORMS(S, P)                   \
  template <>                                                        \
  void Deserialize<S>(S&, const IContainer&);                        \
  template <>                                                        \
  void DeserializeFull<S>(S&, const IContainer&);                    \
  template <>                                                        \
  void DeserializePolicy<P>(P&, const IContainer&);                  \
  extern template void Serialize<S>(const S&, IContainer&);          \
  extern template void SerializeFull<S>(const S&, IContainer&);      \
  extern template void SerializeEffective<S>(const S&, IContainer&); \
  extern template void SerializePolicy<P>(const P&, IContainer&)

// In one source file.
#define VELTA_SETTINGS_CLAMPED_SECTION_DEFINITIONS(S, P)          \
  template <>                                                     \
  void Deserialize<S>(S & s, const IContainer& container) {       \
    detail::ReadWhole<Form::Plain>(s, container);                 \
    ClampPeriods(s);                                              \
  }                                                               \
  template <>                                                     \
  void DeserializeFull<S>(S & s, const IContainer& container) {   \
    detail::ReadWhole<Form::Full>(s, container);                  \
    ClampPeriods(s);                                              \
  }                                                               \
  template <>                                                     \
  void DeserializePolicy<P>(P & p, const IContainer& container) { \
    detail::ReadWhole<Form::Policy>(p, container);                \
    ClampPeriods(p);                                              \
  }                                                               \
  template void Serialize<S>(const S&, IContainer&);              \
  template void SerializeFull<S>(const S&, IContainer&);          \
  template void SerializeEffective<S>(const S&, IContainer&);     \
  template void SerializePolicy<P>(const P&, IContainer&)
