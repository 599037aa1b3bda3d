/*
 * Seals bytes with AES-256-GCM under one key kept in a file below the host root, and opens them
 * again. Both directions get the key through LoadMachineKey, which makes it on first use. The
 * header and the caller's entropy are authenticated but not encrypted, so the description can be
 * read from the blob, and opening needs the same entropy as sealing. Both must feed the cipher in
 * the same order: header, entropy, then data. Outputs are written only after the cipher steps have
 * succeeded.
 */
#include "platform/crypto/dpapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/base/error.h"
#include "platform/base/file_mode.h"
#include "platform/base/guid.h"
#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/base/text.h"
#include "platform/crypto/wincrypt.h"

namespace platform::crypto {

namespace {

// Blob: "VDPB" | u32 version | u32 flags | 8-byte key id | 12-byte nonce |
//       u32 description bytes | description (UTF-16LE) | ciphertext | 16-byte tag.
// Everything before the ciphertext, and the caller's entropy, is authenticated.
constexpr char kMagic[4] = {'V', 'D', 'P', 'B'};
constexpr DWORD kVersion = 1;
constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// 36 bytes: the key id is at offset 12, the nonce at 20, the description size at 32 and the
// description at 36. With the tag, the shortest blob accepted has 52 bytes.
constexpr std::size_t kFixedHeader = 4 + 4 + 4 + kKeyIdSize + kNonceSize + 4;
constexpr std::size_t kKeySize = 32;

// Shared by pointer, so handing it on makes no further copy of the key, and the destructor wipes
// the one held here.
struct MachineKey {
  std::array<BYTE, kKeySize> key{};
  std::array<BYTE, kKeyIdSize> id{};
  ~MachineKey() { OPENSSL_cleanse(key.data(), key.size()); }
};

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

void PutLe32(std::vector<BYTE>* out, DWORD v) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<BYTE>(v >> shift));
}
DWORD GetLe32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) |
         (static_cast<DWORD>(p[2]) << 16) | (static_cast<DWORD>(p[3]) << 24);
}

bool ReadKeyFile(const std::filesystem::path& path, std::array<BYTE, kKeySize>* key, DWORD* error) {
  // A key file of ours left readable by others is narrowed; one of another
  // account is never used.
  int fd = OpenWithMode(path, O_RDONLY, kOwnerOnlyFileMode);
  if (fd < 0) {
    *error = Win32FromErrno(errno);
    return false;
  }
  ssize_t n = ::read(fd, key->data(), key->size());
  BYTE extra;
  // Tries for a 33rd byte, so that a file that is too long is refused like one that is too short.
  ssize_t more = ::read(fd, &extra, 1);
  ::close(fd);
  if (n != static_cast<ssize_t>(key->size()) || more != 0) {
    *error = static_cast<DWORD>(NTE_BAD_KEY_STATE);
    return false;
  }
  return true;
}

// The key file is made once: written under a private temporary name with mode
// 0600 and linked into place, so concurrent first uses (of processes and of
// threads) agree on one key.
std::shared_ptr<MachineKey> LoadMachineKey(DWORD* error) {
  std::filesystem::path dir = HostRoot() / "security";
  std::filesystem::path path = dir / "dpapi.key";
  auto key = std::make_shared<MachineKey>();
  if (!ReadKeyFile(path, &key->key, error)) {
    // Only a missing file leads to a new key. Replacing one that is damaged or unreadable would
    // make existing blobs impossible to open.
    if (*error != ERROR_FILE_NOT_FOUND) return nullptr;
    if (!CreateStateFolder(dir, kOwnerOnlyFolderMode)) {
      *error = Win32FromErrno(errno, ErrnoContext::kPath);
      return nullptr;
    }
    // A name of this call's own: threads of one process making the key at once
    // must not write into (or unlink) each other's file.
    std::filesystem::path temp =
        dir / ("dpapi.key." + FormatGuidA(NewGuid(), GuidFormat::kPlainLower) + ".tmp");
    int fd = OpenWithMode(temp, O_WRONLY | O_CREAT | O_TRUNC, kOwnerOnlyFileMode);
    if (fd < 0) {
      *error = Win32FromErrno(errno, ErrnoContext::kPath);
      return nullptr;
    }
    std::array<BYTE, kKeySize> fresh{};
    // The bytes are synced before the link below gives them the final name, so that name does not
    // come to stand for a half-written key. A short write counts as a failure.
    bool written = RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) == 1 &&
                   ::write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) &&
                   ::fsync(fd) == 0;
    ::close(fd);
    OPENSSL_cleanse(fresh.data(), fresh.size());
    // Unlike a rename, link fails when the target exists, so a key already in place is not
    // overwritten.
    int linked = written ? ::link(temp.c_str(), path.c_str()) : -1;
    // Saved here because the unlink below may change errno.
    int link_errno = errno;
    ::unlink(temp.c_str());
    // EEXIST means another caller's key got there first; that key is read below in place of this
    // one.
    if (!written || (linked != 0 && link_errno != EEXIST)) {
      *error = written ? Win32FromErrno(link_errno) : static_cast<DWORD>(NTE_FAIL);
      return nullptr;
    }
    if (!ReadKeyFile(path, &key->key, error)) return nullptr;
  }
  std::array<BYTE, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(key->key.data(), key->key.size(), digest.data(), &len, EVP_sha256(), nullptr);
  // The id is the first 8 bytes of the key's SHA-256. It goes into each blob in the clear to tell
  // which key sealed it.
  std::memcpy(key->id.data(), digest.data(), kKeyIdSize);
  return key;
}

// A null output makes OpenSSL take the input as authenticated data only. Repeated calls continue
// one stream and must come before any data is encrypted. Size 0 makes no call, so empty entropy
// acts like none.
bool AddAad(EVP_CIPHER_CTX* ctx, const BYTE* data, std::size_t size) {
  int out = 0;
  return size == 0 || EVP_EncryptUpdate(ctx, nullptr, &out, data, static_cast<int>(size)) == 1;
}

bool AddAadDecrypt(EVP_CIPHER_CTX* ctx, const BYTE* data, std::size_t size) {
  int out = 0;
  return size == 0 || EVP_DecryptUpdate(ctx, nullptr, &out, data, static_cast<int>(size)) == 1;
}

}  // namespace

BOOL CryptProtectData(const std::vector<BYTE>& data, std::wstring_view description,
                      const std::vector<BYTE>* entropy, DWORD flags,
                      std::vector<BYTE>* protected_data) {
  if (protected_data == nullptr) return FailCall(ERROR_INVALID_PARAMETER);
  if (flags & ~(CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE))
    return FailCall(ERROR_INVALID_PARAMETER);
  DWORD error = 0;
  auto key = LoadMachineKey(&error);
  if (!key) return FailCall(error);
  std::vector<BYTE> desc = Utf16LeEncode(description);
  std::vector<BYTE> blob(kMagic, kMagic + 4);
  PutLe32(&blob, kVersion);
  PutLe32(&blob, flags);
  blob.insert(blob.end(), key->id.begin(), key->id.end());
  // GCM must not use the same nonce twice under one key, so each blob draws its own at random.
  std::array<BYTE, kNonceSize> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
    return FailCall(static_cast<DWORD>(NTE_FAIL));
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  PutLe32(&blob, static_cast<DWORD>(desc.size()));
  blob.insert(blob.end(), desc.begin(), desc.end());
  // The authenticated part of the blob ends here. A two-letter description takes 4 bytes, so the
  // header is 40, and 10 data bytes make a blob of 40 + 10 + 16 = 66.
  std::size_t header = blob.size();

  std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
  blob.resize(header + data.size() + kTagSize);
  int out = 0;
  // The tag exists only after the final step. GCM ciphertext is as long as the data, so the tag
  // starts at header + data.size().
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->key.data(),
                               nonce.data()) == 1 &&
            AddAad(ctx.get(), blob.data(), header) &&
            (entropy == nullptr || AddAad(ctx.get(), entropy->data(), entropy->size())) &&
            (data.empty() || EVP_EncryptUpdate(ctx.get(), blob.data() + header, &out, data.data(),
                                               static_cast<int>(data.size())) == 1) &&
            EVP_EncryptFinal_ex(ctx.get(), blob.data() + header + out, &out) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                blob.data() + header + data.size()) == 1;
  if (!ok) return FailCall(static_cast<DWORD>(NTE_FAIL));
  *protected_data = std::move(blob);
  return TRUE;
}

BOOL CryptUnprotectData(const std::vector<BYTE>& blob, std::wstring* description,
                        const std::vector<BYTE>* entropy, DWORD flags, std::vector<BYTE>* data) {
  if (data == nullptr) return FailCall(ERROR_INVALID_PARAMETER);
  if (flags & ~(CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE))
    return FailCall(ERROR_INVALID_PARAMETER);
  if (blob.size() < kFixedHeader + kTagSize || std::memcmp(blob.data(), kMagic, 4) != 0 ||
      GetLe32(blob.data() + 4) != kVersion) {
    return FailCall(static_cast<DWORD>(NTE_BAD_DATA));
  }
  DWORD desc_size = GetLe32(blob.data() + kFixedHeader - 4);
  // The subtraction cannot wrap after the size test above. A 60-byte blob allows a description of
  // at most 8 bytes, and an odd size cannot be UTF-16.
  if (desc_size > blob.size() - kFixedHeader - kTagSize || desc_size % 2 != 0) {
    return FailCall(static_cast<DWORD>(NTE_BAD_DATA));
  }
  std::size_t header = kFixedHeader + desc_size;
  std::size_t cipher_size = blob.size() - header - kTagSize;
  DWORD error = 0;
  auto key = LoadMachineKey(&error);
  if (!key) return FailCall(error);
  // Compared before decrypting, so that a blob sealed under another key is told apart from a
  // changed one, which fails with NTE_BAD_DATA.
  if (std::memcmp(blob.data() + 12, key->id.data(), kKeyIdSize) != 0) {
    return FailCall(
        static_cast<DWORD>(NTE_BAD_KEY_STATE));  // protected under another machine's key
  }
  const BYTE* nonce = blob.data() + 12 + kKeyIdSize;
  std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
  std::vector<BYTE> plain(cipher_size + 16);
  int out = 0, final_out = 0;
  std::vector<BYTE> tag(blob.end() - kTagSize, blob.end());
  // The tag is compared in EVP_DecryptFinal_ex, so the bytes in plain are unverified until the
  // whole chain succeeds. Wrong entropy fails there too, and the buffer is then wiped.
  bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->key.data(), nonce) == 1 &&
      AddAadDecrypt(ctx.get(), blob.data(), header) &&
      (entropy == nullptr || AddAadDecrypt(ctx.get(), entropy->data(), entropy->size())) &&
      (cipher_size == 0 || EVP_DecryptUpdate(ctx.get(), plain.data(), &out, blob.data() + header,
                                             static_cast<int>(cipher_size)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + out, &final_out) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return FailCall(static_cast<DWORD>(NTE_BAD_DATA));
  }
  plain.resize(static_cast<std::size_t>(out + final_out));
  // The description is covered by the tag, so it is handed out only now that the tag has matched.
  if (description) *description = Utf16LeDecode(blob.data() + kFixedHeader, desc_size);
  *data = std::move(plain);
  return TRUE;
}

}  // namespace platform::crypto
