// The process-wide hashing provider: MD5 and SHA-256 of files and data
// sources, random bytes, PBKDF2 keys and salted SHA-256, over CNG (bcrypt.dll)
// on Windows 7 and later or over the service's OpenSSL 1.1 crypto library
// before. Digests are handed out as upper-case hexadecimal text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

namespace tool::crypt {

// An incremental MD5 or SHA-256, finished once.
class hash_provider {
 public:
  enum type : int { md5 = 1, sha256 = 2 };

  virtual void update(const std::uint8_t* data, std::size_t size) = 0;
  void update(const std::vector<std::uint8_t>& data) { update(data.data(), data.size()); }
  virtual std::vector<std::uint8_t> finish() = 0;

 protected:
  // Destroyed through the shared reference that made it.
  ~hash_provider() = default;
};

// A random-access source of bytes (an HTTP body, a memory section).
class iio_data {
 public:
  virtual std::uint64_t size() = 0;
  // False on failure; *read receives the count read.
  virtual bool read(std::uint64_t offset, void* buffer, std::size_t count, std::size_t* read) = 0;
  // Sources here are read-only.
  virtual bool write(std::uint64_t /*offset*/, const void* /*buffer*/, std::size_t /*count*/,
                     std::size_t* /*written*/) {
    return false;
  }
  virtual ~iio_data() = default;
};

inline constexpr std::size_t kMd5Length = 16;
inline constexpr std::size_t kSha256Length = 32;

class algorithm_provider {
 public:
  virtual ~algorithm_provider() = default;

  // MD5 of an open file; the raw digest goes to `digest` (16 bytes).
  virtual std::wstring file_md5(HANDLE file, std::uint8_t* digest) = 0;
  virtual std::wstring data_md5(iio_data& source) = 0;
  // By path; a missing file or folder gives the text of an all-zero digest.
  std::wstring file_md5(const std::wstring& path);
  virtual std::wstring file_md5(const std::wstring& path, std::uint8_t* digest);
  virtual std::wstring file_sha256(HANDLE file, std::uint8_t* digest) = 0;
  virtual std::wstring data_sha256(iio_data& source) = 0;
  virtual std::wstring file_sha256(const std::wstring& path);
  virtual void random(std::size_t count, std::vector<std::uint8_t>& out) = 0;
  // PBKDF2 with HMAC-SHA-512 into 64 bytes; the password is the text's UTF-16LE bytes.
  virtual void pbkdf2(const std::wstring& password, const std::vector<std::uint8_t>& salt,
                      std::uint32_t iterations, std::vector<std::uint8_t>& key);
  virtual std::shared_ptr<hash_provider> create_hash_provider(hash_provider::type type) = 0;
  // An empty password fails with E_FAIL before any library call.
  virtual void pbkdf2(const std::uint8_t* password, std::size_t password_size,
                      const std::vector<std::uint8_t>& salt, std::uint32_t iterations,
                      std::vector<std::uint8_t>& key);
  // SHA-256 over the salt followed by the text's UTF-16LE bytes: 32 raw bytes.
  virtual std::vector<std::uint8_t> salted_sha256(const std::wstring& text,
                                                  const std::vector<std::uint8_t>& salt) = 0;

 protected:
  // Whether the by-path SHA-256 logs its open failures.
  virtual bool logs_sha256_open_failures() const { return false; }
  // The source file named in exceptions of the by-path operations.
  virtual const char* source() const = 0;
  // PBKDF2 with HMAC-SHA-512 of the library into `key` (already 64 bytes).
  virtual void derive_pbkdf2(const std::vector<std::uint8_t>& password,
                             const std::vector<std::uint8_t>& salt, std::uint32_t iterations,
                             std::vector<std::uint8_t>& key) const = 0;
};

// The process-wide provider, made on first use (CNG from Windows 7 on, the
// OpenSSL library before). A failed construction reaches the caller and the
// next call tries again.
std::shared_ptr<algorithm_provider> get_hash_provider();

// Two upper-case hexadecimal digits per byte.
std::wstring to_hex(const std::vector<std::uint8_t>& bytes);
std::wstring to_hex(const std::uint8_t* bytes, std::size_t size);

namespace testing {
// Drops the process-wide provider so that the next get_hash_provider chooses
// again (after a test changed the OS identity).
void reset_hash_provider();
}  // namespace testing

}  // namespace tool::crypt
