// The image-track-changes database as the agent's feature: the image
// information cache (images.db) in the folder the Application settings name,
// made in the critical part and shared with every feature that describes
// images.
#pragma once

#include <memory>
#include <string>

#include "velta/agent.h"
#include "velta/feature_views.h"

namespace system_audit::caches {
class image_info_cache;
}

namespace VELTA::BL {

class ImageTrackChangesDatabase : public Feature, public ImageInfoView {
 public:
  // Opens or creates images.db in `folder`; a failure of the cache reaches
  // the caller.
  explicit ImageTrackChangesDatabase(const std::wstring& folder);
  ~ImageTrackChangesDatabase() override;

  system_audit::caches::image_info_cache& cache() { return *cache_; }
  const std::shared_ptr<system_audit::caches::image_info_cache>& shared_cache() const {
    return cache_;
  }
  const std::wstring& folder() const { return folder_; }

  // The stored record of the file, found by its identity (the file's
  // SHA-256 salted with its path); false when the database lacks it or the
  // file cannot be read. `md5` is not part of the identity.
  bool GetImageInfo(const std::wstring& path, const std::wstring& md5, Info* info) override;

 private:
  std::wstring folder_;
  std::shared_ptr<system_audit::caches::image_info_cache> cache_;
};

// The folder of images.db: the Application settings' ImageCachePath in force
// (the policy's when it is locked), its variables expanded. An unreadable
// section is logged and the default path is used.
std::wstring ImageCacheFolder(SystemMonitorAgent& agent);

// The default table's entry: the database in ImageCacheFolder.
std::unique_ptr<Feature> MakeImageTrackChangesDatabase(SystemMonitorAgent& agent);

}  // namespace VELTA::BL
