#include "tool/trustee_provider/bcrypt_crypto_provider.h"

#include <cstring>
#include <stdexcept>

#include "platform/base/error.h"
#include "platform/crypto/wincrypt.h"
#include "tool/system/error.h"
#include "tool/system/file_io.h"
#include "tool/system/wow64.h"
#include "tool/trustee_provider/file_hashing.h"

namespace tool::crypt {

namespace bc = platform::bcrypt;

namespace {

constexpr const char* kSource = "tool\\trustee_provider\\bcrypt_crypto_provider";

template <class F>
F resolve(platform::HMODULE module, const char* name) {
  auto fn = platform::GetProcAddressAs<F>(module, name);
  if (fn == nullptr) error::throw_last_error(platform::GetLastError(), kSource, __LINE__);
  return fn;
}

platform::HMODULE load_bcrypt() {
  platform::HMODULE module = platform::LoadLibrary(bcrypt_provider::library_path());
  if (module == nullptr) error::throw_last_error(platform::GetLastError(), kSource, __LINE__);
  return module;
}

const wchar_t* algorithm_name(hash_provider::type type) {
  return type == hash_provider::md5 ? L"MD5" : L"SHA256";
}

void check(NTSTATUS status, int line) {
  if (status < 0) error::throw_last_error(static_cast<DWORD>(status), kSource, line);
}

}  // namespace

struct bcrypt_provider::functions {
  bc::BCryptOpenAlgorithmProviderFn open = nullptr;
  bc::BCryptGetPropertyFn get_property = nullptr;
  bc::BCryptCreateHashFn create_hash = nullptr;
  bc::BCryptHashDataFn hash_data = nullptr;
  bc::BCryptFinishHashFn finish_hash = nullptr;
  bc::BCryptCloseAlgorithmProviderFn close = nullptr;
  bc::BCryptDestroyHashFn destroy_hash = nullptr;
  bc::BCryptDeriveKeyPBKDF2Fn derive = nullptr;
};

// One hash over an open algorithm; both handles are released with it.
class bcrypt_session : public detail::digest_session {
 public:
  bcrypt_session(std::shared_ptr<void> algorithm, bc::BCryptGetPropertyFn get_property,
                 bc::BCryptCreateHashFn create, bc::BCryptHashDataFn data,
                 bc::BCryptFinishHashFn finish, bc::BCryptDestroyHashFn destroy)
      : algorithm_(std::move(algorithm)),
        get_property_(get_property),
        data_(data),
        finish_(finish) {
    ULONG got = 0;
    check(get_property_(algorithm_.get(), bc::BCRYPT_HASH_LENGTH,
                        reinterpret_cast<UCHAR*>(&length_), sizeof length_, &got, 0),
          __LINE__);
    bc::BCRYPT_HASH_HANDLE handle = nullptr;
    check(create(algorithm_.get(), &handle, nullptr, 0, nullptr, 0, 0), __LINE__);
    hash_ = std::shared_ptr<void>(handle, [destroy](void* h) { destroy(h); });
  }

  ULONG length() const { return length_; }

  NTSTATUS update(const std::uint8_t* data, std::size_t size) override {
    return data_(hash_.get(), const_cast<UCHAR*>(data), static_cast<ULONG>(size), 0);
  }

  std::vector<std::uint8_t> finish() override {
    std::vector<std::uint8_t> digest(length_);
    check(finish_(hash_.get(), digest.data(), length_, 0), __LINE__);
    return digest;
  }

 private:
  std::shared_ptr<void> algorithm_;
  bc::BCryptGetPropertyFn get_property_;
  bc::BCryptHashDataFn data_;
  bc::BCryptFinishHashFn finish_;
  ULONG length_ = 0;
  std::shared_ptr<void> hash_;
};

std::wstring bcrypt_provider::library_path() {
  return winapi::expand_environment_text(winapi::is_wow64()
                                             ? L"%SystemRoot%\\SysWOW64\\bcrypt.dll"
                                             : L"%SystemRoot%\\System32\\bcrypt.dll");
}

bcrypt_provider::bcrypt_provider() : fn_(std::make_unique<functions>()) {
  module_ = load_bcrypt();
  try {
    fn_->open = resolve<bc::BCryptOpenAlgorithmProviderFn>(module_, "BCryptOpenAlgorithmProvider");
    fn_->get_property = resolve<bc::BCryptGetPropertyFn>(module_, "BCryptGetProperty");
    fn_->create_hash = resolve<bc::BCryptCreateHashFn>(module_, "BCryptCreateHash");
    fn_->hash_data = resolve<bc::BCryptHashDataFn>(module_, "BCryptHashData");
    fn_->finish_hash = resolve<bc::BCryptFinishHashFn>(module_, "BCryptFinishHash");
    fn_->close =
        resolve<bc::BCryptCloseAlgorithmProviderFn>(module_, "BCryptCloseAlgorithmProvider");
    fn_->destroy_hash = resolve<bc::BCryptDestroyHashFn>(module_, "BCryptDestroyHash");
    fn_->derive = resolve<bc::BCryptDeriveKeyPBKDF2Fn>(module_, "BCryptDeriveKeyPBKDF2");
  } catch (...) {
    platform::FreeLibrary(module_);
    throw;
  }
}

bcrypt_provider::~bcrypt_provider() {
  platform::FreeLibrary(module_);
}

const char* bcrypt_provider::source() const {
  return kSource;
}

void bcrypt_provider::close_algorithm(bc::BCryptCloseAlgorithmProviderFn close,
                                      bc::BCRYPT_ALG_HANDLE algorithm) {
  if (close == nullptr) throw std::invalid_argument("fnBCryptCloseAlgorithmProvider is null");
  close(algorithm, 0);
}

std::shared_ptr<void> bcrypt_provider::open_algorithm(const wchar_t* name, ULONG flags) const {
  bc::BCRYPT_ALG_HANDLE handle = nullptr;
  check(fn_->open(&handle, name, nullptr, flags), __LINE__);
  auto close = fn_->close;
  return std::shared_ptr<void>(handle, [close](void* h) { close_algorithm(close, h); });
}

std::unique_ptr<bcrypt_session> bcrypt_provider::open_session(hash_provider::type type) const {
  auto session = std::make_unique<bcrypt_session>(
      open_algorithm(algorithm_name(type), 0), fn_->get_property, fn_->create_hash, fn_->hash_data,
      fn_->finish_hash, fn_->destroy_hash);
  return session;
}

std::wstring bcrypt_provider::file_md5(HANDLE file, std::uint8_t* digest) {
  return detail::hash_open_file(
      file, hash_provider::md5, digest,
      [this]() -> std::unique_ptr<detail::digest_session> {
        auto session = open_session(hash_provider::md5);
        if (session->length() != kMd5Length)
          error::throw_last_error(ERROR_BAD_ARGUMENTS, kSource, __LINE__);
        return session;
      },
      kSource);
}

std::wstring bcrypt_provider::file_sha256(HANDLE file, std::uint8_t* digest) {
  return detail::hash_open_file(
      file, hash_provider::sha256, digest,
      [this]() -> std::unique_ptr<detail::digest_session> {
        auto session = open_session(hash_provider::sha256);
        if (session->length() != kSha256Length)
          error::throw_win32_error(ERROR_INVALID_PARAMETER, kSource, __LINE__,
                                   "sha256 hash length is invalid");
        return session;
      },
      kSource);
}

std::wstring bcrypt_provider::data_md5(iio_data& source) {
  return detail::hash_data_source(
      source,
      [this]() -> std::unique_ptr<detail::digest_session> {
        auto session = open_session(hash_provider::md5);
        if (session->length() != kMd5Length)
          error::throw_win32_error(ERROR_INVALID_PARAMETER, kSource, __LINE__,
                                   "MD5 hash length is wrong");
        return session;
      },
      kSource);
}

std::wstring bcrypt_provider::data_sha256(iio_data& source) {
  return detail::hash_data_source(
      source,
      [this]() -> std::unique_ptr<detail::digest_session> {
        return open_session(hash_provider::sha256);
      },
      kSource);
}

void bcrypt_provider::random(std::size_t count, std::vector<std::uint8_t>& out) {
  namespace pc = platform::crypto;
  pc::HCRYPTPROV context = 0;
  if (!pc::CryptAcquireContext(&context, nullptr, nullptr, pc::PROV_RSA_FULL,
                               pc::CRYPT_VERIFYCONTEXT | pc::CRYPT_SILENT))
    throw std::runtime_error("CryptAcquireContext failed.");
  struct release {
    pc::HCRYPTPROV context;
    ~release() { pc::CryptReleaseContext(context, 0); }
  } guard{context};
  out.resize(count);
  if (!pc::CryptGenRandom(context, static_cast<DWORD>(count), out.data()))
    error::throw_last_error(platform::GetLastError(), kSource, __LINE__);
}

void bcrypt_provider::derive_pbkdf2(const std::vector<std::uint8_t>& password_bytes,
                                    const std::vector<std::uint8_t>& salt, std::uint32_t iterations,
                                    std::vector<std::uint8_t>& key) const {
  auto algorithm = open_algorithm(L"SHA512", bc::BCRYPT_ALG_HANDLE_HMAC_FLAG);
  // The CNG call takes non-const buffers.
  std::vector<std::uint8_t> password = password_bytes;
  std::vector<std::uint8_t> salt_copy = salt;
  check(fn_->derive(algorithm.get(), password.data(), static_cast<ULONG>(password.size()),
                    salt_copy.data(), static_cast<ULONG>(salt_copy.size()), ULONGLONG{iterations},
                    key.data(), static_cast<ULONG>(key.size()), 0),
        __LINE__);
}

std::vector<std::uint8_t> bcrypt_provider::salted_sha256(const std::wstring& text,
                                                         const std::vector<std::uint8_t>& salt) {
  // The library calls of a hash session, in its order, with no session object
  // (see hash_salted below: a process event hashes its image path, and the
  // session's allocations cost as much as hashing the path).
  return hash_salted(text, salt);
}

// The incremental hash object: its own reference of the library, its own
// algorithm and hash handles.
class bcrypt_hash_provider final : public hash_provider {
 public:
  explicit bcrypt_hash_provider(hash_provider::type type) {
    module_ = load_bcrypt();
    try {
      auto open =
          resolve<bc::BCryptOpenAlgorithmProviderFn>(module_, "BCryptOpenAlgorithmProvider");
      auto create = resolve<bc::BCryptCreateHashFn>(module_, "BCryptCreateHash");
      get_property_ = resolve<bc::BCryptGetPropertyFn>(module_, "BCryptGetProperty");
      data_ = resolve<bc::BCryptHashDataFn>(module_, "BCryptHashData");
      finish_ = resolve<bc::BCryptFinishHashFn>(module_, "BCryptFinishHash");
      auto close =
          resolve<bc::BCryptCloseAlgorithmProviderFn>(module_, "BCryptCloseAlgorithmProvider");
      auto destroy = resolve<bc::BCryptDestroyHashFn>(module_, "BCryptDestroyHash");
      bc::BCRYPT_ALG_HANDLE algorithm = nullptr;
      check(open(&algorithm, algorithm_name(type), nullptr, 0), __LINE__);
      algorithm_ = std::shared_ptr<void>(
          algorithm, [close](void* h) { bcrypt_provider::close_algorithm(close, h); });
      bc::BCRYPT_HASH_HANDLE hash = nullptr;
      check(create(algorithm, &hash, nullptr, 0, nullptr, 0, 0), __LINE__);
      hash_ = std::shared_ptr<void>(hash, [destroy](void* h) { destroy(h); });
    } catch (...) {
      hash_.reset();
      algorithm_.reset();
      platform::FreeLibrary(module_);
      throw;
    }
  }
  ~bcrypt_hash_provider() {
    hash_.reset();
    algorithm_.reset();
    platform::FreeLibrary(module_);
  }

  void update(const std::uint8_t* data, std::size_t size) override {
    if (data == nullptr || size == 0) return;
    check(data_(hash_.get(), const_cast<UCHAR*>(data), static_cast<ULONG>(size), 0), __LINE__);
  }

  std::vector<std::uint8_t> finish() override {
    ULONG length = 0, got = 0;
    check(get_property_(algorithm_.get(), bc::BCRYPT_HASH_LENGTH, reinterpret_cast<UCHAR*>(&length),
                        sizeof length, &got, 0),
          __LINE__);
    std::vector<std::uint8_t> digest(length);
    check(finish_(hash_.get(), digest.data(), length, 0), __LINE__);
    return digest;
  }

 private:
  platform::HMODULE module_ = nullptr;
  bc::BCryptGetPropertyFn get_property_ = nullptr;
  bc::BCryptHashDataFn data_ = nullptr;
  bc::BCryptFinishHashFn finish_ = nullptr;
  std::shared_ptr<void> algorithm_;
  std::shared_ptr<void> hash_;
};

std::shared_ptr<hash_provider> bcrypt_provider::create_hash_provider(hash_provider::type type) {
  if (type != hash_provider::md5 && type != hash_provider::sha256)
    throw std::invalid_argument("hash_provider::type is invalid");
  return std::make_shared<bcrypt_hash_provider>(type);
}

std::vector<std::uint8_t> bcrypt_provider::hash_salted(
    const std::wstring& text, const std::vector<std::uint8_t>& salt) const {
  // Both handles are released as a session releases them: the hash first.
  struct handles {
    const functions& fn;
    bc::BCRYPT_ALG_HANDLE algorithm = nullptr;
    bc::BCRYPT_HASH_HANDLE hash = nullptr;
    ~handles() {
      if (hash != nullptr) fn.destroy_hash(hash);
      if (algorithm != nullptr) close_algorithm(fn.close, algorithm);
    }
  } h{*fn_};
  check(fn_->open(&h.algorithm, algorithm_name(hash_provider::sha256), nullptr, 0), __LINE__);
  ULONG length = 0, got = 0;
  check(fn_->get_property(h.algorithm, bc::BCRYPT_HASH_LENGTH, reinterpret_cast<UCHAR*>(&length),
                          sizeof length, &got, 0),
        __LINE__);
  check(fn_->create_hash(h.algorithm, &h.hash, nullptr, 0, nullptr, 0, 0), __LINE__);
  const auto bytes = detail::utf16le_bytes(text);
  check(fn_->hash_data(h.hash, const_cast<UCHAR*>(salt.data()), static_cast<ULONG>(salt.size()), 0),
        __LINE__);
  check(
      fn_->hash_data(h.hash, const_cast<UCHAR*>(bytes.data()), static_cast<ULONG>(bytes.size()), 0),
      __LINE__);
  std::vector<std::uint8_t> digest(length);
  check(fn_->finish_hash(h.hash, digest.data(), length, 0), __LINE__);
  return digest;
}

}  // namespace tool::crypt
