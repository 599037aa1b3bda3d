// Loading of test roots: a signed JSON holder that lists extra root
// certificates the signature component may trust. The holder is accepted only
// when the signature component vouches for it, for the one purpose below, and
// when it is fresh; otherwise no test roots exist.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "component/ozu/io.h"
#include "component/ozu/object.h"
#include "component/ozu/service_locator.h"
#include "component/ozu/storage.h"
#include "component/ozu/trace.h"

namespace crypto::vxs {

using ozu::result_t;

// What the signature component reports of one check.
struct IVerificationResult : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x7C1A44E2u;
  // Leading bytes covered by the signature.
  virtual result_t GetCheckedContentSize(std::uint64_t* size) = 0;
  virtual result_t GetEmbeddedSignatureContainerSize(std::uint64_t* size) = 0;
  virtual result_t GetVerificationResultFlags(std::uint32_t* flags) = 0;
  virtual result_t GetFileFormat(std::uint32_t* format) = 0;

 protected:
  ~IVerificationResult() = default;
};

// The signature component's checker. Its result code decides; the result
// object may be handed back on failure too, for tracing.
struct ISignatureChecker : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x7C1A44E1u;
  virtual result_t Verify(ozu::IIO* stream, std::span<const std::uint8_t> purpose,
                          IVerificationResult** result) = 0;

 protected:
  ~ISignatureChecker() = default;
};

// "{CheckedContentSize=..., EmbeddedSignatureContainerSize=..., VerificationResultFlags=...}".
std::string FormatVerificationResult(IVerificationResult* result);

namespace test_root_loader {

using Blob = std::vector<std::uint8_t>;
using CertificateList = std::vector<Blob>;

// The product's private enterprise number, the E of 1.3.6.1.4.1.E.1800.1.2.2.
inline constexpr std::uint32_t kPrivateEnterpriseNumber = 52718;

// DER content of the holder's signature purpose 1.3.6.1.4.1.E.1800.1.2.2.
inline constexpr std::array<std::uint8_t, 13> kTestRootPurpose = {
    0x2B,
    0x06,
    0x01,
    0x04,
    0x01,
    static_cast<std::uint8_t>(0x80 | ((kPrivateEnterpriseNumber >> 14) & 0x7F)),
    static_cast<std::uint8_t>(0x80 | ((kPrivateEnterpriseNumber >> 7) & 0x7F)),
    static_cast<std::uint8_t>(kPrivateEnterpriseNumber & 0x7F),
    0x8E,
    0x08,
    0x01,
    0x02,
    0x02};
static_assert(kPrivateEnterpriseNumber >= (1u << 14) && kPrivateEnterpriseNumber < (1u << 21),
              "the enterprise number takes exactly three base-128 bytes");

// A holder is accepted from one day before its build day to this many whole
// days after it.
inline constexpr std::int64_t kMaxAgeDays = 14;

struct LoadRequest {
  ozu::IServiceLocator* locator = nullptr;
  ISignatureChecker* checker = nullptr;
  std::wstring path;
  std::uint64_t current_time = 0;  // FILETIME, UTC
  CertificateList* certificates = nullptr;
  std::span<const std::uint8_t> purpose = kTestRootPurpose;
};

// 0 on success with `certificates` replaced by the holder's DER certificates in
// file order; 0x80000046 without a locator or checker; otherwise the failing
// step's code with `certificates` untouched.
result_t LoadTestRootHolder(ozu::IServiceLocator* locator, ISignatureChecker* checker,
                            const std::wstring& path, std::uint32_t time_low,
                            std::uint32_t time_high, CertificateList* certificates);

class JsonLoader {
 public:
  explicit JsonLoader(ozu::IServiceLocator* locator);
  JsonLoader(const JsonLoader&) = delete;
  JsonLoader& operator=(const JsonLoader&) = delete;

  result_t LoadTestRoots(const LoadRequest& request);
  result_t VerifyModuleSignature(ISignatureChecker* checker, std::span<const std::uint8_t> purpose,
                                 ozu::IIO* stream, std::uint64_t* checked_size);
  // The holder's JSON: build date (FILETIME) and certificates; `certificates`
  // is replaced only on success.
  result_t LoadDataFromModule(ozu::IIO* stream, std::uint64_t* build_date,
                              CertificateList* certificates);

  result_t GetValueByName(ozu::IStorage* node, const char* name, std::uint32_t* value);
  result_t GetValueByName(ozu::IStorage* node, const char* name, std::int32_t* value);
  result_t GetValueByIndex(ozu::IStorage* node, std::uint32_t index, ozu::types::wstring_t* value);
  result_t GetValue(const ozu::text::Variant& variant, std::uint32_t* value);
  result_t GetValue(const ozu::text::Variant& variant, std::int32_t* value);
  result_t GetValue(const ozu::text::Variant& variant, ozu::types::wstring_t* value);

 private:
  template <class T>
  result_t GetNamedNumber(ozu::IStorage* node, const char* name, T* value);

  ozu::objptr<ozu::IServiceLocator> locator_;
  ozu::objptr<ozu::ITracer> tracer_;
};

}  // namespace test_root_loader
}  // namespace crypto::vxs
