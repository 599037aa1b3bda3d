// What the process event handler needs of the rest of the service, reached at
// the time of use: the broker proxy, the process cache, the image track
// changes store, the image provider, the system-critical-objects check, the
// managed-detection flag and the agent's pending creation traces. Features of
// later subsystems are interfaces here; the defaults keep the handler's
// documented behaviour when a feature is absent (no store: every image is a
// miss; no verifier: no mark; no managed detection: no autostart entries).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/handle.h"
#include "tool/system_audit/image_info.h"
#include "tool/system_audit/runtime_process_cache.h"
#include "velta/event_processor.h"

namespace VELTA::BL {

// The persistent image records, keyed by image hash.
class ImageTrackChangesStore {
 public:
  virtual ~ImageTrackChangesStore() = default;
  // True when the store holds the key; the stored values then replace `record`.
  virtual bool GetImageInfo(const std::vector<std::uint8_t>& key,
                            system_audit::image_info& record) = 0;
  virtual void Update(const system_audit::image_info& record) = 0;
};

// What the USN journal says about an image file since a recorded USN.
struct ImageChange {
  bool changed = false;
  std::uint64_t change_time = 0;  // FILETIME
  std::uint32_t reason = 0;
};

// The file-side work on images and scripts.
class ImageInformationProvider {
 public:
  virtual ~ImageInformationProvider() = default;
  // The change journal's close record at the recorded USN of the image.
  virtual ImageChange IsImageModified(const std::wstring& path, std::int64_t recorded_usn);
  // The file's current USN; raises the Win32 error of the open or the read.
  virtual std::int64_t ReadFileUsn(const std::wstring& path);
  // The Zone.Identifier zone id of the file, 0 when it has none.
  virtual std::int32_t ReadZoneId(const std::wstring& path);
  // The signature part of the record, from a catalog or the image itself.
  virtual void CollectSignatureInfo(const std::wstring& path, system_audit::image_info& record);
  // A record of an image file whose hashes the sensor gave (either may be
  // empty): version texts, zone, signature and file data read from the file.
  // A file that cannot be read gives the path and the known hashes only, so
  // the process that named it is still reported (logged at 200).
  virtual system_audit::image_info DescribeImage(const std::wstring& path,
                                                 const std::vector<std::uint8_t>& md5,
                                                 const std::vector<std::uint8_t>& sha256);
  // A file the caller holds open, described through its handle: the path as
  // given and the final path of the handle, MD5 and SHA-256 of the content,
  // the image key of the final path and the SHA-256, size, times, attributes
  // and PE type. Raises when the handle cannot be read.
  virtual system_audit::image_info DescribeOpenFile(HANDLE file, const std::wstring& path);
};

// A pending creation record the agent keeps for a creating process.
struct CreationTrace {
  std::uint32_t kind = 0;
  std::uint32_t creator_pid = 0;
  std::uint64_t creator_start_time = 0;
  std::uint64_t child_start_time = 0;
  std::wstring image;
  std::wstring arguments;
  std::wstring call_trace;
};

class ProcessEventContext {
 public:
  virtual ~ProcessEventContext() = default;
  // The broker proxy; raises the agent's error when it does not exist.
  virtual telemetry::broker::EventProcessor& MessageBrokerProxy() = 0;
  virtual system_audit::runtime_process_cache& ProcessCache() {
    return system_audit::runtime_process_cache::instance();
  }
  // May be null.
  virtual ImageTrackChangesStore* ImageTrackChangesDatabase() { return nullptr; }
  virtual ImageInformationProvider& ImageProvider() { return default_provider_; }
  // The system-critical-objects check of kind 4 (0: critical); nullopt when
  // there is no verifier.
  virtual std::optional<int> CheckSystemCriticalProcess(std::uint32_t /*pid*/,
                                                        std::uint32_t /*parent_pid*/,
                                                        const std::wstring& /*image_path*/) {
    return std::nullopt;
  }
  virtual bool IsMdrActive() { return false; }
  virtual bool TakeCreationTrace(std::uint32_t /*parent_pid*/, std::uint64_t /*parent_start*/,
                                 std::uint64_t /*child_start*/, CreationTrace* /*out*/) {
    return false;
  }
  // A device path as a drive-letter path (VELTA::BL::DevicePathResolver).
  virtual std::wstring ToDosPath(const std::wstring& native_path);

 private:
  ImageInformationProvider default_provider_;
};

}  // namespace VELTA::BL
