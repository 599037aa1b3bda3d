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
  void Mark(const ImageHash& hash) override { cache_->mark(hash); }

 private:
  std::shared_ptr<system_audit::caches::image_info_cache> cache_;
};

}  // namespace

std::shared_ptr<ImageStore> MakeImageStore(
    std::shared_ptr<system_audit::caches::image_info_cache> cache) {
  return std::make_shared<CacheStore>(std::move(cache));
}

bool ImageReports::Claim(const ImageHash& hash) {
  std::lock_guard lock(lock_);
  if (claimed_.count(hash) || store_->IsMarked(hash)) return false;
  claimed_.insert(hash);
  return true;
}

void ImageReports::Commit(const std::vector<ImageHash>& hashes) {
  std::lock_guard lock(lock_);
  for (const auto& hash : hashes) {
    // A mark that fails leaves the image to be described once more.
    try {
      store_->Mark(hash);
    } catch (...) {
    }
    claimed_.erase(hash);
  }
}

void ImageReports::Release(const std::vector<ImageHash>& hashes) {
  std::lock_guard lock(lock_);
  for (const auto& hash : hashes) claimed_.erase(hash);
}

ReportedImages& ReportedImages::operator=(ReportedImages&& other) noexcept {
  if (this != &other) {
    Drop();
    reports_ = std::move(other.reports_);
    hashes_ = std::move(other.hashes_);
  }
  return *this;
}

ReportedImages::~ReportedImages() { Drop(); }

void ReportedImages::Commit() {
  if (reports_) reports_->Commit(hashes_);
  reports_.reset();
}

void ReportedImages::Drop() {
  if (reports_) reports_->Release(hashes_);
  reports_.reset();
}

}  // namespace VELTA::Messages::OrsaServer
