// Which executables the central server has been told about. The image cache
// keeps a reported mark per image; a serializer describes an image only when
// it is neither marked nor being described by a document still on its way.
// An image is marked only once the document describing it is stored or sent,
// so a document that is dropped leaves its images to be described again. One
// lock, owned here and shared by every serializer of the producer, guards
// the check and the claim, so two documents never both describe an image.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "tool/system_audit/image_info.h"

namespace system_audit::caches {
class image_info_cache;
}

namespace VELTA::Messages::OrsaServer {

using ImageHash = std::vector<std::uint8_t>;

// What the serializer asks of the image cache.
class ImageStore {
 public:
  virtual ~ImageStore() = default;
  // The record of an image; false when the cache has none.
  virtual bool Find(const ImageHash& hash, system_audit::image_info& record) = 0;
  virtual bool IsMarked(const ImageHash& hash) = 0;
  // Marks the record's image, keeping the record first when the store has
  // none of that image.
  virtual void Mark(const system_audit::image_info& record) = 0;
};

// The persistent image cache as an image store.
std::shared_ptr<ImageStore> MakeImageStore(
    std::shared_ptr<system_audit::caches::image_info_cache> cache);
// The cache (which may be empty) as the store of a producer whose documents
// describe every image they name: records are looked up, none is marked, so
// the central server's marks stay its own.
std::shared_ptr<ImageStore> MakeLookupImageStore(
    std::shared_ptr<system_audit::caches::image_info_cache> cache);

class ImageReports {
 public:
  explicit ImageReports(std::shared_ptr<ImageStore> store) : store_(std::move(store)) {}

  ImageStore& store() { return *store_; }
  // True when the record's image is neither marked nor claimed; it is
  // claimed then.
  bool Claim(const system_audit::image_info& record);
  // Whether the image is marked or claimed.
  bool IsReported(const ImageHash& hash);
  // Marks the images in the store and ends their claims.
  void Commit(const std::vector<ImageHash>& hashes);
  // Ends the claims without marking.
  void Release(const std::vector<ImageHash>& hashes);

 private:
  std::mutex lock_;
  std::shared_ptr<ImageStore> store_;
  std::map<ImageHash, system_audit::image_info> claimed_;
};

// The images one document describes for the first time. Commit once the
// document is stored or sent; destroyed without it, the claims end unmarked.
class ReportedImages {
 public:
  ReportedImages() = default;
  ReportedImages(std::shared_ptr<ImageReports> reports, std::vector<ImageHash> hashes)
      : reports_(std::move(reports)), hashes_(std::move(hashes)) {}
  ReportedImages(ReportedImages&& other) noexcept
      : reports_(std::move(other.reports_)), hashes_(std::move(other.hashes_)) {}
  ReportedImages& operator=(ReportedImages&& other) noexcept;
  ReportedImages(const ReportedImages&) = delete;
  ReportedImages& operator=(const ReportedImages&) = delete;
  ~ReportedImages();

  void Commit();
  const std::vector<ImageHash>& hashes() const { return hashes_; }

 private:
  void Drop();

  std::shared_ptr<ImageReports> reports_;
  std::vector<ImageHash> hashes_;
};

}  // namespace VELTA::Messages::OrsaServer
