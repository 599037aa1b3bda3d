#include "platform/crypto/cert_store.h"

#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/debug_output.h"
#include "platform/base/error.h"
#include "platform/base/file_mode.h"
#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/base/text.h"
#include "platform/crypto/der_detail.h"
#include "platform/crypto/flat_detail.h"
#include "platform/crypto/wincrypt.h"
#include "platform/crypto/wintrust.h"
#include "platform/crypto/x509_detail.h"
#include "platform/security/sid.h"
#include "platform/security/thread_token.h"
#include "platform/security/token.h"

namespace platform::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using detail::Flat;
using detail::NameDer;
using detail::ToLe;
using detail::TypeDer;

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr DWORD kInvalidArg = 0x80070057u;  // E_INVALIDARG
constexpr std::size_t kMaxPropertiesSize = 64 * 1024;
constexpr std::size_t kMaxStoreNameLength = 128;

std::mutex g_handles_mutex;
std::set<const void*> g_live;

// One certificate of a store, shared by every context of it.
struct Element {
  Bytes der;
  Bytes sha1;
  std::map<DWORD, Bytes> properties;  // key-provider information in its file form
  std::uint64_t sequence = 0;
};
using ElementPtr = std::shared_ptr<Element>;

struct Store {
  std::atomic<int> refs{1};
  std::mutex mutex;
  std::vector<ElementPtr> elements;
  std::filesystem::path folder;  // empty for a memory store
  bool read_only = false;
  std::uint64_t next_sequence = 1;
  std::vector<std::shared_ptr<void>> keep_alive;
};

void ReleaseStore(Store* store) {
  if (--store->refs == 0) {
    detail::UntrackHandle(store);
    delete store;
  }
}

Store* AsStore(HCERTSTORE handle) {
  return handle != nullptr && detail::IsLiveHandle(handle) ? static_cast<Store*>(handle) : nullptr;
}

ElementPtr NewElement(Bytes der) {
  auto element = std::make_shared<Element>();
  element->sha1 = detail::Sha1(der);
  element->der = std::move(der);
  return element;
}

// A certificate context: the flat CERT_CONTEXT/CERT_INFO pointing into the
// node's own copies.
struct CertNode : CERT_CONTEXT {
  CERT_INFO info;
  std::atomic<int> refs{1};
  Store* store = nullptr;
  ElementPtr element;
  Bytes der, serial, issuer, subject, signature_params, key_params, key_bits;
  std::string signature_oid, key_oid;
  std::vector<std::string> extension_oids;
  std::vector<Bytes> extension_values;
  std::vector<CERT_EXTENSION> extensions;
};

CertNode* AsNode(PCCERT_CONTEXT context) {
  return context != nullptr && detail::IsLiveHandle(context)
             ? const_cast<CertNode*>(static_cast<const CertNode*>(context))
             : nullptr;
}

CRYPTOAPI_BLOB Blob(Bytes& b) {
  return CRYPTOAPI_BLOB{static_cast<DWORD>(b.size()), b.empty() ? nullptr : b.data()};
}

PCCERT_CONTEXT NewContext(Store* store, const ElementPtr& element) {
  const Bytes& der = element->der;
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return nullptr;
  auto node = std::make_unique<CertNode>();
  node->der = der;
  node->serial = ToLe(X509_get0_serialNumber(x));
  node->issuer = NameDer(X509_get_issuer_name(x));
  node->subject = NameDer(X509_get_subject_name(x));
  const X509_ALGOR* sig = X509_get0_tbs_sigalg(x);
  const ASN1_OBJECT* sig_oid = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&sig_oid, &ptype, &pval, sig);
  node->signature_oid = detail::ObjText(sig_oid);
  if (sig->parameter != nullptr) node->signature_params = TypeDer(sig->parameter);
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(x);
  ASN1_OBJECT* key_oid = nullptr;
  const unsigned char* key = nullptr;
  int key_size = 0;
  X509_ALGOR* key_alg = nullptr;
  X509_PUBKEY_get0_param(&key_oid, &key, &key_size, &key_alg, pub);
  node->key_oid = detail::ObjText(key_oid);
  if (key_alg != nullptr && key_alg->parameter != nullptr) {
    node->key_params = TypeDer(key_alg->parameter);
  }
  node->key_bits.assign(key, key + key_size);
  const STACK_OF(X509_EXTENSION)* extensions = X509_get0_extensions(x);
  for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(extensions, i);
    node->extension_oids.push_back(detail::ObjText(X509_EXTENSION_get_object(ext)));
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    const auto* data = ASN1_STRING_get0_data(value);
    node->extension_values.emplace_back(data, data + ASN1_STRING_length(value));
    CERT_EXTENSION entry;
    entry.fCritical = X509_EXTENSION_get_critical(ext) > 0 ? 1 : 0;
    node->extensions.push_back(entry);
  }
  const auto not_before = detail::Asn1TimeToFileTime(X509_get0_notBefore(x));
  const auto not_after = detail::Asn1TimeToFileTime(X509_get0_notAfter(x));
  node->info.dwVersion = static_cast<DWORD>(X509_get_version(x));
  X509_free(x);

  CertNode& n = *node;
  for (std::size_t i = 0; i < n.extensions.size(); ++i) {
    n.extensions[i].pszObjId = n.extension_oids[i].data();
    n.extensions[i].Value = Blob(n.extension_values[i]);
  }
  n.info.cExtension = static_cast<DWORD>(n.extensions.size());
  n.info.rgExtension = n.extensions.empty() ? nullptr : n.extensions.data();
  n.info.SerialNumber = Blob(n.serial);
  n.info.SignatureAlgorithm.pszObjId = n.signature_oid.data();
  n.info.SignatureAlgorithm.Parameters = Blob(n.signature_params);
  n.info.Issuer = Blob(n.issuer);
  n.info.Subject = Blob(n.subject);
  n.info.NotBefore = ToFileTime(not_before.value_or(0));
  n.info.NotAfter = ToFileTime(not_after.value_or(0));
  n.info.SubjectPublicKeyInfo.Algorithm.pszObjId = n.key_oid.data();
  n.info.SubjectPublicKeyInfo.Algorithm.Parameters = Blob(n.key_params);
  n.info.SubjectPublicKeyInfo.PublicKey.cbData = static_cast<DWORD>(n.key_bits.size());
  n.info.SubjectPublicKeyInfo.PublicKey.pbData = n.key_bits.empty() ? nullptr : n.key_bits.data();
  n.dwCertEncodingType = kEncoding;
  n.pbCertEncoded = n.der.data();
  n.cbCertEncoded = static_cast<DWORD>(n.der.size());
  n.pCertInfo = &n.info;
  n.hCertStore = store;
  n.store = store;
  n.element = element;
  ++store->refs;
  detail::TrackHandle(static_cast<const CERT_CONTEXT*>(node.get()));
  return node.release();
}

// Whether one of the name's RDN values holds `text`, ignoring case.
bool NameValueContains(const CERT_NAME_BLOB& name, const std::wstring& text) {
  const unsigned char* p = name.pbData;
  X509_NAME* parsed = d2i_X509_NAME(nullptr, &p, static_cast<long>(name.cbData));
  if (parsed == nullptr) return false;
  const std::wstring wanted = ToLower(text);
  bool found = false;
  for (int i = 0; !found && i < X509_NAME_entry_count(parsed); ++i) {
    unsigned char* utf8 = nullptr;
    const int size =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(parsed, i)));
    if (size < 0) continue;
    const std::wstring value =
        ToLower(Utf8ToWide(std::string_view(reinterpret_cast<char*>(utf8), size)));
    OPENSSL_free(utf8);
    found = value.find(wanted) != std::wstring::npos;
  }
  X509_NAME_free(parsed);
  return found;
}

// --- Files of a store folder -------------------------------------------------

// <SHA1>.props: records of u32 property id, u32 1, u32 size, then the bytes,
// little-endian; the key-provider information is kept in the form below.
std::string SerializeProperties(const std::map<DWORD, Bytes>& properties) {
  std::string out;
  auto put32 = [&](DWORD v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(v >> shift));
  };
  for (const auto& [id, value] : properties) {
    put32(id);
    put32(1);
    put32(static_cast<DWORD>(value.size()));
    out.append(reinterpret_cast<const char*>(value.data()), value.size());
  }
  return out;
}

DWORD Le32(const std::uint8_t* p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) |
         (static_cast<DWORD>(p[2]) << 16) | (static_cast<DWORD>(p[3]) << 24);
}

std::optional<std::map<DWORD, Bytes>> ParseProperties(const Bytes& bytes) {
  std::map<DWORD, Bytes> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 12) return std::nullopt;
    const DWORD id = Le32(&bytes[at]);
    const DWORD size = Le32(&bytes[at + 8]);
    at += 12;
    if (size > bytes.size() - at || id == CERT_SHA1_HASH_PROP_ID) return std::nullopt;
    out[id] = Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  return out;
}

// Key-provider information: u32 flags, u32 provider type, u32 key
// slot (AT_KEYEXCHANGE or AT_SIGNATURE), then the container and the provider name, each as u32
// count of UTF-16 units and the UTF-16LE units.
Bytes SerializeKeyProvInfo(const CRYPT_KEY_PROV_INFO& info) {
  Bytes out;
  auto put32 = [&](DWORD v) {
    for (int shift = 0; shift < 32; shift += 8)
      out.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  put32(info.dwFlags);
  put32(info.dwProvType);
  put32(info.dwKeySpec);
  for (const wchar_t* text : {info.pwszContainerName, info.pwszProvName}) {
    const Bytes units = Utf16LeEncode(text == nullptr ? L"" : text);
    put32(static_cast<DWORD>(units.size() / 2));
    out.insert(out.end(), units.begin(), units.end());
  }
  return out;
}

struct KeyProvText {
  DWORD flags = 0, type = 0, spec = 0;
  std::wstring container, provider;
};

std::optional<KeyProvText> ParseKeyProvInfo(const Bytes& bytes) {
  if (bytes.size() < 12) return std::nullopt;
  KeyProvText out;
  out.flags = Le32(&bytes[0]);
  out.type = Le32(&bytes[4]);
  out.spec = Le32(&bytes[8]);
  std::size_t at = 12;
  for (std::wstring* text : {&out.container, &out.provider}) {
    if (bytes.size() - at < 4) return std::nullopt;
    const std::size_t units = Le32(&bytes[at]);
    at += 4;
    if (units > (bytes.size() - at) / 2) return std::nullopt;
    *text = Utf16LeDecode(bytes.data() + at, units * 2);
    at += units * 2;
  }
  if (at != bytes.size()) return std::nullopt;
  return out;
}

// Folders of the stores are owner-only, from "certstore" down.
bool EnsureStoreFolder(const std::filesystem::path& folder) {
  const auto top = HostRoot() / "certstore";
  std::vector<std::filesystem::path> levels;
  for (auto p = folder; !p.empty() && p != top.parent_path(); p = p.parent_path()) {
    levels.insert(levels.begin(), p);
    if (p == top) break;
  }
  for (const auto& level : levels) {
    if (!CreateDirectoryWithMode(level, kOwnerOnlyFolderMode)) return false;
  }
  return true;
}

std::filesystem::path CertFile(const std::filesystem::path& folder, const Element& element) {
  return folder / (detail::HexUpper(element.sha1) + L".cer");
}
std::filesystem::path PropsFile(const std::filesystem::path& folder, const Element& element) {
  return folder / (detail::HexUpper(element.sha1) + L".props");
}

std::string_view AsText(const Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

DWORD WriteProperties(const std::filesystem::path& folder, const Element& element) {
  const auto path = PropsFile(folder, element);
  if (element.properties.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return ec ? Win32FromErrno(ec.value()) : 0;
  }
  if (!ReplaceStateFile(path, SerializeProperties(element.properties), kOwnerOnlyFileMode))
    return Win32FromErrno(errno);
  return 0;
}

// The certificate file goes first: properties without their certificate
// are never read.
DWORD WriteElement(const std::filesystem::path& folder, const Element& element) {
  if (!EnsureStoreFolder(folder)) return Win32FromErrno(errno);
  if (!ReplaceStateFile(CertFile(folder, element), AsText(element.der), kOwnerOnlyFileMode))
    return Win32FromErrno(errno);
  return WriteProperties(folder, element);
}

DWORD RemoveElement(const std::filesystem::path& folder, const Element& element) {
  std::error_code ec;
  std::filesystem::remove(CertFile(folder, element), ec);
  if (ec) return Win32FromErrno(ec.value());
  std::filesystem::remove(PropsFile(folder, element), ec);
  return 0;
}

bool IsHexName(const std::wstring& stem) {
  return stem.size() == 40 && std::all_of(stem.begin(), stem.end(), [](wchar_t c) {
           return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F') || (c >= L'a' && c <= L'f');
         });
}

void Skip(const std::filesystem::path& file, const wchar_t* why) {
  OutputDebugStringW(L"certificate store: " + file.wstring() + L" skipped: " + why);
}

std::vector<ElementPtr> LoadFolder(const std::filesystem::path& folder) {
  std::vector<ElementPtr> out;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".cer") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const std::wstring stem = file.stem().wstring();
    auto der = detail::ReadBoundedFile(file, kMaxCertificateSize);
    if (!der) {
      Skip(file, L"unreadable, too large or writable by another account");
      continue;
    }
    auto element = NewElement(std::move(*der));
    if (!IsHexName(stem) || !EqualsNoCase(stem, detail::HexUpper(element->sha1))) {
      Skip(file, L"its SHA-1 is not its name");
      continue;
    }
    if (!detail::FromDer(element->der)) {
      Skip(file, L"no certificate");
      continue;
    }
    const auto props_file = folder / (stem + L".props");
    if (auto props = detail::ReadBoundedFile(props_file, kMaxPropertiesSize)) {
      if (auto parsed = ParseProperties(*props)) {
        element->properties = std::move(*parsed);
      } else {
        Skip(props_file, L"malformed properties");
      }
    }
    out.push_back(std::move(element));
  }
  return out;
}

// --- Opening -----------------------------------------------------------------

bool SafeStoreName(std::wstring_view name) {
  return !name.empty() && name.size() <= kMaxStoreNameLength && name != L"." && name != L".." &&
         name.find_first_of(std::wstring_view(L"/\\\0:", 4)) == std::wstring_view::npos;
}

std::optional<std::wstring> CurrentUserSid() {
  security::Token token;
  if (security::OpenThreadToken(security::TOKEN_QUERY, true, &token) != 0 &&
      security::OpenCurrentProcessToken(security::TOKEN_QUERY, &token) != 0) {
    return std::nullopt;
  }
  security::Sid sid;
  if (security::GetTokenUser(token, &sid) != 0) return std::nullopt;
  return security::ConvertSidToStringSid(sid);
}

HCERTSTORE NewStore(std::vector<ElementPtr> elements, std::filesystem::path folder,
                    bool read_only) {
  auto* store = new Store;
  for (auto& element : elements) element->sequence = store->next_sequence++;
  store->elements = std::move(elements);
  store->folder = std::move(folder);
  store->read_only = read_only;
  detail::TrackHandle(store);
  return store;
}

// The element of the store with this SHA-1.
std::vector<ElementPtr>::iterator FindElement(Store* store, const Bytes& sha1) {
  return std::find_if(store->elements.begin(), store->elements.end(),
                      [&](const ElementPtr& e) { return e->sha1 == sha1; });
}

BOOL AddElement(Store* store, Bytes der, const std::map<DWORD, Bytes>& properties,
                DWORD disposition, PCCERT_CONTEXT* added) {
  if (added != nullptr) *added = nullptr;
  if (disposition < CERT_STORE_ADD_NEW ||
      disposition > CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES) {
    return FailCall(kInvalidArg);
  }
  if (store->read_only) return FailCall(E_ACCESSDENIED_CODE);
  auto element = NewElement(std::move(der));
  element->properties = properties;
  std::unique_lock lock(store->mutex);
  auto it = FindElement(store, element->sha1);
  const bool keeps_one = !store->folder.empty() || disposition != CERT_STORE_ADD_ALWAYS;
  if (it != store->elements.end() && keeps_one) {
    if (disposition == CERT_STORE_ADD_NEW) return FailCall(CRYPT_E_EXISTS);
    if (disposition == CERT_STORE_ADD_USE_EXISTING) {
      auto merged = (*it)->properties;
      for (const auto& [id, value] : properties) merged.emplace(id, value);
      if (merged != (*it)->properties) {
        Element probe = **it;
        probe.properties = merged;
        if (!store->folder.empty()) {
          if (DWORD error = WriteProperties(store->folder, probe)) return FailCall(error);
        }
        (*it)->properties = std::move(merged);
      }
      element = *it;
    } else {
      if (disposition == CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES) {
        for (const auto& [id, value] : (*it)->properties) element->properties.emplace(id, value);
      }
      if (!store->folder.empty()) {
        if (DWORD error = WriteElement(store->folder, *element)) return FailCall(error);
      }
      element->sequence = store->next_sequence++;
      *it = element;
    }
  } else {
    if (!store->folder.empty()) {
      if (DWORD error = WriteElement(store->folder, *element)) return FailCall(error);
    }
    element->sequence = store->next_sequence++;
    store->elements.push_back(element);
  }
  lock.unlock();
  if (added != nullptr) *added = NewContext(store, element);
  SetLastError(0);
  return 1;
}

// Bytes checked before any parser sees them: CertCreateCertificateContext's codes.
DWORD CheckCertificateBytes(const BYTE* encoded, DWORD size, Bytes* der) {
  if (encoded == nullptr || size == 0) return CRYPT_E_ASN1_EOD;
  if (size > kMaxCertificateSize) return CRYPT_E_ASN1_LARGE;
  const std::span<const std::uint8_t> bytes(encoded, size);
  if (bytes[0] != 0x30) return CRYPT_E_ASN1_BADTAG;
  auto outer = detail::ReadTlv(bytes, 0, bytes.size());
  if (!outer) return CRYPT_E_ASN1_EOD;
  der->assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(outer->end()));
  if (!detail::FromDer(*der)) return CRYPT_E_ASN1_CORRUPT;
  return 0;
}

}  // namespace

HCERTSTORE CertOpenStore(const char* provider, DWORD /*encoding*/, ULONG_PTR /*crypt_provider*/,
                         DWORD flags, const void* para) {
  if (provider == CERT_STORE_PROV_MEMORY) return NewStore({}, {}, false);
  if (provider != CERT_STORE_PROV_SYSTEM_W || para == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::wstring_view name(static_cast<const wchar_t*>(para));
  if (!SafeStoreName(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::filesystem::path folder;
  const DWORD location = flags & CERT_SYSTEM_STORE_LOCATION_MASK;
  if (location == CERT_SYSTEM_STORE_LOCAL_MACHINE) {
    folder = SystemStoreFolder(name);
  } else if (location == CERT_SYSTEM_STORE_CURRENT_USER) {
    const auto sid = CurrentUserSid();
    if (!sid) {
      SetLastError(ERROR_NO_TOKEN);
      return nullptr;
    }
    folder = HostRoot() / "certstore" / "Users" / std::filesystem::path(*sid) /
             SystemStoreFolder(name).filename();
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::error_code ec;
  const bool exists = std::filesystem::is_directory(folder, ec);
  if ((flags & CERT_STORE_OPEN_EXISTING_FLAG) != 0 && !exists) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if ((flags & CERT_STORE_CREATE_NEW_FLAG) != 0 && exists) {
    SetLastError(ERROR_FILE_EXISTS);
    return nullptr;
  }
  const bool read_only = (flags & CERT_STORE_READONLY_FLAG) != 0;
  if ((flags & CERT_STORE_CREATE_NEW_FLAG) != 0 && !read_only && !EnsureStoreFolder(folder)) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  return NewStore(exists ? LoadFolder(folder) : std::vector<ElementPtr>{}, folder, read_only);
}

BOOL CertCloseStore(HCERTSTORE handle, DWORD flags) {
  if (handle == nullptr) return 1;
  Store* store = AsStore(handle);
  if (store == nullptr) return FailCall(ERROR_INVALID_HANDLE);
  const bool pending = store->refs > 1;
  ReleaseStore(store);
  if (pending && (flags & CERT_CLOSE_STORE_CHECK_FLAG) != 0) return FailCall(CRYPT_E_PENDING_CLOSE);
  return 1;
}

BOOL CertAddCertificateContextToStore(HCERTSTORE handle, PCCERT_CONTEXT context, DWORD disposition,
                                      PCCERT_CONTEXT* added) {
  Store* store = AsStore(handle);
  CertNode* node = AsNode(context);
  if (store == nullptr || node == nullptr) return FailCall(ERROR_INVALID_HANDLE);
  std::map<DWORD, Bytes> properties;
  {
    std::lock_guard lock(node->store->mutex);
    properties = node->element->properties;
  }
  return AddElement(store, node->der, properties, disposition, added);
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE handle, DWORD /*encoding*/, const BYTE* encoded,
                                      DWORD encoded_size, DWORD disposition,
                                      PCCERT_CONTEXT* added) {
  Store* store = AsStore(handle);
  if (store == nullptr) return FailCall(ERROR_INVALID_HANDLE);
  Bytes der;
  if (DWORD error = CheckCertificateBytes(encoded, encoded_size, &der)) return FailCall(error);
  return AddElement(store, std::move(der), {}, disposition, added);
}

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT context) {
  CertNode* node = AsNode(context);
  if (node == nullptr) return FailCall(ERROR_INVALID_HANDLE);
  Store* store = node->store;
  DWORD error = 0;
  if (store->read_only) {
    error = E_ACCESSDENIED_CODE;
  } else {
    std::lock_guard lock(store->mutex);
    auto it = std::find(store->elements.begin(), store->elements.end(), node->element);
    if (it != store->elements.end()) {
      if (!store->folder.empty()) error = RemoveElement(store->folder, **it);
      if (error == 0) store->elements.erase(it);
    }
  }
  CertFreeCertificateContext(context);
  if (error != 0) return FailCall(error);
  SetLastError(0);
  return 1;
}

PCCERT_CONTEXT CertCreateCertificateContext(DWORD /*encoding*/, const BYTE* encoded,
                                            DWORD encoded_size) {
  Bytes der;
  if (DWORD error = CheckCertificateBytes(encoded, encoded_size, &der)) {
    SetLastError(error);
    return nullptr;
  }
  auto* store = static_cast<Store*>(NewStore({NewElement(std::move(der))}, {}, false));
  PCCERT_CONTEXT context = NewContext(store, store->elements.front());
  ReleaseStore(store);
  return context;
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE handle, DWORD /*encoding*/,
                                          DWORD /*find_flags*/, DWORD find_type, const void* para,
                                          PCCERT_CONTEXT previous) {
  Store* store = AsStore(handle);
  if (store == nullptr || (previous != nullptr && AsNode(previous) == nullptr)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const bool known = find_type == CERT_FIND_ANY || find_type == CERT_FIND_SHA1_HASH ||
                     find_type == CERT_FIND_SUBJECT_STR_W || find_type == CERT_FIND_SUBJECT_CERT;
  if (!known || (find_type != CERT_FIND_ANY && para == nullptr)) {
    CertFreeCertificateContext(previous);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::uint64_t after = 0;
  if (previous != nullptr) {
    after = AsNode(previous)->element->sequence;
    CertFreeCertificateContext(previous);
  }
  std::vector<ElementPtr> candidates;
  {
    std::lock_guard lock(store->mutex);
    for (const auto& element : store->elements) {
      if (element->sequence > after) candidates.push_back(element);
    }
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const ElementPtr& a, const ElementPtr& b) { return a->sequence < b->sequence; });
  for (const auto& element : candidates) {
    if (find_type == CERT_FIND_SHA1_HASH) {
      const auto* hash = static_cast<const CRYPT_HASH_BLOB*>(para);
      if (hash->cbData != element->sha1.size() ||
          std::memcmp(hash->pbData, element->sha1.data(), hash->cbData) != 0) {
        continue;
      }
    }
    PCCERT_CONTEXT context = NewContext(store, element);
    if (context == nullptr) continue;
    bool match = true;
    if (find_type == CERT_FIND_SUBJECT_CERT) {
      const CERT_INFO& info = *context->pCertInfo;
      match = detail::SameIssuerSerial(
          *static_cast<const CERT_INFO*>(para),
          std::span<const std::uint8_t>(info.Issuer.pbData, info.Issuer.cbData),
          std::span<const std::uint8_t>(info.SerialNumber.pbData, info.SerialNumber.cbData));
    } else if (find_type == CERT_FIND_SUBJECT_STR_W) {
      match = NameValueContains(context->pCertInfo->Subject, static_cast<const wchar_t*>(para));
    }
    if (match) return context;
    CertFreeCertificateContext(context);
  }
  SetLastError(CRYPT_E_NOT_FOUND);
  return nullptr;
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous) {
  return CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_ANY, nullptr, previous);
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context) {
  CertNode* node = AsNode(context);
  if (node == nullptr) return nullptr;
  ++node->refs;
  return context;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
  if (context == nullptr) return 1;
  CertNode* node = AsNode(context);
  if (node == nullptr) return FailCall(ERROR_INVALID_HANDLE);
  if (--node->refs == 0) {
    detail::UntrackHandle(context);
    Store* store = node->store;
    delete node;
    ReleaseStore(store);
  }
  return 1;
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT context, DWORD prop_id, DWORD /*flags*/,
                                       const void* data) {
  CertNode* node = AsNode(context);
  if (node == nullptr) return FailCall(ERROR_INVALID_HANDLE);
  if (prop_id == 0 || prop_id == CERT_SHA1_HASH_PROP_ID) return FailCall(kInvalidArg);
  std::optional<Bytes> value;
  if (data != nullptr) {
    if (prop_id == CERT_KEY_PROV_INFO_PROP_ID) {
      value = SerializeKeyProvInfo(*static_cast<const CRYPT_KEY_PROV_INFO*>(data));
    } else {
      const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(data);
      value = Bytes(blob->pbData, blob->pbData + blob->cbData);
    }
  }
  Store* store = node->store;
  std::lock_guard lock(store->mutex);
  Element probe = *node->element;
  if (value) {
    probe.properties[prop_id] = *value;
  } else {
    probe.properties.erase(prop_id);
  }
  const bool stored = std::find(store->elements.begin(), store->elements.end(), node->element) !=
                      store->elements.end();
  if (stored && !store->folder.empty() && !store->read_only) {
    if (DWORD error = WriteProperties(store->folder, probe)) return FailCall(error);
  }
  node->element->properties = std::move(probe.properties);
  return 1;
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD prop_id, void* data,
                                       DWORD* size) {
  CertNode* node = AsNode(context);
  if (node == nullptr) return FailCall(ERROR_INVALID_HANDLE);
  if (size == nullptr) return FailCall(ERROR_INVALID_PARAMETER);
  if (prop_id == CERT_SHA1_HASH_PROP_ID) {
    return detail::ProduceBytes(static_cast<BYTE*>(data), size, node->element->sha1);
  }
  Bytes value;
  {
    std::lock_guard lock(node->store->mutex);
    auto it = node->element->properties.find(prop_id);
    if (it == node->element->properties.end()) return FailCall(CRYPT_E_NOT_FOUND);
    value = it->second;
  }
  if (prop_id != CERT_KEY_PROV_INFO_PROP_ID) {
    return detail::ProduceBytes(static_cast<BYTE*>(data), size, value);
  }
  const auto info = ParseKeyProvInfo(value);
  if (!info) return FailCall(CRYPT_E_NOT_FOUND);
  return detail::Produce(data, size, [&](Flat& flat) {
    auto* out = flat.New<CRYPT_KEY_PROV_INFO>();
    CRYPT_KEY_PROV_INFO v;
    v.pwszContainerName = flat.Wide(info->container);
    v.pwszProvName = flat.Wide(info->provider);
    v.dwProvType = info->type;
    v.dwFlags = info->flags;
    v.dwKeySpec = info->spec;
    if (out != nullptr) *out = v;
  });
}

CERT_EXTENSION* CertFindExtension(const char* oid, DWORD count, CERT_EXTENSION* extensions) {
  if (oid == nullptr || (count != 0 && extensions == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  for (DWORD i = 0; i < count; ++i) {
    if (extensions[i].pszObjId != nullptr && std::strcmp(extensions[i].pszObjId, oid) == 0)
      return &extensions[i];
  }
  SetLastError(CRYPT_E_NOT_FOUND);
  return nullptr;
}

std::vector<std::vector<std::uint8_t>> ReadStoreCertificates(std::wstring_view store) {
  std::vector<Bytes> out;
  for (const auto& element : LoadFolder(SystemStoreFolder(store))) out.push_back(element->der);
  return out;
}

namespace detail {
void TrackHandle(const void* p) {
  std::lock_guard lock(g_handles_mutex);
  g_live.insert(p);
}
bool UntrackHandle(const void* p) {
  std::lock_guard lock(g_handles_mutex);
  return g_live.erase(p) == 1;
}
bool IsLiveHandle(const void* p) {
  std::lock_guard lock(g_handles_mutex);
  return g_live.count(p) == 1;
}

void* NewMemoryStore(std::vector<std::vector<std::uint8_t>> certificates) {
  std::vector<ElementPtr> elements;
  for (auto& der : certificates) elements.push_back(NewElement(std::move(der)));
  return NewStore(std::move(elements), {}, false);
}

void KeepWithStore(void* store, std::shared_ptr<void> object) {
  if (Store* s = AsStore(store)) {
    std::lock_guard lock(s->mutex);
    s->keep_alive.push_back(std::move(object));
  }
}
}  // namespace detail

namespace crypto_testing {
std::size_t LiveCryptObjectCount() {
  std::lock_guard lock(g_handles_mutex);
  return g_live.size();
}

void AddStoreCertificate(std::wstring_view store, const std::vector<std::uint8_t>& der) {
  const std::wstring name(store);
  HCERTSTORE handle = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0,
                                    CERT_SYSTEM_STORE_LOCAL_MACHINE, name.c_str());
  CertAddEncodedCertificateToStore(handle, kEncoding, der.data(), static_cast<DWORD>(der.size()),
                                   CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CertCloseStore(handle, 0);
}
}  // namespace crypto_testing

}  // namespace platform::crypto
