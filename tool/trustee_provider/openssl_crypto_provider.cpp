/*
 * Implements the hashing provider on functions looked up at run time in the OpenSSL crypto
 * library. The constructor loads the module and resolves what the provider calls, so a constructed
 * provider needs no null checks. File and data hashing hands an openssl_session to the shared
 * reading loops, while salted hashing drives a contexts object directly. Objects from
 * create_hash_provider load the library for themselves and do not depend on the provider's
 * lifetime. Library failures become exceptions, either here or, for session updates, in the
 * reading loop.
 */
#include "tool/trustee_provider/openssl_crypto_provider.h"

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "logging/logger.h"
#include "platform/base/error.h"
#include "platform/base/os_identity.h"
#include "tool/system/error.h"
#include "tool/system/file_io.h"
#include "tool/trustee_provider/file_hashing.h"

namespace tool::crypt {

namespace cs = platform::crypto_ssl;

namespace {

constexpr const char* kSource = "tool\\trustee_provider\\openssl_crypto_provider";
// The library's update reports only success or failure, so one fixed code stands for the failure.
// It has to be negative, since the reading loops test for status below zero.
constexpr NTSTATUS kUpdateFailed = STATUS_UNSUCCESSFUL;

// Callers open the quote in what, and it is closed here after the name.
void log_error(const char* what, const std::wstring& name, DWORD error) {
  auto& lg = detail::trustee_logger();
  if (!logging::log_manager::enabled() || !lg.enabled(200)) return;
  std::ostringstream hex;
  hex << std::hex << error;
  lg.stream(200) << what << name << "': error=0x" << hex.str();
}

template <class F>
F resolve(platform::HMODULE module, const char* name) {
  // Throws instead of returning null, so the tables filled from it hold callable pointers.
  auto fn = platform::GetProcAddressAs<F>(module, name);
  if (fn == nullptr) error::throw_last_error(platform::GetLastError(), kSource, __LINE__);
  return fn;
}

// The library file beside the service's program, else the module of that name
// already in the process. *owned tells whether a reference was taken.
platform::HMODULE load_library(bool* owned) {
  const std::wstring path = winapi::get_module_file_name() + openssl_provider::kLibraryName;
  // From version 6.2 on, both flags are passed, and the loader then refuses an image without a
  // proper signature; on 6.1 and below flags is 0.
  const DWORD flags = platform::IsVersionAtLeast(6, 2)
                          ? platform::LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                                platform::LOAD_LIBRARY_REQUIRE_SIGNED_TARGET
                          : 0;
  if (platform::HMODULE module = platform::LoadLibraryEx(path, nullptr, flags)) {
    *owned = true;
    return module;
  }
  log_error("could not load library '", path, platform::GetLastError());
  // GetModuleHandle does not raise the module's reference count. Calling FreeLibrary for this
  // handle would drop a reference that belongs to someone else, hence owned is false.
  if (platform::HMODULE module = platform::GetModuleHandle(openssl_provider::kLibraryName)) {
    *owned = false;
    return module;
  }
  // Kept in a variable because log_error may overwrite the last error before the throw uses it.
  const DWORD error = platform::GetLastError();
  log_error("could not get library '", openssl_provider::kLibraryName, error);
  error::throw_last_error(error, kSource, __LINE__);
}

openssl_provider::digests resolve_digests(platform::HMODULE module) {
  openssl_provider::digests d;
  d.sha256_init = resolve<cs::SHA256_Init_Fn>(module, "SHA256_Init");
  d.sha256_update = resolve<cs::SHA256_Update_Fn>(module, "SHA256_Update");
  d.sha256_final = resolve<cs::SHA256_Final_Fn>(module, "SHA256_Final");
  d.md5_init = resolve<cs::MD5_Init_Fn>(module, "MD5_Init");
  d.md5_update = resolve<cs::MD5_Update_Fn>(module, "MD5_Update");
  d.md5_final = resolve<cs::MD5_Final_Fn>(module, "MD5_Final");
  return d;
}

// Both contexts zeroed, only the one of the type in use. Whatever happens, a
// context that was initialised is finalised, so the library releases it.
class contexts {
 public:
  contexts(const openssl_provider::digests& fn, hash_provider::type type) : fn_(fn), type_(type) {
    std::memset(&md5_, 0, sizeof md5_);
    std::memset(&sha256_, 0, sizeof sha256_);
    // Any type other than md5 selects SHA-256 here and in the methods below, so both sides of a
    // digest agree on the context.
    const int ok = type_ == hash_provider::md5 ? fn_.md5_init(&md5_) : fn_.sha256_init(&sha256_);
    if (ok != 1) error::throw_last_error(platform::GetLastError(), kSource, __LINE__);
    // Set only after a successful init, so live_ marks a context that still has to be finalised.
    live_ = true;
  }
  ~contexts() {
    if (live_) final(nullptr);
  }
  bool update(const std::uint8_t* data, std::size_t size) {
    return (type_ == hash_provider::md5 ? fn_.md5_update(&md5_, data, size)
                                        : fn_.sha256_update(&sha256_, data, size)) == 1;
  }
  // Works once: the first call clears live_, and a second one throws without reaching the library.
  // The vector is sized beforehand, 16 bytes for md5 and 32 for sha256, because the library writes
  // straight into it.
  std::vector<std::uint8_t> finish() {
    std::vector<std::uint8_t> digest(type_ == hash_provider::md5 ? kMd5Length : kSha256Length);
    if (!live_ || final(digest.data()) != 1)
      error::throw_last_error(platform::GetLastError(), kSource, __LINE__);
    return digest;
  }

 private:
  int final(unsigned char* out) {
    // Cleared before the library call, so even a failed finish is not followed by a second
    // finalisation in the destructor.
    live_ = false;
    return type_ == hash_provider::md5 ? fn_.md5_final(out, &md5_)
                                       : fn_.sha256_final(out, &sha256_);
  }
  // A copy of the function table, not a reference: openssl_hash_provider passes a temporary. The
  // module behind the pointers must stay loaded as long as this object lives.
  openssl_provider::digests fn_;
  hash_provider::type type_;
  cs::MD5_CTX md5_;
  cs::SHA256_CTX sha256_;
  bool live_ = false;
};

}  // namespace

// Adapts contexts to the session interface of the reading loops. A failed update comes back as a
// status for the loop to throw, whereas a failed init or finish throws from contexts itself.
class openssl_session : public detail::digest_session {
 public:
  openssl_session(const openssl_provider::digests& fn, hash_provider::type type)
      : contexts_(fn, type) {}
  NTSTATUS update(const std::uint8_t* data, std::size_t size) override {
    return contexts_.update(data, size) ? STATUS_SUCCESS : kUpdateFailed;
  }
  std::vector<std::uint8_t> finish() override { return contexts_.finish(); }

 private:
  contexts contexts_;
};

openssl_provider::openssl_provider() {
  module_ = load_library(&owns_module_);
  try {
    digests_ = resolve_digests(module_);
    rand_bytes_ = resolve<cs::RAND_bytes_Fn>(module_, "RAND_bytes");
    pbkdf2_ = resolve<cs::PKCS5_PBKDF2_HMAC_Fn>(module_, "PKCS5_PBKDF2_HMAC");
    sha512_ = resolve<cs::EVP_sha512_Fn>(module_, "EVP_sha512");
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so a reference taken by
    // load_library has to be given back here.
    if (owns_module_) platform::FreeLibrary(module_);
    throw;
  }
}

openssl_provider::~openssl_provider() {
  if (owns_module_) platform::FreeLibrary(module_);
}

const char* openssl_provider::source() const {
  return kSource;
}

std::unique_ptr<openssl_session> openssl_provider::open_session(hash_provider::type type) const {
  return std::make_unique<openssl_session>(digests_, type);
}

std::wstring openssl_provider::file_md5(HANDLE file, std::uint8_t* digest) {
  // The factory runs only for a file with content; hash_open_file answers an empty one before it
  // asks for a session. Capturing this is enough because the factory is used only during the call.
  return detail::hash_open_file(
      file, hash_provider::md5, digest,
      [this]() -> std::unique_ptr<detail::digest_session> {
        return open_session(hash_provider::md5);
      },
      kSource);
}

std::wstring openssl_provider::file_sha256(HANDLE file, std::uint8_t* digest) {
  return detail::hash_open_file(
      file, hash_provider::sha256, digest,
      [this]() -> std::unique_ptr<detail::digest_session> {
        return open_session(hash_provider::sha256);
      },
      kSource);
}

std::wstring openssl_provider::data_md5(iio_data& source) {
  // Unlike the file path, an empty source still opens a session and finalises it without an
  // update.
  return detail::hash_data_source(
      source,
      [this]() -> std::unique_ptr<detail::digest_session> {
        return open_session(hash_provider::md5);
      },
      kSource);
}

std::wstring openssl_provider::data_sha256(iio_data& source) {
  return detail::hash_data_source(
      source,
      [this]() -> std::unique_ptr<detail::digest_session> {
        return open_session(hash_provider::sha256);
      },
      kSource);
}

void openssl_provider::random(std::size_t count, std::vector<std::uint8_t>& out) {
  // out ends up exactly count bytes long, whatever it held before.
  out.resize(count);
  if (rand_bytes_(out.data(), static_cast<int>(count)) == 0)
    error::throw_last_error(platform::GetLastError(), kSource, __LINE__);
}

void openssl_provider::derive_pbkdf2(const std::vector<std::uint8_t>& password,
                                     const std::vector<std::uint8_t>& salt,
                                     std::uint32_t iterations,
                                     std::vector<std::uint8_t>& key) const {
  // The output length is taken from key.size(), which the public pbkdf2 overloads set to 64
  // beforehand. sha512_() supplies the digest that the HMAC is built on.
  if (pbkdf2_(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
              salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations), sha512_(),
              static_cast<int>(key.size()), key.data()) == 0)
    error::throw_last_error(platform::GetLastError(), kSource, __LINE__);
}

std::vector<std::uint8_t> openssl_provider::salted_sha256(const std::wstring& text,
                                                          const std::vector<std::uint8_t>& salt) {
  contexts c(digests_, hash_provider::sha256);
  const auto bytes = detail::utf16le_bytes(text);
  // The order is part of the result: the salt goes in first, and || keeps it that way. A salt of
  // 16 bytes and a text of 3 UTF-16 units hash 22 bytes in all.
  if (!c.update(salt.data(), salt.size()) || !c.update(bytes.data(), bytes.size()))
    error::throw_last_error(platform::GetLastError(), kSource, __LINE__);
  return c.finish();
}

// The incremental hash object: its own reference of the library.
class openssl_hash_provider final : public hash_provider {
 public:
  explicit openssl_hash_provider(hash_provider::type type) {
    module_ = load_library(&owns_module_);
    try {
      // The context is built last, since its init already calls into the library through the
      // functions just resolved.
      contexts_ = std::make_unique<contexts>(resolve_digests(module_), type);
    } catch (...) {
      if (owns_module_) platform::FreeLibrary(module_);
      throw;
    }
  }
  ~openssl_hash_provider() {
    // Must come before FreeLibrary: destroying an unfinished context calls the library's final
    // function. Left to ordinary member destruction, it would happen after the module was
    // released.
    contexts_.reset();
    if (owns_module_) platform::FreeLibrary(module_);
  }
  void update(const std::uint8_t* data, std::size_t size) override {
    // Empty input leaves the digest unchanged and is not an error.
    if (data == nullptr || size == 0) return;
    if (!contexts_->update(data, size))
      error::throw_last_error(platform::GetLastError(), kSource, __LINE__);
  }
  std::vector<std::uint8_t> finish() override { return contexts_->finish(); }

 private:
  platform::HMODULE module_ = nullptr;
  bool owns_module_ = false;
  std::unique_ptr<contexts> contexts_;
};

std::shared_ptr<hash_provider> openssl_provider::create_hash_provider(hash_provider::type type) {
  // A value cast to the enum, such as 3, is rejected here; contexts would otherwise treat it as
  // SHA-256.
  if (type != hash_provider::md5 && type != hash_provider::sha256)
    throw std::invalid_argument("hash_provider::type is invalid");
  // hash_provider has no virtual destructor, so the object has to be created by make_shared with
  // its concrete type, which the shared reference remembers for destruction.
  return std::make_shared<openssl_hash_provider>(type);
}

}  // namespace tool::crypt
