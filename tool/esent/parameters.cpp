#include "tool/esent/parameters.h"

#include <utility>

#include "platform/module/ansi_files.h"
#include "tool/system/files.h"

namespace JetBlue {

namespace {

bool BeforeVista() {
  return (platform::kernel32::GetVersion() & 0xFF) < 6;
}

}  // namespace

void Parameters::SetNumber(std::uint32_t id, JET_API_PTR value, std::uint32_t line,
                           const char* message) {
  JET_INSTANCE instance = instance_->get();
  Check(JetSetSystemParameterA(&instance, JET_sesidNil, id, value, nullptr), kParametersSource,
        line, message);
}

void Parameters::SetText(std::uint32_t id, const std::string& value, std::uint32_t line,
                         const char* message) {
  JET_INSTANCE instance = instance_->get();
  Check(JetSetSystemParameterA(&instance, JET_sesidNil, id, 0, value.c_str()), kParametersSource,
        line, message);
}

JET_API_PTR Parameters::GetNumber(std::uint32_t id, std::uint32_t line, const char* message) const {
  JET_API_PTR value = 0;
  Check(JetGetSystemParameterA(instance_->get(), JET_sesidNil, id, &value, nullptr, 0),
        kParametersSource, line, message);
  return value;
}

void Parameters::SetSystemPath(const std::string& path) {
  SetText(JET_paramSystemPath, path, 39, "JetSetSystemParameter(JET_paramSystemPath) failed");
}

void Parameters::SetTempPath(const std::string& path) {
  SetText(JET_paramTempPath, path, 96, "JetSetSystemParameter(JET_paramTempPath) failed");
}

void Parameters::SetLogFilePath(const std::string& path) {
  SetText(JET_paramLogFilePath, path, 26, "JetSetSystemParameter(JET_paramLogFilePath) failed");
}

void Parameters::SetRecovery(bool on) {
  SetText(JET_paramRecovery, on ? "on" : "off", 122,
          "JetSetSystemParameter(JET_paramRecovery) failed");
}

void Parameters::SetCircularLog(bool on) {
  SetNumber(JET_paramCircularLog, on ? 1 : 0, 135,
            "JetSetSystemParameter(JET_paramCircularLog) failed");
}

void Parameters::SetCreatePathIfNotExist(bool on) {
  SetNumber(JET_paramCreatePathIfNotExist, on ? 1 : 0, 109,
            "JetSetSystemParameter(JET_paramCreatePathIfNotExist) failed");
}

void Parameters::SetCacheSizeMax(std::uint32_t pages) {
  if (BeforeVista()) return;
  SetNumber(JET_paramCacheSizeMax, pages, 82,
            "JetSetSystemParameter(JET_paramCacheSizeMax) failed");
}

void Parameters::SetFolderLayout(const std::string& folder) {
  SetLogFilePath(folder + "log\\");
  SetSystemPath(folder + "system\\");
  SetTempPath(folder + "temp\\");
  SetRecovery(true);
  SetCircularLog(true);
  SetCreatePathIfNotExist(true);
  SetCacheSizeMax(512);
}

void DropFolderLayoutFiles(const std::string& folder, const std::string& database_mask,
                           const std::function<void(const std::string& sub_and_mask)>& cleaned) {
  const std::pair<const char*, std::string> steps[] = {
      {"log\\", "edb*.*"}, {"system\\", "edb*.*"}, {"temp\\", "tmp*.*"}, {"", database_mask}};
  for (const auto& [sub, mask] : steps) {
    files::delete_files_by_mask(folder + sub, mask);
    if (cleaned) cleaned(sub + mask);
  }
}

void Parameters::SetCheckpointDepthMax(std::uint32_t bytes) {
  SetNumber(JET_paramCheckpointDepthMax, bytes, 148,
            "JetSetSystemParameter(JET_paramCheckpointDepthMax) failed");
}

std::uint32_t Parameters::GetCheckpointDepthMax() const {
  return static_cast<std::uint32_t>(
      GetNumber(JET_paramCheckpointDepthMax, 161,
                "JetGetSystemParameter(JET_paramCheckpointDepthMax) failed"));
}

bool Parameters::GetEnableFileCache() const {
  if (BeforeVista()) return false;
  return GetNumber(JET_paramEnableFileCache, 174,
                   "JetGetSystemParameter(JET_paramEnableFileCache) failed") != 0;
}

bool Parameters::GetEnableViewCache() const {
  if (BeforeVista()) return false;
  return GetNumber(JET_paramEnableViewCache, 187,
                   "JetGetSystemParameter(JET_paramEnableViewCache) failed") != 0;
}

}  // namespace JetBlue
