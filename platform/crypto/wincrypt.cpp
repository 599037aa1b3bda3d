/*
 * Implements the CryptoAPI provider and RSA key calls on top of OpenSSL. Callers hold plain
 * numbers, which one mutex-guarded table maps to reference-counted providers and shared key
 * objects. Every key keeps a reference to its provider, taken before the key is stored and given
 * back by CryptDestroyKey, so a provider outlives a release as long as keys remain. Blobs and
 * ciphertext are little-endian at this interface, and the encryption calls reverse the bytes on
 * the way to and from OpenSSL. Failures are reported through FailCall.
 */
#include "platform/crypto/wincrypt.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/base/error.h"
#include "platform/crypto/key_detail.h"

namespace platform::crypto {

namespace {

// OpenSSL frees its global state at exit, from the handler it registers the
// first time it is initialized, and exit handlers run in the reverse order of
// registration. A thread pool made before that first use joins its threads
// after that clean-up: the per-thread state OpenSSL keeps for a pool thread
// that called into it (its error queue, its random generators; an RSA
// decryption makes both) is then freed by no one. Initialized while the
// program loads, before any pool or handle table of ours exists, OpenSSL is
// cleaned up last: each pool thread frees its own state as it ends, and keys
// left in the handle table are freed while OpenSSL still runs.
struct InitializeOpenSslFirst {
  InitializeOpenSslFirst() { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr); }
} initialize_openssl_first;

// These deleters tie each OpenSSL object to a unique_ptr, so the many early returns below free it
// without further code.
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Held by shared_ptr: a call that has looked the key up can finish even if another thread destroys
// the handle meanwhile.
struct KeyObject {
  // The handle stands for one counted reference to the provider, not just a note of where the key
  // came from.
  HCRYPTPROV provider = 0;
  // Kept beside the OpenSSL key, which does not distinguish exchange from signature keys, and
  // written into exported blobs.
  ALG_ID algorithm = CALG_RSA_KEYX;
  PkeyPtr pkey;
  bool has_private = false;
  // Restricts the export of the private half only. The public half can be exported from any key.
  bool exportable = false;
};

struct Provider {
  // One for the acquired context, one for each live key and one for each CryptContextAddRef.
  int refs = 1;
  detail::ContainerPtr container;  // null for an ephemeral context
};

// One mutex guards the counter and both maps. It is not recursive, so no function may call another
// that locks it while holding it.
struct Table {
  std::mutex mutex;
  // Providers and keys draw from the same counter, so a number is never valid as both, and 0 stays
  // free to mean no handle. A destroyed handle is not handed out again.
  ULONG_PTR next = 0x1000;
  std::map<ULONG_PTR, Provider> providers;
  std::map<ULONG_PTR, std::shared_ptr<KeyObject>> keys;
};

Table& Handles() {
  // Built on first use, safely even when several threads arrive at once, and destroyed at exit
  // together with any keys left in it.
  static Table table;
  return table;
}

// Returns a shared copy made under the lock, or null for an unknown handle. Callers then do the
// slow RSA work without holding the lock.
std::shared_ptr<KeyObject> FindKey(HCRYPTKEY key) {
  Table& t = Handles();
  std::lock_guard lock(t.mutex);
  auto it = t.keys.find(key);
  return it == t.keys.end() ? nullptr : it->second;
}

// Looks up and counts in one locked step, so the provider cannot vanish in between. False means
// the handle is unknown or already released.
bool AddProviderRef(HCRYPTPROV provider) {
  Table& t = Handles();
  std::lock_guard lock(t.mutex);
  auto it = t.providers.find(provider);
  if (it == t.providers.end()) return false;
  ++it->second.refs;
  return true;
}

HCRYPTPROV NewProvider(detail::ContainerPtr container) {
  Table& t = Handles();
  std::lock_guard lock(t.mutex);
  const HCRYPTPROV handle = t.next++;
  t.providers.emplace(handle, Provider{1, std::move(container)});
  return handle;
}

// The caller must have taken the provider reference already, since CryptDestroyKey will drop one
// for each key stored here.
HCRYPTKEY StoreKey(std::shared_ptr<KeyObject> key) {
  Table& t = Handles();
  std::lock_guard lock(t.mutex);
  HCRYPTKEY handle = t.next++;
  t.keys.emplace(handle, std::move(key));
  return handle;
}

// A key object for a container's slot, holding its own reference of the key.
HCRYPTKEY NewKeyHandle(HCRYPTPROV provider, DWORD spec, const detail::KeySlot& slot) {
  auto object = std::make_shared<KeyObject>();
  object->provider = provider;
  // Any key spec other than AT_SIGNATURE counts as the exchange key.
  object->algorithm = spec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX;
  object->has_private = true;
  object->exportable = slot.exportable;
  // The slot and the new object each free the key when they go away. Without the extra reference
  // the second of them would free it again.
  EVP_PKEY_up_ref(slot.key.get());
  object->pkey.reset(slot.key.get());
  return StoreKey(std::move(object));
}

DWORD ModulusBytes(const KeyObject& key) {
  // Also the size of one ciphertext block: 256 for a 2048-bit key.
  return static_cast<DWORD>(EVP_PKEY_get_size(key.pkey.get()));
}

// CryptoAPI keeps RSA numbers little-endian; OpenSSL works big-endian.
void Reverse(BYTE* data, DWORD length) {
  std::reverse(data, data + length);
}

// Checks the fixed fields and the total size before OpenSSL sees the blob, so that each kind of
// damage gets its own error code. On failure it fills in *failure, and *type may be set or not.
bool ValidBlobHeader(const BYTE* data, DWORD length, BYTE* type, DWORD* failure) {
  // 8 bytes of BLOBHEADER and 12 of RSAPUBKEY. Everything read below lies within these 20 bytes.
  if (data == nullptr || length < 8 + 12) {
    *failure = static_cast<DWORD>(NTE_BAD_DATA);
    return false;
  }
  *type = data[0];
  if (*type != PUBLICKEYBLOB && *type != PRIVATEKEYBLOB) {
    *failure = static_cast<DWORD>(NTE_BAD_TYPE);
    return false;
  }
  if (data[1] != CUR_BLOB_VERSION) {
    *failure = static_cast<DWORD>(NTE_BAD_VER);
    return false;
  }
  // Little-endian: the bytes 00 A4 00 00 give 0xA400, the exchange algorithm.
  ALG_ID alg = static_cast<ALG_ID>(data[4]) | (static_cast<ALG_ID>(data[5]) << 8) |
               (static_cast<ALG_ID>(data[6]) << 16) | (static_cast<ALG_ID>(data[7]) << 24);
  if (alg != CALG_RSA_KEYX && alg != CALG_RSA_SIGN) {
    *failure = static_cast<DWORD>(NTE_BAD_ALGID);
    return false;
  }
  // The magic must agree with the blob type, so a private blob relabelled as public is caught
  // here.
  const char* magic = *type == PUBLICKEYBLOB ? "RSA1" : "RSA2";
  if (std::memcmp(data + 8, magic, 4) != 0) {
    *failure = static_cast<DWORD>(NTE_BAD_DATA);
    return false;
  }
  DWORD bits = static_cast<DWORD>(data[12]) | (static_cast<DWORD>(data[13]) << 8) |
               (static_cast<DWORD>(data[14]) << 16) | (static_cast<DWORD>(data[15]) << 24);
  // A multiple of 16 keeps both the modulus and the half-length numbers at whole bytes. The upper
  // bound also keeps the size computed next small.
  if (bits < 384 || bits > 16384 || bits % 16 != 0) {
    *failure = static_cast<DWORD>(NTE_BAD_DATA);
    return false;
  }
  // For 2048 bits a public blob has 20 + 256 = 276 bytes. A private one adds 5 * 128 for the
  // half-length numbers and 256 for the private exponent, 1172 in all.
  std::uint64_t expected = 20ull + bits / 8;
  if (*type == PRIVATEKEYBLOB) expected += 5ull * (bits / 16) + bits / 8;
  // The size must match exactly, so both a truncated blob and one with trailing bytes are refused.
  if (length != expected) {
    *failure = static_cast<DWORD>(NTE_BAD_DATA);
    return false;
  }
  return true;
}

}  // namespace

// Takes one of three paths: an ephemeral context without a container, the deletion of a container,
// or the opening or creation of one. *provider is written on success only.
BOOL CryptAcquireContext(HCRYPTPROV* provider, const wchar_t* container,
                         const wchar_t* provider_name, DWORD provider_type, DWORD flags) {
  if (provider == nullptr) return FailCall(ERROR_INVALID_PARAMETER);
  if (provider_type != PROV_RSA_FULL && provider_type != PROV_RSA_AES &&
      provider_type != PROV_RSA_SCHANNEL) {
    return FailCall(NTE_BAD_TYPE);
  }
  constexpr DWORD kKnown = CRYPT_VERIFYCONTEXT | CRYPT_SILENT | CRYPT_NEWKEYSET |
                           CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET;
  if (flags & ~kKnown) return FailCall(NTE_BAD_FLAGS);
  const bool named = container != nullptr && *container != 0;
  // The constant covers several bits, so the whole mask is compared and not just tested for a
  // non-zero overlap.
  if ((flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT) {
    // An ephemeral context has no container, so a name or a request to create or delete one
    // contradicts it.
    if (named || (flags & (CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET)) != 0)
      return FailCall(NTE_BAD_FLAGS);
    *provider = NewProvider(nullptr);
    return TRUE;
  }
  // Only named machine containers exist here. A missing name or a per-user request is answered as
  // a keyset that cannot be found.
  if (!named || (flags & CRYPT_MACHINE_KEYSET) == 0) return FailCall(NTE_BAD_KEYSET);
  if ((flags & CRYPT_NEWKEYSET) != 0 && (flags & CRYPT_DELETEKEYSET) != 0)
    return FailCall(NTE_BAD_FLAGS);
  if ((flags & CRYPT_DELETEKEYSET) != 0) {
    // Deletion yields no context, so the handle is set to 0 and there is nothing to release
    // afterwards.
    if (DWORD error = detail::DeleteContainer(container)) return FailCall(error);
    *provider = 0;
    return TRUE;
  }
  detail::ContainerPtr opened;
  // The provider name and type matter only for a new container. Opening an existing one ignores
  // them.
  const DWORD error =
      (flags & CRYPT_NEWKEYSET) != 0
          ? detail::CreateContainer(container, provider_name == nullptr ? L"" : provider_name,
                                    provider_type, &opened)
          : detail::OpenContainer(container, &opened);
  if (error != 0) return FailCall(error);
  *provider = NewProvider(std::move(opened));
  return TRUE;
}

BOOL CryptContextAddRef(HCRYPTPROV provider, DWORD* reserved, DWORD flags) {
  if (reserved != nullptr || flags != 0) return FailCall(ERROR_INVALID_PARAMETER);
  if (!AddProviderRef(provider)) return FailCall(ERROR_INVALID_HANDLE);
  return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags) {
  if (flags != 0) return FailCall(NTE_BAD_FLAGS);
  Table& t = Handles();
  std::lock_guard lock(t.mutex);
  auto it = t.providers.find(provider);
  if (it == t.providers.end()) return FailCall(ERROR_INVALID_HANDLE);
  // The entry goes with its last reference, and its hold on the container goes with it. Until then
  // the handle keeps working for remaining keys.
  if (--it->second.refs == 0) t.providers.erase(it);
  return TRUE;
}

BOOL CryptGenKey(HCRYPTPROV provider, ALG_ID algorithm, DWORD flags, HCRYPTKEY* key) {
  if (key == nullptr) return FailCall(ERROR_INVALID_PARAMETER);
  // Callers may pass a key spec in place of an algorithm; both forms end up as one of the two RSA
  // algorithms.
  if (algorithm == AT_KEYEXCHANGE) algorithm = CALG_RSA_KEYX;
  if (algorithm == AT_SIGNATURE) algorithm = CALG_RSA_SIGN;
  if (algorithm != CALG_RSA_KEYX && algorithm != CALG_RSA_SIGN) return FailCall(NTE_BAD_ALGID);
  // The upper half of the flags is the modulus length, with 0 standing for the default: 0x04000001
  // asks for 1024 bits and an exportable key.
  DWORD bits = flags >> 16;
  if (bits == 0) bits = 2048;
  if (bits < 1024 || bits > 16384 || bits % 8 != 0) return FailCall(NTE_BAD_FLAGS);
  detail::ContainerPtr container;
  if (!detail::ProviderContainer(provider, &container)) return FailCall(ERROR_INVALID_HANDLE);
  const bool exportable = (flags & CRYPT_EXPORTABLE) != 0;
  // Generating a key can take long, so it runs with the handle table unlocked.
  PkeyPtr generated(EVP_RSA_gen(bits));
  if (!generated) return FailCall(NTE_FAIL);
  if (container) {
    const DWORD spec = algorithm == CALG_RSA_SIGN ? AT_SIGNATURE : AT_KEYEXCHANGE;
    // release() hands the raw key over to ShareKey, so exactly one owner frees it.
    detail::KeySlot slot{detail::ShareKey(generated.release()), exportable};
    // The key is stored in the container before a handle exists, so the caller never receives a
    // handle to a key that could not be saved.
    if (DWORD error = detail::SetContainerKey(*container, spec, slot.key, exportable))
      return FailCall(error);
    if (!AddProviderRef(provider)) return FailCall(ERROR_INVALID_HANDLE);
    *key = NewKeyHandle(provider, spec, slot);
    return TRUE;
  }
  // The table was unlocked during generation and another thread may have released the provider, so
  // this step can still fail. The reference taken now belongs to the key.
  if (!AddProviderRef(provider)) return FailCall(ERROR_INVALID_HANDLE);
  auto object = std::make_shared<KeyObject>();
  object->provider = provider;
  object->algorithm = algorithm;
  object->has_private = true;
  object->exportable = exportable;
  object->pkey = std::move(generated);
  *key = StoreKey(std::move(object));
  return TRUE;
}

BOOL CryptGetUserKey(HCRYPTPROV provider, DWORD key_spec, HCRYPTKEY* key) {
  if (key == nullptr) return FailCall(ERROR_INVALID_PARAMETER);
  detail::ContainerPtr container;
  if (!detail::ProviderContainer(provider, &container)) return FailCall(ERROR_INVALID_HANDLE);
  // An ephemeral context stores no keys to look up.
  if (!container) return FailCall(NTE_NO_KEY);
  // The slot is a copy that shares the key, so it stays usable while the handle is being made.
  const detail::KeySlot slot = detail::ContainerKey(*container, key_spec);
  if (!slot.key) return FailCall(NTE_NO_KEY);
  if (!AddProviderRef(provider)) return FailCall(ERROR_INVALID_HANDLE);
  *key = NewKeyHandle(provider, key_spec, slot);
  return TRUE;
}

BOOL CryptDestroyKey(HCRYPTKEY key) {
  // Declared outside the locked block so the object survives it: the key is freed after the mutex
  // is let go, and CryptReleaseContext can lock it again.
  std::shared_ptr<KeyObject> object;
  {
    Table& t = Handles();
    std::lock_guard lock(t.mutex);
    auto it = t.keys.find(key);
    if (it == t.keys.end()) return FailCall(ERROR_INVALID_HANDLE);
    object = std::move(it->second);
    t.keys.erase(it);
  }
  // Gives back the key's reference, which ends the provider if the context was released earlier.
  CryptReleaseContext(object->provider, 0);
  return TRUE;
}

BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY export_key, DWORD blob_type, DWORD flags, BYTE* data,
                    DWORD* length) {
  if (length == nullptr) return FailCall(ERROR_INVALID_PARAMETER);
  auto object = FindKey(key);
  if (!object) return FailCall(ERROR_INVALID_HANDLE);
  if (export_key != 0) return FailCall(NTE_BAD_KEY);
  if (flags != 0) return FailCall(NTE_BAD_FLAGS);
  if (blob_type != PUBLICKEYBLOB && blob_type != PRIVATEKEYBLOB) return FailCall(NTE_BAD_TYPE);
  // Applies to size queries as well, so a caller learns of the refusal on the first call.
  if (blob_type == PRIVATEKEYBLOB && (!object->has_private || !object->exportable))
    return FailCall(NTE_BAD_KEY_STATE);
  // The memory BIO owns the encoded blob. The pointer taken from it below is valid only while bio
  // lives.
  BioPtr bio(BIO_new(BIO_s_mem()));
  int ok = blob_type == PUBLICKEYBLOB ? i2b_PublicKey_bio(bio.get(), object->pkey.get())
                                      : i2b_PrivateKey_bio(bio.get(), object->pkey.get());
  if (ok <= 0) return FailCall(NTE_FAIL);
  BYTE* blob = nullptr;
  long size = BIO_get_mem_data(bio.get(), &blob);
  // Makes sure the algorithm bytes at offsets 4 and 5 exist before they are overwritten.
  if (size < 8) return FailCall(NTE_FAIL);
  // The writer names every RSA key an exchange key; keep the key's own algorithm.
  blob[4] = static_cast<BYTE>(object->algorithm);
  blob[5] = static_cast<BYTE>(object->algorithm >> 8);
  DWORD needed = static_cast<DWORD>(size);
  if (data == nullptr) {
    *length = needed;
    return TRUE;
  }
  // The needed size is returned along with the error, so the caller can allocate and try again.
  if (*length < needed) {
    *length = needed;
    OPENSSL_cleanse(blob, static_cast<std::size_t>(size));
    return FailCall(ERROR_MORE_DATA);
  }
  std::memcpy(data, blob, needed);
  // A private blob holds the key in plain form. OPENSSL_cleanse is used because the compiler may
  // not drop it the way it may drop a memset of memory about to be freed.
  OPENSSL_cleanse(blob, static_cast<std::size_t>(size));
  *length = needed;
  return TRUE;
}

BOOL CryptImportKey(HCRYPTPROV provider, const BYTE* data, DWORD length, HCRYPTKEY import_key,
                    DWORD flags, HCRYPTKEY* key) {
  if (key == nullptr) return FailCall(ERROR_INVALID_PARAMETER);
  // Blobs wrapped with another key are not accepted.
  if (import_key != 0) return FailCall(NTE_BAD_KEY);
  if (flags & ~CRYPT_EXPORTABLE) return FailCall(NTE_BAD_FLAGS);
  BYTE type = 0;
  DWORD failure = 0;
  if (!ValidBlobHeader(data, length, &type, &failure)) return FailCall(failure);
  // The OpenSSL readers advance the pointer they are given, so they get a copy, and data can still
  // be indexed from its start below.
  const unsigned char* cursor = data;
  PkeyPtr pkey(type == PUBLICKEYBLOB ? b2i_PublicKey(&cursor, static_cast<long>(length))
                                     : b2i_PrivateKey(&cursor, static_cast<long>(length)));
  if (!pkey) return FailCall(NTE_BAD_DATA);
  // The provider is checked only after the blob has parsed, so a damaged blob is reported ahead of
  // a bad handle.
  if (!AddProviderRef(provider)) return FailCall(ERROR_INVALID_HANDLE);
  auto object = std::make_shared<KeyObject>();
  object->provider = provider;
  // Two bytes are enough, because the header check has matched all four against a known algorithm.
  object->algorithm = static_cast<ALG_ID>(data[4]) | (static_cast<ALG_ID>(data[5]) << 8);
  object->has_private = type == PRIVATEKEYBLOB;
  // Exportability comes from the import flags alone; the blob carries no such mark.
  object->exportable = (flags & CRYPT_EXPORTABLE) != 0;
  object->pkey = std::move(pkey);
  *key = StoreKey(std::move(object));
  return TRUE;
}

// Encrypts in place: data holds the plaintext on entry and one modulus-sized block on return, so
// the buffer must have room for the block however short the plaintext is.
BOOL CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                  DWORD* data_length, DWORD buffer_length) {
  if (data_length == nullptr) return FailCall(ERROR_INVALID_PARAMETER);
  auto object = FindKey(key);
  if (!object) return FailCall(ERROR_INVALID_HANDLE);
  if (hash != 0) return FailCall(NTE_BAD_ALGID);
  if (!final) return FailCall(NTE_BAD_FLAGS);  // RSA encrypts one block
  if (flags & ~CRYPT_OAEP) return FailCall(NTE_BAD_FLAGS);
  DWORD k = ModulusBytes(*object);
  // OAEP with SHA-1 costs two 20-byte hashes and 2 bytes, and the older padding costs 11. Keys
  // have at least 384 bits, so k is at least 48 and the subtraction stays positive.
  DWORD max_plain = (flags & CRYPT_OAEP) ? k - 42 : k - 11;
  if (*data_length > max_plain) return FailCall(NTE_BAD_LEN);
  // The size query comes after the length check, so asking with too long a plaintext fails instead
  // of returning k.
  if (data == nullptr) {
    *data_length = k;
    return TRUE;
  }
  if (buffer_length < k) {
    *data_length = k;
    return FailCall(ERROR_MORE_DATA);
  }
  CtxPtr ctx(EVP_PKEY_CTX_new(object->pkey.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(
          ctx.get(), (flags & CRYPT_OAEP) ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) <= 0) {
    return FailCall(NTE_FAIL);
  }
  // A separate buffer leaves the caller's plaintext unchanged if the encryption fails.
  std::vector<BYTE> out(k);
  std::size_t out_length = out.size();
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &out_length, data, *data_length) <= 0 ||
      out_length != k) {
    return FailCall(NTE_FAIL);
  }
  Reverse(out.data(), k);
  std::memcpy(data, out.data(), k);
  *data_length = k;
  return TRUE;
}

// The reverse of CryptEncrypt, also in place. The caller's buffer and length change only on
// success.
BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                  DWORD* data_length) {
  if (data == nullptr || data_length == nullptr) return FailCall(ERROR_INVALID_PARAMETER);
  auto object = FindKey(key);
  if (!object) return FailCall(ERROR_INVALID_HANDLE);
  if (hash != 0) return FailCall(NTE_BAD_ALGID);
  if (!final) return FailCall(NTE_BAD_FLAGS);
  if (flags & ~CRYPT_OAEP) return FailCall(NTE_BAD_FLAGS);
  if (!object->has_private) return FailCall(NTE_BAD_KEY);
  DWORD k = ModulusBytes(*object);
  // Exactly one block is accepted: 256 bytes for a 2048-bit key, neither less nor more.
  if (*data_length != k) return FailCall(NTE_BAD_LEN);
  // The byte order is turned round in a copy, so the caller keeps the original ciphertext when the
  // call fails.
  std::vector<BYTE> in(data, data + k);
  Reverse(in.data(), k);
  CtxPtr ctx(EVP_PKEY_CTX_new(object->pkey.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(
          ctx.get(), (flags & CRYPT_OAEP) ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) <= 0) {
    return FailCall(NTE_FAIL);
  }
  std::vector<BYTE> out(k);
  std::size_t out_length = out.size();
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &out_length, in.data(), in.size()) <= 0) {
    OPENSSL_cleanse(out.data(), out.size());
    return FailCall(NTE_BAD_DATA);
  }
  // The plaintext is shorter than the block, so it fits. Bytes of data beyond the returned length
  // still hold ciphertext.
  std::memcpy(data, out.data(), out_length);
  // The temporary buffer held the secret, so it is wiped before its memory goes back to the heap.
  OPENSSL_cleanse(out.data(), out.size());
  *data_length = static_cast<DWORD>(out_length);
  return TRUE;
}

BOOL CryptGetKeyLength(HCRYPTKEY key, DWORD* bits) {
  auto object = FindKey(key);
  if (!object || bits == nullptr) return FailCall(ERROR_INVALID_HANDLE);
  *bits = static_cast<DWORD>(EVP_PKEY_get_bits(object->pkey.get()));
  return TRUE;
}

// The provider handle is only checked for being alive; the bytes come from OpenSSL's generator.
// The lock is dropped before they are drawn.
BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer) {
  {
    Table& t = Handles();
    std::lock_guard lock(t.mutex);
    if (!t.providers.count(provider)) return FailCall(ERROR_INVALID_HANDLE);
  }
  // A length of 0 succeeds without looking at the buffer, which may then be null.
  if (length > 0 && (buffer == nullptr || RAND_bytes(buffer, static_cast<int>(length)) != 1))
    return FailCall(NTE_FAIL);
  return TRUE;
}

namespace detail {
// Returns true with a null container for an ephemeral context, so callers must test both. The
// copied pointer keeps the container alive even if the provider is released right afterwards.
bool ProviderContainer(ULONG_PTR provider, ContainerPtr* container) {
  Table& t = Handles();
  std::lock_guard lock(t.mutex);
  auto it = t.providers.find(provider);
  if (it == t.providers.end()) return false;
  *container = it->second.container;
  return true;
}
}  // namespace detail

// Counts table entries, not references: a provider with two keys adds 3 however many times its
// context was referenced.
std::size_t LiveCryptHandleCount() {
  Table& t = Handles();
  std::lock_guard lock(t.mutex);
  return t.providers.size() + t.keys.size();
}

}  // namespace platform::crypto
