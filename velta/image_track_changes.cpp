/*
 * Finds stored image records by a file's content and path, and works out which folder holds the
 * cache. The factory resolves the folder first and builds the database on it, so an object keeps
 * one folder for life. A miss and an exception both come back as false, but only the exception is
 * logged.
 */
#include "velta/image_track_changes.h"

#include <exception>

#include "platform/base/environment.h"
#include "settings/settings_ser/application_settings.h"
#include "tool/system_audit/image_info.h"
#include "tool/system_audit/image_info_cache.h"
#include "tool/system_audit/image_info_lookup.h"
#include "tool/system_audit/image_info_provider.h"
#include "velta/agent_settings.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/storage_api.h"

namespace VELTA::BL {

ImageTrackChangesDatabase::ImageTrackChangesDatabase(const std::wstring& folder)
    : folder_(folder), cache_(std::make_shared<system_audit::caches::image_info_cache>(folder)) {}

ImageTrackChangesDatabase::~ImageTrackChangesDatabase() = default;

bool ImageTrackChangesDatabase::GetImageInfo(const std::wstring& path, const std::wstring&,
                                             Info* info) {
  try {
    // The key depends on content as well as path, so a changed file does not match its old record.
    const auto sha256 = system_audit::image_info_provider::get_file_sha256(path);
    system_audit::image_info record;
    if (!cache_->get_image_info(system_audit::caches::image_cache_key(path, sha256), record)) {
      return false;
    }
    info->signature_flags = record.sigflags();
    info->signer = record.signer_organization();
    return true;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(300) << "Image Track Changes Database: look-up failed: " << e.what();
    return false;
  }
}

std::wstring ImageCacheFolder(SystemMonitorAgent& agent) {
  Settings::ApplicationSettings settings;
  if (!agent.ReadSettings(settings)) {
    VELTA_BL_LOG(200) << "Unable to load Application Settings";
    // Starts again from defaults, so nothing a failed read left behind is used.
    settings = Settings::ApplicationSettings{};
  }
  // The service's entry defines the product folder variable the default
  // path uses; an agent made without it gets it here.
  if (!platform::GetEnvironmentVariable(L"VELTAAPPDATA")) SetProductDataFolderVariable();
  // Must follow the check above: Windows leaves an undefined variable's name in the text.
  return platform::ExpandEnvironmentStrings(settings.ImageCachePath.Get());
}

std::unique_ptr<Feature> MakeImageTrackChangesDatabase(SystemMonitorAgent& agent) {
  return std::make_unique<ImageTrackChangesDatabase>(ImageCacheFolder(agent));
}

}  // namespace VELTA::BL
