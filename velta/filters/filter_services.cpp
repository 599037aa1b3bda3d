#include "velta/filters/filter_services.h"

#include "tool/system_audit/image_info_cache.h"
#include "tool/system_audit/not_found_error.h"
#include "velta/filters/qel_lazy_init.h"

namespace VELTA::BL {

ImageCacheFinder::ImageCacheFinder(std::shared_ptr<system_audit::caches::image_info_cache> cache)
    : cache_(std::move(cache)) {}

system_audit::image_info ImageCacheFinder::find(const std::vector<std::uint8_t>& image_hash) {
  if (!cache_) throw system_audit::not_found_error("image not found");
  return cache_->find(image_hash);
}

std::int32_t QelServiceLazyInit::GetFileReputation(const std::wstring& path,
                                                   const std::vector<std::uint8_t>& md5) {
  return service_()->GetFileReputation(path, md5);
}

}  // namespace VELTA::BL
