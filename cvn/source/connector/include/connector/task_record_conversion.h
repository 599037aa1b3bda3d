// A task record (its settings structure, schedule or run-as account) in its
// two outside forms: a management parameter container and the BLOB the main
// service's control interface carries (the in-memory tree's binary form).
// No logging; a standard exception becomes the defaults or false. The SDK's
// own errors (a missing child container, child array or "__VersionInfo" in
// the agent's container) are not standard exceptions and pass through.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "extlib/cctool/include/cctool/serialization/params_container.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "platform/mgmtsdk/qvpar.h"
#include "settings/serialization/conventions.h"

namespace VELTA::CVN::Facade {

// Nothing when the container does not read.
template <class T>
std::optional<T> TryReadFromParams(const QVPAR::Params* params) {
  T record;
  try {
    // The read-only wrapper never writes through the pointer.
    const auto container =
        cctool::Serialization::Params::WrapConstParams(const_cast<QVPAR::Params*>(params));
    Settings::Deserialize(record, *container);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return record;
}

// The defaults when the container does not read.
template <class T>
T ReadFromParams(const QVPAR::Params* params) {
  return TryReadFromParams<T>(params).value_or(T());
}

// *out receives a new container, partly written when false comes back.
template <class T>
bool WriteToParams(const T& record, QVPAR::Params** out) {
  QVPAR_CreateParams(out);
  try {
    const auto container = cctool::Serialization::Params::WrapParams(*out);
    Settings::Serialize(record, *container);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Empty when the record cannot be written.
template <class T>
std::vector<std::uint8_t> WriteToBlob(const T& record) {
  std::vector<std::uint8_t> blob;
  try {
    const auto container = cctool::Serialization::StlDTree::CreateContainer();
    Settings::Serialize(record, *container);
    if (!cctool::Serialization::GetBinary(*container, blob, false)) blob.clear();
  } catch (const std::exception&) {
    blob.clear();
  }
  return blob;
}

// Nothing for an empty or unreadable BLOB.
template <class T>
std::optional<T> TryReadFromBlob(const std::vector<std::uint8_t>& blob) {
  if (blob.empty()) return std::nullopt;
  try {
    const auto container =
        cctool::Serialization::StlDTree::CreateContainer(blob.data(), blob.size());
    T record;
    Settings::Deserialize(record, *container);
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The defaults for an empty or unreadable BLOB.
template <class T>
T ReadFromBlob(const std::vector<std::uint8_t>& blob) {
  return TryReadFromBlob<T>(blob).value_or(T());
}

}  // namespace VELTA::CVN::Facade
