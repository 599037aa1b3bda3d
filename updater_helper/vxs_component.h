// The signature component's services as this service provides them. The
// maker's component checks the maker's signatures on updates, bases, modules
// and the test-root holder, and the revocation list of its signers, against
// the trust anchors the host registers in a locator (the trusted-root
// provider, the revocation-list data storage). Here the same services are
// host objects over OpenSSL:
//
// - the signature service hands out checkers of signed files. A signed file
//   is its content followed by a signature container: a DER CMS SignedData
//   over the content (detached, the signer's certificate inside), the
//   container's length (4 bytes, little-endian) and the tag "VXS1". A file
//   verifies when the signature matches its content, the signer chains to a
//   trusted root or a test root, the signer certificate carries the asked
//   purpose among its extended key usages, and the signer is not on the
//   revocation list.
// - the revocation-list provider keeps the list the registration attached
//   (the update folder's "vxscrl.rdb") for those checks, and checks a list
//   of a data storage: an X.509 CRL (DER or PEM) issued and signed by a
//   trusted root or a test root, in force at the current time.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "component/ozu/service_locator.h"
#include "component/vxs/vxs_service.h"
#include "qel/qel_env/locator_object.h"
#include "updater_helper/vxs_data_storage.h"

namespace crypto::vxs {

// Results of the checks.
inline constexpr result_t kNotSigned = 0xA0420001u;
inline constexpr result_t kSignatureNotMatched = 0xA0420002u;
inline constexpr result_t kUntrusted = 0xA0420003u;
inline constexpr result_t kInvalidPurpose = 0xA0420004u;
inline constexpr result_t kRevoked = 0xA0420005u;
inline constexpr result_t kMalformedList = 0xA0420006u;
inline constexpr result_t kListNotYetValid = 0xA0420007u;
inline constexpr result_t kListExpired = 0xA0420008u;

// Verification flags (the names the test-root loader prints).
namespace flags {
inline constexpr std::uint32_t kSigned = 0x1;
inline constexpr std::uint32_t kTrusted = 0x2;
inline constexpr std::uint32_t kRevocationCheckSkipped = 0x10;
inline constexpr std::uint32_t kSignatureValueNotMatched = 0x100;
inline constexpr std::uint32_t kMalformedContent = 0x200;
inline constexpr std::uint32_t kIncompleteChain = 0x400;
inline constexpr std::uint32_t kRevoked = 0x800;
inline constexpr std::uint32_t kInvalidPurpose = 0x40000;
}  // namespace flags

// The container's tag, at the very end of a signed file.
inline constexpr char kContainerTag[4] = {'V', 'X', 'S', '1'};

// Which list of a data storage to check: its name, and the files of the
// component it came with.
struct CrlCheckRequest {
  std::u16string file_name;
  std::vector<std::u16string> files;
};

// The revocation-list provider of the component.
struct IVxsCrlProvider : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x4DC59DD8u;
  // Whether the certificate (DER) is on the list the provider holds;
  // 0x8000004C when it holds none.
  virtual result_t IsRevoked(std::span<const std::uint8_t> certificate, bool* revoked) = 0;

 protected:
  ~IVxsCrlProvider() = default;
};

// Its checking interface.
struct IVxsCrlChecker : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x08D05DD5u;
  // 0 when the named list of the storage is a valid list of a trusted issuer.
  virtual result_t CheckCrl(storage::IDataStorage* storage, const CrlCheckRequest& request) = 0;

 protected:
  ~IVxsCrlChecker() = default;
};

// What the registration's constructor caller hands a new provider: the
// storage of the list it keeps.
struct IVxsCrlProviderConstruct : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x4DC59DD9u;
  virtual result_t Construct(storage::IDataStorage* storage) = 0;

 protected:
  ~IVxsCrlProviderConstruct() = default;
};

}  // namespace crypto::vxs

namespace VELTA::updater_helper {

inline constexpr std::uint32_t kVxsSignatureServiceClass = 0x314B9BD4u;

// DER content of the purpose 1.3.6.1.4.1.E.1800.1.2.1 under which update
// indexes are signed (E the product's private enterprise number).
inline constexpr std::array<std::uint8_t, 13> kUpdateIndexPurpose = {
    0x2B,
    0x06,
    0x01,
    0x04,
    0x01,
    static_cast<std::uint8_t>(
        0x80 | ((crypto::vxs::test_root_loader::kPrivateEnterpriseNumber >> 14) & 0x7F)),
    static_cast<std::uint8_t>(
        0x80 | ((crypto::vxs::test_root_loader::kPrivateEnterpriseNumber >> 7) & 0x7F)),
    static_cast<std::uint8_t>(crypto::vxs::test_root_loader::kPrivateEnterpriseNumber & 0x7F),
    0x8E,
    0x08,
    0x01,
    0x02,
    0x01};

// Checks a signed file in memory with the locator's signature service for
// `purpose`: 0 with *content_size set to the length of the signed content
// (the bytes before the container) when the service vouches for it; the
// failing step's code otherwise (0x8000004C when the locator has no
// signature service), *content_size then 0.
ozu::result_t VerifySignedBytes(ozu::IServiceLocator* locator, std::span<const std::uint8_t> file,
                                std::span<const std::uint8_t> purpose, std::size_t* content_size);
inline constexpr std::uint32_t kVxsCrlProviderClass = 0xB072FCF6u;

// The roots a check may chain to: the trusted roots and the test roots of
// the locator's trusted-root provider, as DER blobs.
std::vector<std::vector<std::uint8_t>> CollectTrustAnchors(ozu::IServiceLocator* locator);

class VxsCrlProvider : public qel_env::LocatorObject<VxsCrlProvider, crypto::vxs::IVxsCrlProvider,
                                                     crypto::vxs::IVxsCrlChecker,
                                                     crypto::vxs::IVxsCrlProviderConstruct> {
 public:
  explicit VxsCrlProvider(ozu::IServiceLocator* locator);
  ~VxsCrlProvider() override;

  ozu::result_t IsRevoked(std::span<const std::uint8_t> certificate, bool* revoked) override;
  ozu::result_t CheckCrl(storage::IDataStorage* storage,
                         const crypto::vxs::CrlCheckRequest& request) override;
  // Keeps the storage's "vxscrl.rdb" when it checks; a storage without a
  // valid list leaves the provider without one (every signer then counts as
  // not revoked, and checks say the revocation check was skipped).
  ozu::result_t Construct(storage::IDataStorage* storage) override;

 private:
  // The list of the storage, checked; null with *result set otherwise.
  X509_CRL* LoadChecked(storage::IDataStorage* storage, const std::u16string& name,
                        ozu::result_t* result);

  std::mutex mutex_;
  X509_CRL* list_ = nullptr;
};

class VxsSignatureService
    : public qel_env::LocatorObject<VxsSignatureService, crypto::vxs::IVxsService> {
 public:
  explicit VxsSignatureService(ozu::IServiceLocator* locator) : LocatorObject(locator) {}
  ozu::result_t CreateSignatureVerifier(std::uint32_t kind, std::uint32_t flags,
                                        crypto::vxs::ISignatureChecker** checker) override;
};

class VxsSignatureChecker
    : public qel_env::LocatorObject<VxsSignatureChecker, crypto::vxs::ISignatureChecker> {
 public:
  explicit VxsSignatureChecker(ozu::IServiceLocator* locator) : LocatorObject(locator) {}
  // Reads the whole stream (and leaves it at its start); the result object
  // comes back on failure too.
  ozu::result_t Verify(ozu::IIO* stream, std::span<const std::uint8_t> purpose,
                       crypto::vxs::IVerificationResult** result) override;
};

// The factory entry points the registration adds the classes with.
ozu::result_t GetVxsSignatureServiceFactory(ozu::IServiceLocator* locator, std::uint32_t class_id,
                                            ozu::IObjectFactory** out);
ozu::result_t GetVxsCrlProviderFactory(ozu::IServiceLocator* locator, std::uint32_t class_id,
                                       ozu::IObjectFactory** out);
// The creation hook that hands a new revocation-list provider the list of
// `folder` ("vxscrl.rdb"), when the folder has one.
ozu::objptr<ozu_utils::IConstuctorCaller> MakeVxsCrlStorageCaller(std::wstring folder);

}  // namespace VELTA::updater_helper
