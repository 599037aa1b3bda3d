// Moves one settings or policy structure into and out of its two forms: the
// network agent's parameter container and the BLOB the main service's
// control interface carries. Settings cross the parameter form as plain local
// values and the BLOB form in full (value, enforced value, locked); policies
// use the policy form in both. The bridges never log and never raise a
// standard exception: a failure of that family returns false. The SDK's own
// error objects (a missing child or array in the agent's container) pass
// through.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "extlib/cctool/include/cctool/serialization/params_container.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "platform/mgmtsdk/qvpar.h"
#include "settings/serialization/conventions.h"

namespace VELTA::CVN::Facade {

using ParamsPtr = QVSTD::AutoPtr<QVPAR::Params>;
using ValuePtr = QVSTD::AutoPtr<QVPAR::Value>;

namespace detail {
template <class S>
constexpr bool kIsPolicy = Settings::Schema<S>::kFamily == Settings::SerializerFamily::Policy;

template <class S>
void WriteParamsForm(const S& s, cctool::Serialization::IContainer& container) {
  if constexpr (kIsPolicy<S>) {
    Settings::SerializePolicy(s, container);
  } else {
    Settings::Serialize(s, container);
  }
}
template <class S>
void ReadParamsForm(S& s, const cctool::Serialization::IContainer& container) {
  if constexpr (kIsPolicy<S>) {
    Settings::DeserializePolicy(s, container);
  } else {
    Settings::Deserialize(s, container);
  }
}
template <class S>
void WriteBlobForm(const S& s, cctool::Serialization::IContainer& container) {
  if constexpr (kIsPolicy<S>) {
    Settings::SerializePolicy(s, container);
  } else {
    Settings::SerializeFull(s, container);
  }
}
template <class S>
void ReadBlobForm(S& s, const cctool::Serialization::IContainer& container) {
  if constexpr (kIsPolicy<S>) {
    Settings::DeserializePolicy(s, container);
  } else {
    Settings::DeserializeFull(s, container);
  }
}
}  // namespace detail

template <class S>
bool DeserializeFromParams(S& s, const QVPAR::Params* params) {
  try {
    // The read-only wrapper never writes through the pointer.
    const auto container =
        cctool::Serialization::Params::WrapConstParams(const_cast<QVPAR::Params*>(params));
    detail::ReadParamsForm(s, *container);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The new container stays in params even when writing into it failed.
template <class S>
bool SerializeToParams(const S& s, ParamsPtr* params) {
  try {
    QVPAR_CreateParams(params->out());
    const auto container = cctool::Serialization::Params::WrapParams(params->get());
    detail::WriteParamsForm(s, *container);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The BLOB is replaced only when the whole form was produced.
template <class S>
bool SerializeToBlob(const S& s, std::vector<std::uint8_t>& blob) {
  try {
    const auto container = cctool::Serialization::StlDTree::CreateContainer();
    detail::WriteBlobForm(s, *container);
    return cctool::Serialization::GetBinary(*container, blob, false);
  } catch (const std::exception&) {
    return false;
  }
}

// An empty BLOB returns false without touching the structure.
template <class S>
bool DeserializeFromBlob(S& s, const std::vector<std::uint8_t>& blob) {
  if (blob.empty()) return false;
  try {
    const auto container =
        cctool::Serialization::StlDTree::CreateContainer(blob.data(), blob.size());
    detail::ReadBlobForm(s, *container);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// One named value of a parameter container: std::out_of_range "Container
// params does not contain requested value." when absent, std::bad_cast when
// of another type. A list drops empty elements.
template <class T>
T GetParamValue(const ParamsPtr& params, const std::wstring& name);
template <>
std::int32_t GetParamValue<std::int32_t>(const ParamsPtr& params, const std::wstring& name);
template <>
std::wstring GetParamValue<std::wstring>(const ParamsPtr& params, const std::wstring& name);
template <>
std::vector<std::uint8_t> GetParamValue<std::vector<std::uint8_t>>(const ParamsPtr& params,
                                                                   const std::wstring& name);
template <>
std::vector<ParamsPtr> GetParamValue<std::vector<ParamsPtr>>(const ParamsPtr& params,
                                                             const std::wstring& name);

// A new SDK value attached nowhere, one reference owned by the caller.
ValuePtr MakeParamValue(std::int32_t value);
ValuePtr MakeParamValue(const std::wstring& value);
ValuePtr MakeParamValue(const std::vector<ParamsPtr>& value);

}  // namespace VELTA::CVN::Facade
