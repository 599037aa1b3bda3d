#include "agent/settings_section.h"

#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"

namespace agent {

namespace ser = cctool::Serialization;

void ReadSectionBlob(const Bytes& blob, VELTA::Settings::SettingsHolderBase& holder) {
  holder.ReadFull(*ser::StlDTree::CreateContainer(blob));
}

Bytes SectionBlob(const VELTA::Settings::SettingsHolderBase& holder) {
  auto container = ser::StlDTree::CreateContainer();
  holder.WriteFull(*container);
  Bytes bytes;
  ser::GetBinary(*container, bytes, false);
  return bytes;
}

std::int16_t ReadSection(VELTA::SystemMonitorAgentController& controller, std::uint32_t id,
                         VELTA::Settings::SettingsHolderBase& holder) {
  Bytes blob;
  const std::int16_t status = controller.GetSettings(static_cast<std::int32_t>(id), blob);
  if (status == 0) ReadSectionBlob(blob, holder);
  return status;
}

std::int16_t WriteSection(VELTA::SystemMonitorAgentController& controller, std::uint32_t id,
                          const VELTA::Settings::SettingsHolderBase& holder) {
  return controller.SetSettings(static_cast<std::int32_t>(id), SectionBlob(holder));
}

}  // namespace agent
