#include "tool/system_audit/image_info_lookup.h"

#include "tool/system_audit/image_info_provider.h"
#include "tool/system_audit/logger.h"
#include "tool/trustee_provider/hash_provider.h"

namespace system_audit::caches {

std::vector<std::uint8_t> image_cache_key(const std::wstring& path,
                                          const std::vector<std::uint8_t>& sha256) {
  return tool::crypt::get_hash_provider()->salted_sha256(path, sha256);
}

bool get_or_collect_image_info(image_info_cache& cache, const std::wstring& path,
                               const std::vector<std::uint8_t>& sha256,
                               system_audit::image_info& record) {
  const auto key = image_cache_key(path, sha256);
  try {
    if (cache.get_image_info(key, record)) return true;
    // get_image_info_with_hashes verifies the signature of every file; the
    // record keeps it whatever the type.
    system_audit::image_info collected =
        image_info_provider::get_image_info_with_hashes(path, key, {}, sha256);
    cache.update(collected);
    record = std::move(collected);
    return true;
  } catch (const std::exception& e) {
    logger().stream(200) << "get_or_collect_image_info failed: " << e.what() << ", file=" << path;
    return false;
  }
}

}  // namespace system_audit::caches
