// What the signature component is handed to find its trust anchors: the data
// storage that serves the revocation list "vxscrl.rdb" from memory, and the
// trusted-root provider that serves the root certificate of the data folder
// and the test roots.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "component/ozu/io.h"
#include "component/ozu/object.h"

namespace storage {

struct IDataStorage : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x120FA4A1u;
  // Only reading of the exact name "vxscrl.rdb" is served.
  virtual ozu::result_t OpenStream(const ozu::types::wstring_t& name, bool write,
                                   ozu::IIO** out) = 0;
  // The storage offers nothing else.
  virtual ozu::result_t CreateStream(const ozu::types::wstring_t& name) = 0;  // 0x80000045
  virtual ozu::result_t DeleteStream(const ozu::types::wstring_t& name) = 0;  // 0x80000045
  virtual ozu::result_t EnumStreams(void* visitor) = 0;                       // 0x80000043
  virtual ozu::result_t GetStreamInfo(const ozu::types::wstring_t& name,
                                      void* info) = 0;  // 0x80000043
  virtual ozu::result_t Commit() = 0;                   // 0x80000045

 protected:
  ~IDataStorage() = default;
};

}  // namespace storage

namespace crypto::vxs::trusted_root_provider {

using Blob = std::vector<std::uint8_t>;

struct IVxsTrustedRootProvider : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x915313E9u;
  // Appends the root certificate's bytes (one blob).
  virtual ozu::result_t GetTrustedRoots(std::vector<Blob>* roots) = 0;

 protected:
  ~IVxsTrustedRootProvider() = default;
};

struct IVxsTestRootProvider : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x25F2EE25u;
  // Copies the test roots when there are any (and sets *found to 0); 0 either way.
  virtual ozu::result_t GetTestRoots(std::vector<Blob>* roots, std::uint32_t* found) = 0;

 protected:
  ~IVxsTestRootProvider() = default;
};

}  // namespace crypto::vxs::trusted_root_provider

namespace VELTA::updater_helper {

inline constexpr ozu::result_t kAccessDenied = 0x80000045u;
inline constexpr ozu::result_t kNotFound = 0x8000004Cu;
inline constexpr ozu::result_t kNotImplemented = 0x80000043u;

class VxsDataStorage : public ozu::Object<VxsDataStorage, storage::IDataStorage> {
 public:
  // The largest list copied.
  static constexpr std::uint64_t kMaxCrlFile = 16u * 1024 * 1024;
  // Copies folder + "vxscrl.rdb" into memory; ozu::SystemException "Can't open
  // VXS CRL file", "Can't create memory VXS CRL file" or "Can't copy VXS CRL to
  // memory io".
  explicit VxsDataStorage(const std::wstring& folder);

  ozu::result_t OpenStream(const ozu::types::wstring_t& name, bool write, ozu::IIO** out) override;
  ozu::result_t CreateStream(const ozu::types::wstring_t&) override { return kAccessDenied; }
  ozu::result_t DeleteStream(const ozu::types::wstring_t&) override { return kAccessDenied; }
  ozu::result_t EnumStreams(void*) override { return kNotImplemented; }
  ozu::result_t GetStreamInfo(const ozu::types::wstring_t&, void*) override {
    return kNotImplemented;
  }
  ozu::result_t Commit() override { return kAccessDenied; }

 private:
  ozu::objptr<ozu::detail::MemoryIO> crl_;
};

class VxsTrustedRootProvider
    : public ozu::Object<VxsTrustedRootProvider,
                         crypto::vxs::trusted_root_provider::IVxsTrustedRootProvider,
                         crypto::vxs::trusted_root_provider::IVxsTestRootProvider> {
 public:
  using Blob = crypto::vxs::trusted_root_provider::Blob;
  // The root certificate is the data folder's "3520p1.cer".
  explicit VxsTrustedRootProvider(std::wstring data_folder);

  ozu::result_t GetTrustedRoots(std::vector<Blob>* roots) override;
  ozu::result_t GetTestRoots(std::vector<Blob>* roots, std::uint32_t* found) override;
  // Set once after creation.
  void SetTestRoots(std::vector<Blob> roots);

 private:
  std::wstring data_folder_;
  std::mutex root_mutex_;
  std::optional<Blob> root_;
  std::mutex test_mutex_;
  std::vector<Blob> test_roots_;
};

}  // namespace VELTA::updater_helper
