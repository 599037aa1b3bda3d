#include "extlib/cctool/include/cctool/serialization/container.h"

#include <sstream>

#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "extlib/cctool/include/cctool/serialization/helpers.h"
#include "extlib/cctool/include/cctool/text/strconv.h"

namespace cctool::Serialization {

void IContainer::PutVersion(const Tag& tag, const VersionInfo& version) {
  auto array = CreateArray(tag, 2);
  array->Put(0, version.major);
  array->Put(1, version.minor);
}

void IContainer::GetVersion(const Tag& tag, VersionInfo& version) const {
  auto array = GetArray(tag);
  VersionInfo read;
  array->Get(0, read.major);
  array->Get(1, read.minor);
  version = read;
}

namespace {
template <class T>
bool ContainsThenGet(const IContainer& container, const Tag& tag, T& value) {
  try {
    if (!container.Contains(tag)) return false;
    T read{};
    container.Get(tag, read);
    value = std::move(read);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
}  // namespace

bool IContainer::TryGet(const Tag& tag, bool& value) const {
  return ContainsThenGet(*this, tag, value);
}

bool IContainer::TryGet(const Tag& tag, std::wstring& value) const {
  return ContainsThenGet(*this, tag, value);
}

void WriteVersionInfo(IContainer& container, const Tag& tag, std::uint16_t major,
                      std::uint16_t minor) {
  auto array = container.CreateArray(tag, 2);
  array->Put(0, major);
  array->Put(1, minor);
}

void ReadVersionInfo(const IContainer& container, const Tag& tag, std::uint16_t& major,
                     std::uint16_t& minor) {
  auto array = container.GetArray(tag);
  array->Get(0, major);
  array->Get(1, minor);
}

void SerializeWStringArray(IContainer& container, const Tag& tag,
                           const std::vector<std::wstring>& values) {
  auto array = container.CreateArray(tag, static_cast<std::uint32_t>(values.size()));
  for (std::uint32_t i = 0; i < values.size(); ++i) array->Put(i, values[i]);
}

// ---- errors ----------------------------------------------------------------------------------

namespace {
const char* ReasonText(AccessFailure reason, bool array) {
  switch (reason) {
    case NotFound:
      return "not found";
    case InvalidType:
      return "has invalid type";
    case InvalidData:
      return "contains invalid data";
    case InvalidIndex:
      return array ? "container invalid index" : "contains invalid index";
  }
  return "";
}

std::string ContainerDescription(std::uint32_t id, const wchar_t* name, AccessFailure reason) {
  std::ostringstream text;
  text << "container"
       << " element " << ReasonText(reason, false) << ", tag-id=" << id
       << ", tag-name=" << (name ? conv_to_char(name) : std::string());
  return text.str();
}

std::string ArrayDescription(std::uint32_t index, AccessFailure reason) {
  std::ostringstream text;
  text << "array"
       << " element " << ReasonText(reason, true) << ", index=" << index;
  return text.str();
}
}  // namespace

InvalidDataError::InvalidDataError(const char* name, const std::string& description,
                                   const char* file, int line, const Error* inner)
    : Error(ErrorContextPtr(new ErrorContext(name, 0, 0, description, file, line)), inner) {}

InvalidDataError::InvalidDataError(const char* file, int line, const Error* inner)
    : InvalidDataError(nullptr, std::string(), file, line, inner) {}

ContainerElementAccessError::ContainerElementAccessError(std::uint32_t tag_id,
                                                         const wchar_t* tag_name,
                                                         AccessFailure reason, const char* file,
                                                         int line, const Error* inner)
    : InvalidDataError("ContainerElementAccessError",
                       ContainerDescription(tag_id, tag_name, reason), file, line, inner),
      tag_id_(tag_id),
      tag_name_(tag_name ? tag_name : L""),
      reason_(reason) {}

ArrayElementAccessError::ArrayElementAccessError(std::uint32_t index, AccessFailure reason,
                                                 const char* file, int line, const Error* inner)
    : InvalidDataError("ArrayElementAccessError", ArrayDescription(index, reason), file, line,
                       inner),
      index_(index),
      reason_(reason) {}

IncompatibleVersionError::IncompatibleVersionError(const char* file, int line, const Error* inner)
    : Error(ErrorContextPtr(new ErrorContext(nullptr, 0, 0, std::string(), file, line)), inner) {}

}  // namespace cctool::Serialization
