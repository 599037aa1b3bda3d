#include "settings/serialization/conventions.h"

#include "settings/serialization/base_settings.h"

#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "extlib/cctool/include/cctool/serialization/helpers.h"
#include "platform/base/time.h"

namespace VELTA::Settings {

namespace {
// The error names the header of the serializer family, as the readers of each
// family live behind their own header.
const char* FamilyHeader(SerializerFamily family) {
  switch (family) {
    case SerializerFamily::Policy:
      return "policy_ser.h";
    case SerializerFamily::Tasks:
      return "tasks_ser.h";
    case SerializerFamily::Settings:
      break;
  }
  return "settings_ser.h";
}
}  // namespace

// Written as an array of two 16-bit numbers in every back end (the XML files
// get two "element" children). Read through GetVersion, which also takes the
// "major.minor" text that the libxml2 back end's files written earlier carry.
void WriteVersionInfo(IContainer& container, const VersionInfo& version) {
  cctool::Serialization::WriteVersionInfo(container, VersionInfoTag, version.major, version.minor);
}

VersionInfo ReadVersionInfo(const IContainer& container) {
  VersionInfo version;
  container.GetVersion(VersionInfoTag, version);
  return version;
}

void WritePolicyVersionInfo(IContainer& container, const VersionInfo& version) {
  auto wrapper = container.CreateContainer(VersionInfoTag);
  wrapper->Put(kPolicyMandatoryTag, false);
  cctool::Serialization::WriteVersionInfo(*wrapper, kPolicyValueTag, version.major, version.minor);
}

VersionInfo ReadPolicyVersionInfo(const IContainer& container) {
  VersionInfo version;
  container.GetContainer(VersionInfoTag)->GetVersion(kPolicyValueTag, version);
  return version;
}

void CheckVersion(const VersionInfo& stored, std::uint16_t accepted_major,
                  SerializerFamily family) {
  if (stored.major > accepted_major)
    throw cctool::Serialization::IncompatibleVersionError(FamilyHeader(family), __LINE__);
  if (stored.major < accepted_major)
    throw cctool::Serialization::IncompatibleVersionError(FamilyHeader(family), __LINE__);
}

std::int64_t CurrentUnixSeconds() {
  return platform::FileTimeToUnixSeconds(platform::CurrentClock()->NowFileTime());
}

VELTA_SETTINGS_SECTION_FORMS(, BaseSettings);
VELTA_SETTINGS_POLICY_FORMS(, BasePolicy);
template void Serialize<TaskBaseSettings>(const TaskBaseSettings&, IContainer&);
template void Deserialize<TaskBaseSettings>(TaskBaseSettings&, const IContainer&);

}  // namespace VELTA::Settings
