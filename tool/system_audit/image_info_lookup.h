// The look-up-or-collect form the handlers share: an image record from
// images.db by its cache key, or, when the cache lacks it, built from the
// file and stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tool/system_audit/image_info.h"
#include "tool/system_audit/image_info_cache.h"

namespace system_audit::caches {

// The cache key of a file: salted SHA-256 of its path with its SHA-256 digest
// as the salt (the identity hash of the image record).
std::vector<std::uint8_t> image_cache_key(const std::wstring& path,
                                          const std::vector<std::uint8_t>& sha256);

// True with the record from the cache, or collected from the file (digests,
// version resource, zone, times and, for portable executables, the
// signature) and stored; false when neither works (the failure is logged).
bool get_or_collect_image_info(image_info_cache& cache, const std::wstring& path,
                               const std::vector<std::uint8_t>& sha256,
                               system_audit::image_info& record);

}  // namespace system_audit::caches
