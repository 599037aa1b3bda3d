/*
 * Keeps private keys in named containers, each backed by a file under the host root whose key
 * records are sealed with CryptProtectData, or held in memory only when the container is volatile.
 * Opening tries the process-wide map first and the disk second, so handles in one process share an
 * object, and a key change rewrites the whole file under the container's mutex. Certificates reach
 * their keys through the key provider property, checked against the public key. Where both locks
 * are needed, g_open_mutex is taken before a container's mutex; the reverse order could deadlock
 * with DeleteContainer.
 */
#include "platform/crypto/key_container.h"

#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/file_mode.h"
#include "platform/base/guid.h"
#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/base/text.h"
#include "platform/crypto/der_detail.h"
#include "platform/crypto/dpapi.h"
#include "platform/crypto/key_detail.h"
#include "platform/crypto/wincrypt.h"
#include "platform/crypto/x509_detail.h"

namespace platform::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using detail::ContainerPtr;
using detail::KeyContainer;
using detail::KeySlot;
using detail::SharedKey;

// Four bytes with no terminating zero, so it is copied and compared by length, never as a C
// string.
constexpr char kMagic[4] = {'V', 'K', 'C', '1'};
constexpr std::size_t kMaxContainerFile = 1024 * 1024;
// Bounds names passed in by callers and, in Reader::Text, the counts read from a file.
constexpr std::size_t kMaxNameUnits = 1024;

std::atomic<std::size_t> g_live_containers{0};

// Containers open in this process by name: every opening shares one object,
// and volatile ones are found only here.
std::mutex g_open_mutex;
// The weak references keep nothing alive: a volatile container is gone with its last handle. An
// expired entry stays until its name is looked up, deleted or remembered again.
std::map<std::wstring, std::weak_ptr<KeyContainer>> g_open;

// Key bytes are wiped before their memory goes back.
struct SecretBytes {
  Bytes bytes;
  ~SecretBytes() {
    // A plain memset just before the memory is freed could be optimized away; OPENSSL_cleanse is
    // not.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

std::filesystem::path MachineKeysFolder() {
  return HostRoot() / "crypto" / "MachineKeys";
}

// A container name only ever becomes this hash: it never reaches a path.
std::filesystem::path ContainerFile(std::wstring_view name) {
  // The exact name is hashed, so names differing only in case are different containers. The
  // 20-byte digest gives 40 hex digits, the length MachineContainers looks for.
  return MachineKeysFolder() / detail::HexUpper(detail::Sha1(Utf16LeEncode(name)));
}

bool EnsureFolder() {
  // The parent comes first because the second folder lies inside it; stopping at the first failure
  // leaves errno for the caller to convert.
  return CreateDirectoryWithMode(HostRoot() / "crypto", kOwnerOnlyFolderMode) &&
         CreateDirectoryWithMode(MachineKeysFolder(), kOwnerOnlyFolderMode);
}

void Put32(Bytes* out, DWORD v) {
  // Low byte first: 513 (0x0201) is written as 01 02 00 00.
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<std::uint8_t>(v >> shift));
}

void PutText(Bytes* out, std::wstring_view text) {
  const Bytes units = Utf16LeEncode(text);
  // Counts UTF-16 units, not bytes: "AB" encodes to four bytes, so 2 is written ahead of them.
  Put32(out, static_cast<DWORD>(units.size() / 2));
  out->insert(out->end(), units.begin(), units.end());
}

// Bounds-checked cursor over bytes it does not own, which must outlive it. The first failed read
// clears `ok`, and later reads then give 0 or nothing, so a caller may read a run of fields and
// test `ok` once.
struct Reader {
  const Bytes& b;
  std::size_t at = 0;
  bool ok = true;
  DWORD U32() {
    // `at` never passes the end, so the subtraction cannot wrap; with 10 bytes and `at` at 8, the
    // 2 left are too few and the read fails.
    if (!ok || b.size() - at < 4) {
      ok = false;
      return 0;
    }
    const DWORD v = static_cast<DWORD>(b[at]) | (static_cast<DWORD>(b[at + 1]) << 8) |
                    (static_cast<DWORD>(b[at + 2]) << 16) | (static_cast<DWORD>(b[at + 3]) << 24);
    at += 4;
    return v;
  }
  std::span<const std::uint8_t> Take(std::size_t size) {
    // Compares with what is left instead of adding to `at`, so a huge size from the file cannot
    // overflow past the check.
    if (!ok || b.size() - at < size) {
      ok = false;
      return {};
    }
    auto out = std::span<const std::uint8_t>(b).subspan(at, size);
    at += size;
    return out;
  }
  std::wstring Text() {
    const DWORD units = U32();
    if (units > kMaxNameUnits) ok = false;
    auto bytes = Take(std::size_t{units} * 2);
    return ok ? Utf16LeDecode(bytes.data(), bytes.size()) : std::wstring();
  }
};

// File: "VKC1", u32 provider type, name, provider name (u32 UTF-16 unit
// count and the units), u32 size and the protected key records. Key records
// (protected with the UTF-16LE name as entropy): u32 key slot (AT_KEYEXCHANGE or AT_SIGNATURE),
// u32 1 when exportable, u32 size and the PKCS #8 DER.
// Writes the container to its file, or to `path` when one is given.
DWORD Save(KeyContainer& c, const std::filesystem::path& path = {}) {
  // Volatile and deleted containers have no file to update, and that counts as success:
  // SetContainerKey then changes memory alone.
  if (!c.persisted) return 0;
  SecretBytes plain;
  for (const auto& [spec, slot] : c.slots) {
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(slot.key.get());
    if (p8 == nullptr) return static_cast<DWORD>(NTE_FAIL);
    unsigned char* der = nullptr;
    const int size = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (size <= 0) return static_cast<DWORD>(NTE_FAIL);
    Put32(&plain.bytes, spec);
    Put32(&plain.bytes, slot.exportable ? 1 : 0);
    Put32(&plain.bytes, static_cast<DWORD>(size));
    plain.bytes.insert(plain.bytes.end(), der, der + size);
    // This buffer holds the private key in clear, so it is wiped as it is freed; `plain` wipes its
    // own on every return.
    OPENSSL_clear_free(der, static_cast<std::size_t>(size));
  }
  // The name takes part in the sealing, so records moved into a container file of another name do
  // not open there.
  const Bytes entropy = Utf16LeEncode(c.name);
  std::vector<BYTE> sealed;
  if (!CryptProtectData(plain.bytes, L"", &entropy,
                        CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &sealed)) {
    return GetLastError();
  }
  Bytes file(kMagic, kMagic + 4);
  Put32(&file, c.provider_type);
  PutText(&file, c.name);
  PutText(&file, c.provider_name);
  Put32(&file, static_cast<DWORD>(sealed.size()));
  file.insert(file.end(), sealed.begin(), sealed.end());
  if (!EnsureFolder() ||
      !ReplaceStateFile(path.empty() ? ContainerFile(c.name) : path,
                        std::string_view(reinterpret_cast<const char*>(file.data()), file.size()),
                        kOwnerOnlyFileMode, true)) {
    return Win32FromErrno(errno);
  }
  return 0;
}

// The container in a file: its name must be the one asked for (else the
// file is someone else's and the answer is NTE_BAD_KEYSET).
DWORD Load(const std::filesystem::path& path, std::optional<std::wstring_view> expected,
           ContainerPtr* out) {
  auto file = detail::ReadBoundedFile(path, kMaxContainerFile);
  // Only a missing file means "no such container"; another failure, such as denied access, keeps
  // its own code.
  if (!file) return errno == ENOENT ? static_cast<DWORD>(NTE_BAD_KEYSET) : Win32FromErrno(errno);
  Reader r{*file};
  auto magic = r.Take(4);
  if (!r.ok || std::memcmp(magic.data(), kMagic, 4) != 0) return static_cast<DWORD>(NTE_BAD_KEYSET);
  auto c = std::make_shared<KeyContainer>();
  c->provider_type = r.U32();
  c->name = r.Text();
  c->provider_name = r.Text();
  const DWORD sealed_size = r.U32();
  auto sealed = r.Take(sealed_size);
  // Bytes left over after the sealed records refuse the file just as a short read does. Without an
  // expected name any name passes, and the caller must check it against the file name.
  if (!r.ok || r.at != file->size() || (expected && c->name != *expected)) {
    return static_cast<DWORD>(NTE_BAD_KEYSET);
  }
  const Bytes entropy = Utf16LeEncode(c->name);
  SecretBytes plain;
  if (!CryptUnprotectData(std::vector<BYTE>(sealed.begin(), sealed.end()), nullptr, &entropy,
                          CRYPTPROTECT_UI_FORBIDDEN, &plain.bytes)) {
    return static_cast<DWORD>(NTE_BAD_KEYSET);
  }
  Reader keys{plain.bytes};
  // Records follow one another with no count, so the loop must end exactly at the last byte; a
  // cut-off record clears `ok` and the whole container is refused, not loaded in part.
  while (keys.ok && keys.at < plain.bytes.size()) {
    const DWORD spec = keys.U32();
    const DWORD exportable = keys.U32();
    const DWORD size = keys.U32();
    auto der = keys.Take(size);
    if (!keys.ok) break;
    const unsigned char* p = der.data();
    // d2i moves the pointer it is given, hence the separate `p`. The decoded structure can be
    // freed once EVP_PKCS82PKEY has built a key from it.
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    EVP_PKEY* key = p8 == nullptr ? nullptr : EVP_PKCS82PKEY(p8);
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (key == nullptr || (spec != AT_KEYEXCHANGE && spec != AT_SIGNATURE)) {
      EVP_PKEY_free(key);
      return static_cast<DWORD>(NTE_BAD_KEYSET);
    }
    // The shared pointer takes over the key, so no free follows. A second record for the same slot
    // replaces the first.
    c->slots[spec] = KeySlot{detail::ShareKey(key), exportable == 1};
  }
  if (!keys.ok) return static_cast<DWORD>(NTE_BAD_KEYSET);
  *out = std::move(c);
  return 0;
}

ContainerPtr OpenInProcess(std::wstring_view name) {
  std::lock_guard lock(g_open_mutex);
  auto it = g_open.find(std::wstring(name));
  if (it == g_open.end()) return nullptr;
  if (auto live = it->second.lock()) return live;
  // The last handle is gone, so the stale entry is dropped and the caller turns to the disk.
  g_open.erase(it);
  return nullptr;
}

void Remember(const ContainerPtr& c) {
  std::lock_guard lock(g_open_mutex);
  // Assignment, not insert: an entry left by an expired or deleted container of this name must be
  // replaced.
  g_open[c->name] = c;
}

std::optional<std::wstring> PropertyContainer(PCCERT_CONTEXT context, DWORD* spec, DWORD* error) {
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
    *error = GetLastError();
    return std::nullopt;
  }
  // max_align_t elements align the buffer for the structure read from it. Rounding down and adding
  // one always covers `size`: with 32-byte elements, 100 bytes take 4, or 128 bytes.
  std::vector<std::max_align_t> buffer(size / sizeof(std::max_align_t) + 1);
  if (!CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(),
                                         &size)) {
    *error = GetLastError();
    return std::nullopt;
  }
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
  *spec = info->dwKeySpec;
  // Copied out, because the structure's pointers lead into `buffer`, which ends with this call.
  return std::wstring(info->pwszContainerName == nullptr ? L"" : info->pwszContainerName);
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The slot of the container whose key pairs with the public key (0: none).
DWORD PairedSlot(KeyContainer& c, EVP_PKEY* public_key, DWORD only_spec) {
  std::lock_guard lock(c.mutex);
  for (const auto& [spec, slot] : c.slots) {
    if (only_spec != 0 && spec != only_spec) continue;
    // EVP_PKEY_eq also returns negative values, for keys of different types for instance, so only
    // 1 is a match.
    if (EVP_PKEY_eq(slot.key.get(), public_key) == 1) return spec;
  }
  return 0;
}

}  // namespace

namespace detail {

// Takes over the caller's reference, which is released with the last copy; the caller must not
// free the key itself.
SharedKey ShareKey(EVP_PKEY* key) {
  return SharedKey(key, [](EVP_PKEY* k) { EVP_PKEY_free(k); });
}

KeyContainer::KeyContainer() {
  ++g_live_containers;
}
KeyContainer::~KeyContainer() {
  --g_live_containers;
}

DWORD CreateContainer(std::wstring_view name, std::wstring_view provider_name, DWORD type,
                      ContainerPtr* out) {
  if (name.empty() || name.size() > kMaxNameUnits) return static_cast<DWORD>(NTE_BAD_KEYSET);
  // Catches volatile containers too, whose names have no file for the link below to collide with.
  if (OpenInProcess(name)) return static_cast<DWORD>(NTE_EXISTS);
  if (!EnsureFolder()) return Win32FromErrno(errno);
  auto c = std::make_shared<KeyContainer>();
  c->name = name;
  c->provider_name = provider_name;
  c->provider_type = type;
  // Written whole under a private name and linked into place: of two
  // processes creating one container the second is told it exists, and no
  // reader ever meets a half-written one.
  const auto final_path = ContainerFile(name);
  auto staged = final_path;
  staged += L"." + FormatGuid(NewGuid(), GuidFormat::kPlainLower) + L".new";
  if (DWORD error = Save(*c, staged)) return error;
  // link fails with EEXIST when the target exists, where rename would silently replace the other
  // creator's container.
  const int linked = ::link(staged.c_str(), final_path.c_str());
  // Saved at once, since removing the staged file may change errno. That file goes in either case:
  // after a successful link it is just a second name for the same data.
  const int link_errno = errno;
  std::error_code ec;
  std::filesystem::remove(staged, ec);
  if (linked != 0) {
    return link_errno == EEXIST ? static_cast<DWORD>(NTE_EXISTS) : Win32FromErrno(link_errno);
  }
  Remember(c);
  *out = std::move(c);
  return 0;
}

DWORD OpenContainer(std::wstring_view name, ContainerPtr* out) {
  if (name.empty() || name.size() > kMaxNameUnits) return static_cast<DWORD>(NTE_BAD_KEYSET);
  if (auto live = OpenInProcess(name)) {
    // A container deleted by another process is gone for new openings here too.
    std::error_code ec;
    // Volatile containers have no file, so being open is enough. For a persisted one whose file
    // has gone, Load below reports NTE_BAD_KEYSET.
    if (!live->persisted || std::filesystem::exists(ContainerFile(name), ec)) {
      *out = std::move(live);
      return 0;
    }
  }
  ContainerPtr loaded;
  if (DWORD error = Load(ContainerFile(name), name, &loaded)) return error;
  Remember(loaded);
  *out = std::move(loaded);
  return 0;
}

DWORD DeleteContainer(std::wstring_view name) {
  if (name.empty() || name.size() > kMaxNameUnits) return static_cast<DWORD>(NTE_BAD_KEYSET);
  bool found = false;
  {
    // Handles still open keep their keys in memory only: a later change
    // through one never writes the deleted container back.
    std::lock_guard lock(g_open_mutex);
    auto it = g_open.find(std::wstring(name));
    if (it != g_open.end()) {
      if (auto live = it->second.lock()) {
        // Waits for a SetContainerKey in progress. Its file is either written before the flag
        // changes, and removed below, or not written at all.
        std::lock_guard container_lock(live->mutex);
        if (!live->persisted) found = true;
        live->persisted = false;
      }
      g_open.erase(it);
    }
  }
  std::error_code ec;
  // A missing file is no error here: remove returns false with `ec` clear, and `found` then
  // decides, staying true for a volatile container.
  if (std::filesystem::remove(ContainerFile(name), ec)) found = true;
  if (ec) return Win32FromErrno(ec.value());
  return found ? 0 : static_cast<DWORD>(NTE_BAD_KEYSET);
}

ContainerPtr NewVolatileContainer(std::wstring_view provider_name, DWORD type) {
  auto c = std::make_shared<KeyContainer>();
  c->name = FormatGuid(NewGuid(), GuidFormat::kBracesUpper);
  c->provider_name = provider_name;
  c->provider_type = type;
  c->persisted = false;
  Remember(c);
  return c;
}

DWORD SetContainerKey(KeyContainer& container, DWORD spec, SharedKey key, bool exportable) {
  std::lock_guard lock(container.mutex);
  // Kept for rollback: if the file cannot be written, memory goes back to the keys the file still
  // holds.
  auto previous = container.slots;
  container.slots[spec] = KeySlot{std::move(key), exportable};
  if (DWORD error = Save(container)) {
    container.slots = std::move(previous);
    return error;
  }
  return 0;
}

// Returns a copy that shares the key, so it stays usable after another thread replaces the slot.
// An empty slot comes back with a null key.
KeySlot ContainerKey(KeyContainer& container, DWORD spec) {
  std::lock_guard lock(container.mutex);
  auto it = container.slots.find(spec);
  return it == container.slots.end() ? KeySlot{} : it->second;
}

std::vector<ContainerPtr> MachineContainers() {
  std::vector<ContainerPtr> out;
  std::vector<std::wstring> seen;
  {
    std::lock_guard lock(g_open_mutex);
    for (const auto& [name, weak] : g_open) {
      // Persisted containers are left to the folder listing below, or they would appear twice. The
      // lock must end before that, as OpenContainer takes the same mutex.
      if (auto live = weak.lock(); live && !live->persisted) out.push_back(std::move(live));
    }
  }
  std::error_code ec;
  // With `ec` given, a folder not yet created yields no entries instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(MachineKeysFolder(), ec)) {
    if (entry.path().filename().string().size() != 40) continue;  // staged, not yet in place
    ContainerPtr c;
    // One unreadable or damaged file is passed over so that it does not hide the others.
    if (Load(entry.path(), std::nullopt, &c) != 0) continue;
    // The file must sit under its own name's hash.
    if (entry.path().filename() != ContainerFile(c->name).filename()) continue;
    ContainerPtr shared;
    // Prefers the object other handles in this process share; the copy just loaded serves if the
    // container cannot be opened any more.
    out.push_back(OpenContainer(c->name, &shared) == 0 ? shared : c);
  }
  return out;
}

}  // namespace detail

BOOL CryptFindCertificateKeyProvInfo(PCCERT_CONTEXT context, DWORD flags, void* /*reserved*/) {
  if (context == nullptr || context->pCertInfo == nullptr) return FailCall(ERROR_INVALID_PARAMETER);
  std::unique_ptr<EVP_PKEY, PkeyFree> public_key(
      detail::KeyOf(context->pCertInfo->SubjectPublicKeyInfo));
  if (!public_key) return FailCall(static_cast<DWORD>(NTE_BAD_PUBLIC_KEY));
  // Only a search limited to user containers stops here; with both flags, or neither, the
  // machine's are searched.
  if ((flags & CRYPT_FIND_MACHINE_KEYSET_FLAG) == 0 && (flags & CRYPT_FIND_USER_KEYSET_FLAG) != 0)
    return FailCall(static_cast<DWORD>(NTE_NO_KEY));  // users have no containers here
  DWORD spec = 0, error = 0;
  if (auto named = PropertyContainer(context, &spec, &error)) {
    ContainerPtr c;
    // A property that still leads to the matching key is left as it is. A `spec` of 0 accepts
    // either slot; a stale property falls through to the search, which overwrites it.
    if (detail::OpenContainer(*named, &c) == 0 && PairedSlot(*c, public_key.get(), spec) != 0) {
      return 1;
    }
  }
  for (const auto& c : detail::MachineContainers()) {
    const DWORD found = PairedSlot(*c, public_key.get(), 0);
    if (found == 0) continue;
    CRYPT_KEY_PROV_INFO info;
    // These point into the container, which `c` keeps alive until the property call returns.
    info.pwszContainerName = c->name.data();
    info.pwszProvName = c->provider_name.data();
    info.dwProvType = c->provider_type;
    info.dwFlags = CRYPT_MACHINE_KEYSET;
    info.dwKeySpec = found;
    return CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
  }
  return FailCall(static_cast<DWORD>(NTE_NO_KEY));
}

namespace detail {
EVP_PKEY* PropertyPrivateKey(PCCERT_CONTEXT context, DWORD* error) {
  DWORD spec = 0;
  const auto named = PropertyContainer(context, &spec, error);
  if (!named) return nullptr;
  ContainerPtr c;
  if ((*error = OpenContainer(*named, &c)) != 0) return nullptr;
  // With no slot named, the exchange key is tried first and the signature key second.
  KeySlot slot = ContainerKey(*c, spec == 0 ? AT_KEYEXCHANGE : spec);
  if (!slot.key && spec == 0) slot = ContainerKey(*c, AT_SIGNATURE);
  if (!slot.key) {
    *error = static_cast<DWORD>(NTE_NO_KEY);
    return nullptr;
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> public_key(KeyOf(context->pCertInfo->SubjectPublicKeyInfo));
  // The container may have been given another key since the property was set, so the pair is
  // checked before the key is handed out.
  if (!public_key || EVP_PKEY_eq(slot.key.get(), public_key.get()) != 1) {
    *error = static_cast<DWORD>(NTE_BAD_PUBLIC_KEY);
    return nullptr;
  }
  // `slot` drops its share on return, so the caller gets a reference of its own and must release
  // it with EVP_PKEY_free.
  EVP_PKEY_up_ref(slot.key.get());
  return slot.key.get();
}
}  // namespace detail

namespace crypto_testing {
// The open-container map holds weak references only, so a count that does not fall back means a
// ContainerPtr is still held somewhere.
std::size_t LiveKeyContainerCount() {
  return g_live_containers;
}
}  // namespace crypto_testing

}  // namespace platform::crypto
