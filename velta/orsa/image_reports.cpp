/*
 * Follows each image from claim to mark. A claim stores a copy of the image's record; committing a
 * document's ReportedImages marks its images in the store and ends the claims, and dropping it
 * ends them unmarked. Of the two stores behind this, one marks images in the cache and the other
 * just looks records up.
 */
#include "velta/orsa/image_reports.h"

#include <utility>

#include "tool/system_audit/image_info_cache.h"

namespace VELTA::Messages::OrsaServer {
namespace {

class CacheStore : public ImageStore {
 public:
  explicit CacheStore(std::shared_ptr<system_audit::caches::image_info_cache> cache)
      : cache_(std::move(cache)) {}

  bool Find(const ImageHash& hash, system_audit::image_info& record) override {
    return cache_->get_image_info(hash, record);
  }
  bool IsMarked(const ImageHash& hash) override { return cache_->is_marked(hash); }
  void Mark(const system_audit::image_info& record) override {
    // An image the cache can mark at once keeps its stored record unchanged. Otherwise the record
    // is stored first and the mark tried again.
    if (cache_->mark(record.image_hash())) return;
    cache_->update(record);
    cache_->mark(record.image_hash());
  }

 private:
  std::shared_ptr<system_audit::caches::image_info_cache> cache_;
};

// The cache's records looked up, nothing ever marked.
class LookupStore : public ImageStore {
 public:
  explicit LookupStore(std::shared_ptr<system_audit::caches::image_info_cache> cache)
      : cache_(std::move(cache)) {}

  bool Find(const ImageHash& hash, system_audit::image_info& record) override {
    return cache_ && cache_->get_image_info(hash, record);
  }
  bool IsMarked(const ImageHash&) override { return false; }
  void Mark(const system_audit::image_info&) override {}

 private:
  std::shared_ptr<system_audit::caches::image_info_cache> cache_;
};

}  // namespace

std::shared_ptr<ImageStore> MakeImageStore(
    std::shared_ptr<system_audit::caches::image_info_cache> cache) {
  return std::make_shared<CacheStore>(std::move(cache));
}

std::shared_ptr<ImageStore> MakeLookupImageStore(
    std::shared_ptr<system_audit::caches::image_info_cache> cache) {
  return std::make_shared<LookupStore>(std::move(cache));
}

bool ImageReports::Claim(const system_audit::image_info& record) {
  const ImageHash& hash = record.image_hash();
  std::lock_guard lock(lock_);
  if (claimed_.count(hash) || store_->IsMarked(hash)) return false;
  // The record is copied because Mark may have to store it later. Example: while document A holds
  // the claim, B's claim returns false; once A is dropped, the next claim succeeds.
  claimed_.emplace(hash, record);
  return true;
}

bool ImageReports::IsReported(const ImageHash& hash) {
  std::lock_guard lock(lock_);
  return claimed_.count(hash) || store_->IsMarked(hash);
}

void ImageReports::Commit(const std::vector<ImageHash>& hashes) {
  std::lock_guard lock(lock_);
  for (const auto& hash : hashes) {
    const auto claim = claimed_.find(hash);
    // A hash whose claim has already ended, or that stands twice in the list, is skipped.
    if (claim == claimed_.end()) continue;
    // A mark that fails leaves the image to be described once more; the
    // cache has logged why.
    try {
      store_->Mark(claim->second);
    } catch (const std::exception&) {
    }
    // Erased after the mark and under the same lock, so no other thread finds a marked image
    // unclaimed and unmarked in between.
    claimed_.erase(claim);
  }
}

void ImageReports::Release(const std::vector<ImageHash>& hashes) {
  std::lock_guard lock(lock_);
  for (const auto& hash : hashes) claimed_.erase(hash);
}

ReportedImages& ReportedImages::operator=(ReportedImages&& other) noexcept {
  if (this != &other) {
    // The claims held so far must end before they are overwritten, or they would stay in the map
    // and keep their images from being described.
    Drop();
    reports_ = std::move(other.reports_);
    hashes_ = std::move(other.hashes_);
  }
  return *this;
}

ReportedImages::~ReportedImages() {
  Drop();
}

void ReportedImages::Commit() {
  if (reports_) reports_->Commit(hashes_);
  // With the pointer gone, the destructor's Drop has nothing to release.
  reports_.reset();
}

void ReportedImages::Drop() {
  if (reports_) reports_->Release(hashes_);
  reports_.reset();
}

}  // namespace VELTA::Messages::OrsaServer
