/*
 * Carries settings sections between holders and the service as binary blobs. A read fetches the
 * blob by section id and decodes it through a container into the holder; a write runs the same
 * path backwards. Both return the service's status untouched, and the two Switch functions turn it
 * into a log record, a console message and an exit code.
 */
#include "agent/settings_section.h"

#include "agent/agent_log.h"
#include "agent/console.h"
#include "agent/result_codes.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"

namespace agent {

namespace ser = cctool::Serialization;
namespace rc = VELTA::Shell::ResultCodes;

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
  // A refused read leaves the blob undecoded and the holder with its earlier content. Decoding
  // errors are not turned into a status; they leave as exceptions.
  if (status == 0) ReadSectionBlob(blob, holder);
  return status;
}

std::int16_t WriteSection(VELTA::SystemMonitorAgentController& controller, std::uint32_t id,
                          const VELTA::Settings::SettingsHolderBase& holder) {
  return controller.SetSettings(static_cast<std::int32_t>(id), SectionBlob(holder));
}

int SwitchReadExit(std::int16_t status, const char* what) {
  if (status == 0) return rc::Success;
  AGENT_LOG(200) << "Unable to get " << what << " status=0x" << Hex(status);
  PrintMessage("Access denied");
  return rc::UnexpectedError;
}

int SwitchWriteExit(std::int16_t status) {
  if (status == 0) return rc::Success;
  AGENT_LOG(200) << "Unable to set settings status=0x" << Hex(status);
  PrintMessage("failed: cannot process operation");
  return rc::UnexpectedError;
}

}  // namespace agent
