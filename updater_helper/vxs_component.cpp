/*
 * Checks signed files and revocation lists with OpenSSL and offers the checks as services found
 * through a locator. VerifySignedBytes copies a buffer into a memory stream and gives it to a
 * checker, whose Verify splits off the signature container, then checks the signature, the chain,
 * and the purpose and revocation of the signers. Trust anchors are collected from the locator anew
 * whenever trust is judged, so a changed root counts from the next check. Revocation is asked of
 * the provider in the locator, which has to receive its list through Construct beforehand.
 */
#include "updater_helper/vxs_component.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "component/ozu/io.h"
#include "component/ozu/trace.h"
#include "platform/base/time.h"

namespace VELTA::updater_helper {

namespace {

using Blob = std::vector<std::uint8_t>;
using ozu::result_t;

// The limits also keep later casts in range: 64 MiB is 67,108,864 bytes, which fits the int and
// long lengths OpenSSL takes.
constexpr std::uint64_t kMaxSignedFile = 64u << 20;
constexpr std::uint64_t kMaxList = 16u << 20;
constexpr std::uint32_t kVxsTraceLevel = 500;

// One deleter, picked by overload. The BIO case frees a whole chain, so in Verify the buffering
// filter and the memory BIO behind it go together.
struct VxsOpenSslFree {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_CRL* p) const { X509_CRL_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(BIO* p) const { BIO_free_all(p); }
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
  void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
};
template <class T>
using VxsOwned = std::unique_ptr<T, VxsOpenSslFree>;

time_t VxsNow() {
  return static_cast<time_t>(
      platform::FileTimeToUnixSeconds(platform::CurrentClock()->NowFileTime()));
}

// A certificate in DER or PEM form.
VxsOwned<X509> ParseVxsCertificate(const Blob& bytes) {
  // d2i_X509 moves the pointer it is given, so it works on a copy and the PEM attempt can start
  // again from bytes.data().
  const unsigned char* p = bytes.data();
  X509* der = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
  if (der != nullptr) return VxsOwned<X509>(der);
  VxsOwned<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  ERR_clear_error();
  return VxsOwned<X509>(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// The whole stream from its start, at most `limit` bytes; the stream is left
// at its start again.
result_t ReadVxsStream(ozu::IIO* stream, std::uint64_t limit, Blob* bytes) {
  if (stream == nullptr) return ozu::result::kInvalidArgument;
  if (const result_t code = stream->Seek(0, 0, nullptr); ozu::Failed(code)) return code;
  bytes->clear();
  std::uint8_t chunk[65536];
  for (;;) {
    std::uint32_t read = 0;
    if (const result_t code = stream->Read(chunk, sizeof chunk, &read); ozu::Failed(code))
      return code;
    if (read == 0) break;
    // Tested before the append, so the blob does not grow past the limit: with a limit of 16 MiB,
    // 16,777,216 bytes are accepted and one more gives kInvalidSize.
    if (bytes->size() + read > limit) return ozu::result::kInvalidSize;
    bytes->insert(bytes->end(), chunk, chunk + read);
  }
  return stream->Seek(0, 0, nullptr);
}

// A null locator and a failed lookup both give an empty pointer; the code of GetService is
// dropped, so callers test the pointer.
template <class I>
ozu::objptr<I> VxsService(ozu::IServiceLocator* locator) {
  ozu::objptr<I> service;
  if (locator != nullptr)
    locator->GetService(I::kIid, 0, reinterpret_cast<void**>(service.Receive()));
  return service;
}

// A store of the anchors, checking at the current time for any purpose (the
// purpose of a signature is the extended key usage checked apart).
VxsOwned<X509_STORE> AnchorStore(const std::vector<Blob>& anchors) {
  VxsOwned<X509_STORE> store(X509_STORE_new());
  if (!store) return store;
  // An anchor that does not parse is skipped, and with no usable anchor the store stays empty, so
  // no chain can end in it. The store takes its own reference to a certificate, which lets the
  // local owner free it after each turn.
  for (const auto& anchor : anchors) {
    if (auto certificate = ParseVxsCertificate(anchor))
      X509_STORE_add_cert(store.get(), certificate.get());
  }
  // Without this, CMS_verify would apply its default S/MIME signing purpose and could refuse a
  // signer that carries only the purpose HasPurpose looks for.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), VxsNow());
  return store;
}

bool HasPurpose(X509* certificate, std::span<const std::uint8_t> purpose) {
  VxsOwned<EXTENDED_KEY_USAGE> usages(static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(certificate, NID_ext_key_usage, nullptr, nullptr)));
  if (!usages) return false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(usages.get()); ++i) {
    const ASN1_OBJECT* usage = sk_ASN1_OBJECT_value(usages.get(), i);
    const std::size_t length = OBJ_length(usage);
    const unsigned char* data = OBJ_get0_data(usage);
    if (length == purpose.size() && data != nullptr &&
        std::equal(purpose.begin(), purpose.end(), data))
      return true;
  }
  return false;
}

class VxsVerificationResult
    : public ozu::Object<VxsVerificationResult, crypto::vxs::IVerificationResult> {
 public:
  std::uint64_t checked = 0;
  // Includes the 8 bytes of length and tag, so checked plus container is the size of the whole
  // file. Both stay 0 until the container has been parsed.
  std::uint64_t container = 0;
  std::uint32_t flags = 0;
  result_t GetCheckedContentSize(std::uint64_t* size) override {
    if (size == nullptr) return ozu::result::kInvalidArgument;
    *size = checked;
    return 0;
  }
  result_t GetEmbeddedSignatureContainerSize(std::uint64_t* size) override {
    if (size == nullptr) return ozu::result::kInvalidArgument;
    *size = container;
    return 0;
  }
  result_t GetVerificationResultFlags(std::uint32_t* out) override {
    if (out == nullptr) return ozu::result::kInvalidArgument;
    *out = flags;
    return 0;
  }
  result_t GetFileFormat(std::uint32_t* format) override {
    if (format == nullptr) return ozu::result::kInvalidArgument;
    *format = 0;  // unspecified: any file may be signed
    return 0;
  }
};

// Hands a new revocation-list provider the list of a folder, read when the
// provider is made. A folder without a readable list leaves the provider
// without one.
class VxsCrlStorageCaller : public ozu::Object<VxsCrlStorageCaller, ozu_utils::IConstuctorCaller> {
 public:
  explicit VxsCrlStorageCaller(std::wstring folder) : folder_(std::move(folder)) {}
  result_t Construct(ozu::IObject* object) override {
    if (object == nullptr) return ozu::result::kInvalidArgument;
    ozu::objptr<crypto::vxs::IVxsCrlProviderConstruct> construct;
    if (const result_t code = object->QueryInterface(crypto::vxs::IVxsCrlProviderConstruct::kIid,
                                                     reinterpret_cast<void**>(construct.Receive()));
        ozu::Failed(code))
      return code;
    ozu::objptr<storage::IDataStorage> storage;
    try {
      storage = ozu::objptr<storage::IDataStorage>::Attach(new VxsDataStorage(folder_));
    } catch (const ozu::ResultCodeException&) {
      // A storage that cannot be built is no error for the new provider: success is returned and
      // its Construct is not called.
      return 0;
    }
    return construct->Construct(storage.get());
  }
  result_t Create(ozu::IServiceLocator*, ozu_utils::CreateObjectFn, std::uint32_t,
                  ozu::IObject**) override {
    return ozu_utils::code::kNotImplemented;
  }

 private:
  std::wstring folder_;
};

}  // namespace

// A missing provider or a failing call only means fewer anchors. The result may be empty, and then
// neither a signer nor a list can be trusted.
std::vector<std::vector<std::uint8_t>> CollectTrustAnchors(ozu::IServiceLocator* locator) {
  std::vector<Blob> anchors;
  if (auto roots = VxsService<crypto::vxs::trusted_root_provider::IVxsTrustedRootProvider>(locator))
    roots->GetTrustedRoots(&anchors);
  if (auto tests = VxsService<crypto::vxs::trusted_root_provider::IVxsTestRootProvider>(locator)) {
    std::vector<Blob> test_roots;
    // GetTestRoots returns success without touching its outputs when it holds no roots, so this
    // starts at 1; 0 says that roots were delivered.
    std::uint32_t found = 1;
    if (ozu::Succeeded(tests->GetTestRoots(&test_roots, &found)) && found == 0)
      anchors.insert(anchors.end(), test_roots.begin(), test_roots.end());
  }
  return anchors;
}

// ---- Revocation-list provider ----------------------------------------------------------------

VxsCrlProvider::VxsCrlProvider(ozu::IServiceLocator* locator) : LocatorObject(locator) {}

VxsCrlProvider::~VxsCrlProvider() {
  X509_CRL_free(list_);
}

// Parses the list, then checks issuer and signature, then the dates. The caller owns the returned
// list and must free it.
X509_CRL* VxsCrlProvider::LoadChecked(storage::IDataStorage* storage, const std::u16string& name,
                                      result_t* result) {
  if (storage == nullptr) {
    *result = ozu::result::kInvalidArgument;
    return nullptr;
  }
  ozu::objptr<ozu::IIO> stream;
  *result =
      storage->OpenStream(ozu::types::wstring_t(name.data(), name.size()), false, stream.Receive());
  if (ozu::Failed(*result)) return nullptr;
  Blob bytes;
  *result = ReadVxsStream(stream.get(), kMaxList, &bytes);
  if (ozu::Failed(*result)) return nullptr;

  const unsigned char* p = bytes.data();
  VxsOwned<X509_CRL> list(d2i_X509_CRL(nullptr, &p, static_cast<long>(bytes.size())));
  if (!list) {
    VxsOwned<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (bio) list.reset(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
  }
  ERR_clear_error();
  if (!list) {
    *result = crypto::vxs::kMalformedList;
    return nullptr;
  }
  // Issued and signed by one of the anchors.
  *result = crypto::vxs::kUntrusted;
  // The code narrows as anchors are tried: kUntrusted while none bears the issuer's name,
  // kSignatureNotMatched once one does but its key fails, 0 at the first match. The loop goes on
  // after a failed key because anchors may share a name: if the first has another key and the
  // second the right one, the list is accepted.
  for (const auto& anchor : CollectTrustAnchors(locator())) {
    auto root = ParseVxsCertificate(anchor);
    if (!root || X509_NAME_cmp(X509_CRL_get_issuer(list.get()), X509_get_subject_name(root.get())))
      continue;
    EVP_PKEY* key = X509_get0_pubkey(root.get());
    if (key != nullptr && X509_CRL_verify(list.get(), key) == 1) {
      *result = 0;
      break;
    }
    *result = crypto::vxs::kSignatureNotMatched;
  }
  ERR_clear_error();
  if (ozu::Failed(*result)) return nullptr;
  time_t now = VxsNow();
  if (X509_cmp_time(X509_CRL_get0_lastUpdate(list.get()), &now) > 0) {
    *result = crypto::vxs::kListNotYetValid;
    return nullptr;
  }
  // A list without nextUpdate does not expire. One whose nextUpdate equals the current second has
  // expired, as X509_cmp_time gives -1 for equal times too.
  if (const ASN1_TIME* next = X509_CRL_get0_nextUpdate(list.get());
      next != nullptr && X509_cmp_time(next, &now) < 0) {
    *result = crypto::vxs::kListExpired;
    return nullptr;
  }
  return list.release();
}

result_t VxsCrlProvider::CheckCrl(storage::IDataStorage* storage,
                                  const crypto::vxs::CrlCheckRequest& request) {
  try {
    result_t result = 0;
    // Only the code is wanted: the checked list is freed at once and the one IsRevoked uses stays
    // in place. X509_CRL_free ignores null.
    X509_CRL_free(LoadChecked(storage, request.file_name, &result));
    ozu::trace::TraceStream(tracer(), kVxsTraceLevel)
        << "vxs\tCRL check of '" << std::string(request.file_name.begin(), request.file_name.end())
        << "': 0x" << std::hex << result;
    return result;
  } catch (...) {
    return ozu::ResultFromCurrentExceptionWithLocator(locator(), "vxs\t");
  }
}

result_t VxsCrlProvider::Construct(storage::IDataStorage* storage) {
  try {
    result_t result = 0;
    // The name has to be the one VxsDataStorage::OpenStream accepts. Loading runs before the lock
    // is taken, so lookups do not wait for parsing and signature checks.
    X509_CRL* list = LoadChecked(storage, u"vxscrl.rdb", &result);
    // A list that fails to load does not replace one kept earlier. The caller still sees success,
    // and the reason goes to the trace.
    if (list == nullptr) {
      ozu::trace::TraceStream(tracer(), 300)
          << "vxs\tno revocation list is in force: 0x" << std::hex << result;
      return 0;
    }
    // IsRevoked reads the list under the same lock; without it the old list could be freed in the
    // middle of a lookup.
    std::lock_guard lock(mutex_);
    X509_CRL_free(list_);
    list_ = list;
    return 0;
  } catch (...) {
    return ozu::ResultFromCurrentExceptionWithLocator(locator(), "vxs\t");
  }
}

result_t VxsCrlProvider::IsRevoked(std::span<const std::uint8_t> certificate, bool* revoked) {
  if (revoked == nullptr) return ozu::result::kInvalidArgument;
  auto parsed = ParseVxsCertificate(Blob(certificate.begin(), certificate.end()));
  if (!parsed) return ozu::result::kInvalidArgument;
  std::lock_guard lock(mutex_);
  // This code means that no list is held, not that the certificate is absent from one. Verify
  // relies on the difference, and *revoked is left untouched.
  if (list_ == nullptr) return ozu::result::kNotFound;
  X509_REVOKED* entry = nullptr;
  // 2: an entry that takes the certificate off the list again.
  *revoked = X509_CRL_get0_by_cert(list_, &entry, parsed.get()) == 1;
  return 0;
}

// ---- Signature service and checker -----------------------------------------------------------

result_t VxsSignatureService::CreateSignatureVerifier(std::uint32_t, std::uint32_t,
                                                      crypto::vxs::ISignatureChecker** checker) {
  if (checker == nullptr) return ozu::result::kInvalidArgument;
  VxsSignatureChecker* made = nullptr;
  if (const result_t code = qel_env::CreateOverLocator(locator(), &made); ozu::Failed(code))
    return code;
  *checker = made;
  return 0;
}

result_t VxsSignatureChecker::Verify(ozu::IIO* stream, std::span<const std::uint8_t> purpose,
                                     crypto::vxs::IVerificationResult** result) {
  if (stream == nullptr || result == nullptr) return ozu::result::kInvalidArgument;
  auto report = ozu::objptr<VxsVerificationResult>::Attach(new VxsVerificationResult);
  // Ends the check by handing the report to the caller. Detach empties the pointer, so flags have
  // to be set before this call and nothing may use the report after it.
  auto finish = [&](result_t code) {
    ERR_clear_error();
    ozu::trace::TraceStream(tracer(), kVxsTraceLevel)
        << "vxs\tverify: 0x" << std::hex << code << ", flags 0x" << report->flags;
    *result = report.Detach();
    return code;
  };
  try {
    Blob file;
    if (const result_t code = ReadVxsStream(stream, kMaxSignedFile, &file); ozu::Failed(code))
      return finish(code);
    // content | DER container | u32 container length | "VXS1"
    if (file.size() < 8 ||
        std::memcmp(file.data() + file.size() - 4, crypto::vxs::kContainerTag, 4) != 0)
      return finish(crypto::vxs::kNotSigned);
    // This is where the length field starts and the container ends. In a file of 1000 bytes it is
    // 992; with a length of 200 (C8 00 00 00) the container starts at 792, so checked becomes 792
    // and container 208.
    const std::size_t at = file.size() - 8;
    // Each byte is widened to an unsigned 32-bit value first; a plain uint8_t would be promoted to
    // int, and a top byte of 0x80 or more would be shifted into the sign bit.
    const std::uint32_t length = std::uint32_t{file[at]} | std::uint32_t{file[at + 1]} << 8 |
                                 std::uint32_t{file[at + 2]} << 16 |
                                 std::uint32_t{file[at + 3]} << 24;
    // A length equal to at is allowed and means empty content; a larger one would make the
    // subtraction below wrap around.
    if (length == 0 || length > at) {
      report->flags = crypto::vxs::flags::kMalformedContent;
      return finish(crypto::vxs::kNotSigned);
    }
    const std::size_t content = at - length;
    const unsigned char* p = file.data() + content;
    VxsOwned<CMS_ContentInfo> cms(d2i_CMS_ContentInfo(nullptr, &p, length));
    // d2i_CMS_ContentInfo moves p past what it parsed, so p has to land exactly on the length
    // field. Bytes left over after the structure make the container malformed.
    if (!cms || p != file.data() + at) {
      report->flags = crypto::vxs::flags::kMalformedContent;
      return finish(crypto::vxs::kNotSigned);
    }
    report->checked = content;
    report->container = std::uint64_t{length} + 8;
    report->flags = crypto::vxs::flags::kSigned;

    // CMS_verify copies a memory BIO's content into a BIO of its own and, in
    // binary mode, leaks that copy when the container's content cannot be
    // read (OpenSSL 3.0): the content reaches it through a buffering filter,
    // which it reads as it is.
    auto data = [&] {
      // Built anew on each call, because reading uses the chain up and CMS_verify runs twice over
      // the same content.
      VxsOwned<BIO> chain(BIO_new(BIO_f_buffer()));
      BIO* memory = BIO_new_mem_buf(file.data(), static_cast<int>(content));
      if (!chain || memory == nullptr) {
        // Not linked to the filter yet, so the chain's owner would not free it.
        BIO_free(memory);
        return VxsOwned<BIO>();
      }
      BIO_push(chain.get(), memory);
      return chain;
    };
    // The signature over the content first, then the signer's chain.
    if (CMS_verify(cms.get(), nullptr, nullptr, data().get(), nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
      // The first pass has no store and leaves the signer's certificate unjudged, which keeps a
      // signature failure apart from the trust failure of the second pass.
      report->flags |= crypto::vxs::flags::kSignatureValueNotMatched;
      return finish(crypto::vxs::kSignatureNotMatched);
    }
    auto store = AnchorStore(CollectTrustAnchors(locator()));
    if (!store ||
        CMS_verify(cms.get(), nullptr, store.get(), data().get(), nullptr, CMS_BINARY) != 1) {
      report->flags |= crypto::vxs::flags::kIncompleteChain;
      return finish(crypto::vxs::kUntrusted);
    }
    // The stack is the caller's to free, but the certificates in it belong to cms. OpenSSL knows
    // the signers only after a successful CMS_verify, hence the order.
    STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
    struct SignersFree {
      STACK_OF(X509) * s;
      ~SignersFree() { sk_X509_free(s); }
    } signers_free{signers};
    const int count = signers ? sk_X509_num(signers) : 0;
    if (count == 0) {
      report->flags |= crypto::vxs::flags::kIncompleteChain;
      return finish(crypto::vxs::kUntrusted);
    }
    auto lists = VxsService<crypto::vxs::IVxsCrlProvider>(locator());
    // Every signer has to pass; a single refusal fails the file. An empty purpose turns the
    // purpose check off.
    for (int i = 0; i < count; ++i) {
      X509* signer = sk_X509_value(signers, i);
      if (!purpose.empty() && !HasPurpose(signer, purpose)) {
        report->flags |= crypto::vxs::flags::kInvalidPurpose;
        return finish(crypto::vxs::kInvalidPurpose);
      }
      unsigned char* der = nullptr;
      const int der_length = i2d_X509(signer, &der);
      if (der_length <= 0) return finish(ozu::result::kUnexpected);
      const Blob certificate(der, der + der_length);
      OPENSSL_free(der);
      bool revoked = false;
      const result_t checked =
          lists ? lists->IsRevoked(certificate, &revoked) : ozu::result::kNotFound;
      // No provider and a provider without a list are treated alike, and the signer passes. Such a
      // file ends with code 0 and flags 0x13: kSigned 0x1, kTrusted 0x2 and
      // kRevocationCheckSkipped 0x10. A caller that depends on revocation has to look at the
      // flags.
      if (checked == ozu::result::kNotFound) {
        report->flags |= crypto::vxs::flags::kRevocationCheckSkipped;
      } else if (ozu::Failed(checked)) {
        return finish(checked);
      } else if (revoked) {
        report->flags |= crypto::vxs::flags::kRevoked;
        return finish(crypto::vxs::kRevoked);
      }
    }
    report->flags |= crypto::vxs::flags::kTrusted;
    return finish(0);
  } catch (...) {
    return finish(ozu::ResultFromCurrentExceptionWithLocator(locator(), "vxs\t"));
  }
}

result_t GetVxsSignatureServiceFactory(ozu::IServiceLocator* locator, std::uint32_t class_id,
                                       ozu::IObjectFactory** out) {
  return qel_env::GetFactoryOf<VxsSignatureService, kVxsSignatureServiceClass>(locator, class_id,
                                                                               out);
}

result_t GetVxsCrlProviderFactory(ozu::IServiceLocator* locator, std::uint32_t class_id,
                                  ozu::IObjectFactory** out) {
  return qel_env::GetFactoryOf<VxsCrlProvider, kVxsCrlProviderClass>(locator, class_id, out);
}

result_t VerifySignedBytes(ozu::IServiceLocator* locator, std::span<const std::uint8_t> file,
                           std::span<const std::uint8_t> purpose, std::size_t* content_size) {
  if (content_size == nullptr) return ozu::result::kInvalidArgument;
  *content_size = 0;
  // The same limit as in Verify, tested before the copy is made. It also lets the size be narrowed
  // to 32 bits for Write without loss.
  if (file.size() > kMaxSignedFile) return ozu::result::kInvalidSize;
  auto service = VxsService<crypto::vxs::IVxsService>(locator);
  if (!service) return ozu::result::kNotFound;
  ozu::objptr<crypto::vxs::ISignatureChecker> checker;
  if (const result_t code = service->CreateSignatureVerifier(1, 1, checker.Receive());
      ozu::Failed(code))
    return code;
  if (!checker) return ozu::result::kUnexpected;
  ozu::objptr<ozu::detail::MemoryIO> stream;
  if (const result_t code = ozu::CreateMemoryIO(locator, stream.Receive()); ozu::Failed(code))
    return code;
  std::uint32_t written = 0;
  if (const result_t code =
          stream->Write(file.data(), static_cast<std::uint32_t>(file.size()), &written);
      ozu::Failed(code))
    return code;
  // The container is found from the end of the file, so a partly written stream would be judged by
  // the wrong last bytes.
  if (written != file.size()) return ozu::result::kUnexpected;
  ozu::objptr<crypto::vxs::IVerificationResult> verified;
  if (const result_t code = checker->Verify(stream.get(), purpose, verified.Receive());
      ozu::Failed(code))
    return code;
  std::uint64_t size = 0;
  if (!verified) return ozu::result::kUnexpected;
  if (const result_t code = verified->GetCheckedContentSize(&size); ozu::Failed(code)) return code;
  // A checked size past the file would read beyond it: nothing is vouched for then.
  if (size > file.size()) return ozu::result::kUnexpected;
  *content_size = static_cast<std::size_t>(size);
  return 0;
}

ozu::objptr<ozu_utils::IConstuctorCaller> MakeVxsCrlStorageCaller(std::wstring folder) {
  return ozu::objptr<ozu_utils::IConstuctorCaller>::Attach(
      new VxsCrlStorageCaller(std::move(folder)));
}

}  // namespace VELTA::updater_helper
