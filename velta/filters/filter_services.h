// What the filters need of the agent, as small interfaces, so that the filter
// library serves the service and the console utility's offline replay alike:
// the built-in Administrators membership of a user and the image records of
// the image information cache.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tool/system_audit/image_info.h"
#include "velta/filters/administrators_membership.h"

namespace system_audit::caches {
class image_info_cache;
}

namespace VELTA::BL {

// The image records by image hash; throws system_audit::not_found_error when
// the hash is not known.
class ImageInfoFinder {
 public:
  virtual ~ImageInfoFinder() = default;
  virtual system_audit::image_info find(const std::vector<std::uint8_t>& image_hash) = 0;
};

// The finder over the agent's images.db cache.
class ImageCacheFinder : public ImageInfoFinder {
 public:
  explicit ImageCacheFinder(std::shared_ptr<system_audit::caches::image_info_cache> cache);
  system_audit::image_info find(const std::vector<std::uint8_t>& image_hash) override;

 private:
  std::shared_ptr<system_audit::caches::image_info_cache> cache_;
};

}  // namespace VELTA::BL
