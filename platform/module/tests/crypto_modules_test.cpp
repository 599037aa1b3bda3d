/*
 * Checks the hashing and key derivation calls of bcrypt.dll and crypto_ssl_1_1.dll, mostly through
 * pointers looked up by export name, against fixed digests of "abc" and one PBKDF2 key that both
 * libraries must reproduce. Further tests cover forced load failures and exports that come and go
 * with the OS identity. Load errors, residency and the identity are shared by the tests, so the
 * fixture puts them back after each one. Counts of open handles and contexts, taken before and
 * after, show that a full cycle leaves nothing open.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/crypto/wintrust.h"
#include "platform/module/bcrypt.h"
#include "platform/module/crypto_ssl.h"
#include "platform/module/module.h"

namespace platform {
namespace {

// Gives two lowercase digits per byte, high digit first, so 0x0a becomes "0a" and 32 bytes become
// 64 characters. The three-character buffer holds the two digits and their NUL.
std::string Hex(const std::vector<UCHAR>& bytes) {
  std::string out;
  char buf[3];
  for (UCHAR b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

constexpr const char* kSha256Abc =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kMd5Abc = "900150983cd24fb0d6963f7d28e17f72";
// openssl kdf -keylen 64 -kdfopt digest:SHA512 -kdfopt pass:password -kdfopt salt:salt
//   -kdfopt iter:1 PBKDF2
constexpr const char* kPbkdf2PasswordSalt1 =
    "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252c02d470a285a0501bad999bfe943"
    "c08f050235d7d68b1da55e63f73b60a57fce";

class CryptoModulesTest : public ::testing::Test {
 protected:
  // Undoes whatever a test changed, also when an ASSERT ended it early, so a forced load error or
  // an old identity does not reach the next test.
  void TearDown() override {
    module_testing::SetLoadError(L"crypto_ssl_1_1.dll", 0);
    module_testing::SetResident(L"crypto_ssl_1_1.dll", true);
    ResetOsIdentity();
    bcrypt::bcrypt_testing::Reset();
  }
  // Looks an export up by name as the function pointer type F. The load check is an EXPECT because
  // gtest's ASSERT returns void and cannot stand in a function that returns a value.
  template <class F>
  F Cng(const char* name) {
    HMODULE module = LoadLibrary(L"C:\\Windows\\System32\\bcrypt.dll");
    EXPECT_NE(module, nullptr);
    return GetProcAddressAs<F>(module, name);
  }
};

TEST_F(CryptoModulesTest, CngHashesThroughExportsFoundByName) {
  auto open = Cng<bcrypt::BCryptOpenAlgorithmProviderFn>("BCryptOpenAlgorithmProvider");
  auto get = Cng<bcrypt::BCryptGetPropertyFn>("BCryptGetProperty");
  auto create = Cng<bcrypt::BCryptCreateHashFn>("BCryptCreateHash");
  auto data = Cng<bcrypt::BCryptHashDataFn>("BCryptHashData");
  auto finish = Cng<bcrypt::BCryptFinishHashFn>("BCryptFinishHash");
  auto destroy = Cng<bcrypt::BCryptDestroyHashFn>("BCryptDestroyHash");
  auto close = Cng<bcrypt::BCryptCloseAlgorithmProviderFn>("BCryptCloseAlgorithmProvider");
  // The pointers are checked together before the first call, since calling a missing one would
  // crash the test run.
  ASSERT_TRUE(open && get && create && data && finish && destroy && close);

  struct Case {
    const wchar_t* algorithm;
    ULONG length;
    const char* digest;
  };
  for (const Case& c : {Case{L"SHA256", 32, kSha256Abc}, Case{L"MD5", 16, kMd5Abc}}) {
    // Taken anew for each algorithm and compared after both handles are closed, so a leak is
    // pinned to the case that caused it.
    const long before = bcrypt::bcrypt_testing::OpenHandles();
    void* alg = nullptr;
    ASSERT_EQ(open(&alg, c.algorithm, nullptr, 0), STATUS_SUCCESS);
    ULONG length = 0, got = 0;
    // The property comes back as raw bytes, here those of a ULONG, hence the cast and the explicit
    // size.
    ASSERT_EQ(get(alg, bcrypt::BCRYPT_HASH_LENGTH, reinterpret_cast<UCHAR*>(&length), sizeof length,
                  &got, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(length, c.length);
    void* hash = nullptr;
    ASSERT_EQ(create(alg, &hash, nullptr, 0, nullptr, 0, 0), STATUS_SUCCESS);
    UCHAR text[] = {'a', 'b', 'c'};
    // "a" and then "bc" must hash like "abc" in one piece, which shows that the hash object
    // carries its state from call to call.
    ASSERT_EQ(data(hash, text, 1, 0), STATUS_SUCCESS);
    ASSERT_EQ(data(hash, text + 1, 2, 0), STATUS_SUCCESS);
    std::vector<UCHAR> digest(length);
    // A buffer of the wrong size is refused.
    EXPECT_EQ(finish(hash, digest.data(), length - 1, 0), STATUS_INVALID_PARAMETER);
    // The refused call above must not have used the hash up: the same handle still gives the right
    // digest once the size fits.
    ASSERT_EQ(finish(hash, digest.data(), length, 0), STATUS_SUCCESS);
    EXPECT_EQ(Hex(digest), c.digest);
    // The hash is destroyed before the algorithm it was created from is closed.
    EXPECT_EQ(destroy(hash), STATUS_SUCCESS);
    EXPECT_EQ(close(alg, 0), STATUS_SUCCESS);
    EXPECT_EQ(bcrypt::bcrypt_testing::OpenHandles(), before);
  }
}

TEST_F(CryptoModulesTest, CngRefusesBadHandlesAndUnknownAlgorithms) {
  void* alg = nullptr;
  EXPECT_EQ(bcrypt::BCryptOpenAlgorithmProvider(&alg, L"GOST", nullptr, 0), STATUS_NOT_FOUND);
  // An address that no create call returned; the call must answer with a status instead of
  // treating it as a hash.
  int junk = 0;
  EXPECT_EQ(bcrypt::BCryptDestroyHash(&junk), STATUS_INVALID_HANDLE);
  EXPECT_EQ(bcrypt::BCryptCloseAlgorithmProvider(nullptr, 0), STATUS_INVALID_HANDLE);
  // Opened with flags 0, so the algorithm itself is known and only the missing HMAC flag can cause
  // the refusal below.
  ASSERT_EQ(bcrypt::BCryptOpenAlgorithmProvider(&alg, L"SHA512", nullptr, 0), STATUS_SUCCESS);
  UCHAR key[64];
  // PBKDF2 needs an algorithm opened for HMAC.
  EXPECT_EQ(bcrypt::BCryptDeriveKeyPBKDF2(alg, nullptr, 0, nullptr, 0, 1, key, 64, 0),
            STATUS_INVALID_PARAMETER);
  bcrypt::BCryptCloseAlgorithmProvider(alg, 0);
}

TEST_F(CryptoModulesTest, CngAlgorithmNamesMatchWithoutCase) {
  // The names that must fail are near misses of the valid ones: a character short ("SHA25"), one
  // too many ("SHA2560"), a hyphen, a non-ASCII tail and the empty name. For the valid ones the
  // digest length is read back, so a name matched to an algorithm of another length fails as well.
  struct Case {
    const wchar_t* name;
    ULONG length;  // 0: not found
  } cases[] = {
      {L"MD5", 16},    {L"md5", 16},         {L"Sha1", 20},  {L"sha256", 32},
      {L"ShA384", 48}, {L"sha512", 64},      {L"SHA", 0},    {L"SHA2", 0},
      {L"SHA25", 0},   {L"SHA2560", 0},      {L"MD55", 0},   {L"", 0},
      {L"SHA-256", 0}, {L"SHA256\u00e9", 0}, {L"\u00e9", 0}, {L"GOST", 0},
  };
  for (const Case& c : cases) {
    void* alg = nullptr;
    const NTSTATUS status = bcrypt::BCryptOpenAlgorithmProvider(&alg, c.name, nullptr, 0);
    if (c.length == 0) {
      EXPECT_EQ(status, STATUS_NOT_FOUND) << platform::WideToUtf8(c.name);
      // A failed open leaves no handle to query or close.
      continue;
    }
    ASSERT_EQ(status, STATUS_SUCCESS) << platform::WideToUtf8(c.name);
    ULONG length = 0, got = 0;
    EXPECT_EQ(bcrypt::BCryptGetProperty(alg, bcrypt::BCRYPT_HASH_LENGTH,
                                        reinterpret_cast<UCHAR*>(&length), sizeof length, &got, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(length, c.length) << platform::WideToUtf8(c.name);
    bcrypt::BCryptCloseAlgorithmProvider(alg, 0);
  }
}

TEST_F(CryptoModulesTest, CngPbkdf2MatchesOpenSslKdf) {
  auto derive = Cng<bcrypt::BCryptDeriveKeyPBKDF2Fn>("BCryptDeriveKeyPBKDF2");
  ASSERT_NE(derive, nullptr);
  void* alg = nullptr;
  ASSERT_EQ(bcrypt::BCryptOpenAlgorithmProvider(&alg, L"SHA512", nullptr,
                                                bcrypt::BCRYPT_ALG_HANDLE_HMAC_FLAG),
            STATUS_SUCCESS);
  std::string password = "password", salt = "salt";
  std::vector<UCHAR> key(64);
  // The lengths 8 and 4 leave out the terminating NULs, which would otherwise change the key. One
  // iteration fits the expected value, and 64 bytes is exactly one SHA-512 output.
  ASSERT_EQ(derive(alg, reinterpret_cast<UCHAR*>(password.data()), 8,
                   reinterpret_cast<UCHAR*>(salt.data()), 4, 1, key.data(), 64, 0),
            STATUS_SUCCESS);
  EXPECT_EQ(Hex(key), kPbkdf2PasswordSalt1);
  bcrypt::BCryptCloseAlgorithmProvider(alg, 0);
}

TEST_F(CryptoModulesTest, CngIsMissingBeforeVista) {
  // Version 5.1 lies below Vista's 6.0.
  OsIdentity xp;
  xp.major_version = 5;
  xp.minor_version = 1;
  SetOsIdentity(xp);
  HMODULE module = LoadLibrary(L"bcrypt.dll");
  // The module itself still loads under the old identity; it is the export lookup that fails.
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(GetProcAddress(module, "BCryptCreateHash"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
}

TEST_F(CryptoModulesTest, CryptoLibraryDigestsThroughItsContexts) {
  HMODULE module =
      LoadLibraryEx(L"C:\\Program Files\\Velta\\crypto_ssl_1_1.dll", nullptr,
                    LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_REQUIRE_SIGNED_TARGET);
  ASSERT_NE(module, nullptr);
  auto init = GetProcAddressAs<crypto_ssl::SHA256_Init_Fn>(module, "SHA256_Init");
  auto update = GetProcAddressAs<crypto_ssl::SHA256_Update_Fn>(module, "SHA256_Update");
  auto final = GetProcAddressAs<crypto_ssl::SHA256_Final_Fn>(module, "SHA256_Final");
  ASSERT_TRUE(init && update && final);
  crypto_ssl::SHA256_CTX context{};
  // Read before Init, so the comparison after Final shows that the context opened in between was
  // released.
  const long before = crypto_ssl::crypto_ssl_testing::OpenContexts();
  ASSERT_EQ(init(&context), 1);
  // These calls return 1 for success and 0 for failure, unlike the status codes of bcrypt, where
  // success is STATUS_SUCCESS.
  ASSERT_EQ(update(&context, "ab", 2), 1);
  ASSERT_EQ(update(&context, "c", 1), 1);
  std::vector<UCHAR> digest(32);
  ASSERT_EQ(final(digest.data(), &context), 1);
  EXPECT_EQ(Hex(digest), kSha256Abc);
  EXPECT_EQ(crypto_ssl::crypto_ssl_testing::OpenContexts(), before);
  // A finished context cannot be used again without Init.
  EXPECT_EQ(update(&context, "c", 1), 0);

  auto sha512 = GetProcAddressAs<crypto_ssl::EVP_sha512_Fn>(module, "EVP_sha512");
  auto pbkdf2 = GetProcAddressAs<crypto_ssl::PKCS5_PBKDF2_HMAC_Fn>(module, "PKCS5_PBKDF2_HMAC");
  std::vector<UCHAR> key(64);
  // The digest is passed as the result of calling the looked-up EVP_sha512. Password, salt, count
  // and length match the bcrypt test, so both libraries are held to one expected key.
  ASSERT_EQ(pbkdf2("password", 8, reinterpret_cast<const unsigned char*>("salt"), 4, 1, sha512(),
                   64, key.data()),
            1);
  EXPECT_EQ(Hex(key), kPbkdf2PasswordSalt1);
}

TEST_F(CryptoModulesTest, LoadFailureLeavesAResidentModuleFindable) {
  module_testing::SetLoadError(L"crypto_ssl_1_1.dll", ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadLibraryEx(L"D:\\x\\crypto_ssl_1_1.dll", nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // The forced error affects loading alone: a lookup among resident modules still succeeds until
  // residency is switched off too.
  EXPECT_NE(GetModuleHandle(L"crypto_ssl_1_1.dll"), nullptr);
  module_testing::SetResident(L"crypto_ssl_1_1.dll", false);
  EXPECT_EQ(GetModuleHandle(L"crypto_ssl_1_1.dll"), nullptr);
  // The forced load error is still set, yet the answer is ERROR_INVALID_PARAMETER: this flag value
  // is refused before that error comes into play.
  EXPECT_EQ(LoadLibraryEx(L"crypto_ssl_1_1.dll", nullptr, 0x40000000), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(CryptoModulesTest, WintrustIsResidentAndItsCatalogTwoCallsNeedWindows8) {
  const char* kSha256Calls[] = {"CryptCATAdminAcquireContext2",
                                "CryptCATAdminCalcHashFromFileHandle2"};
  HMODULE module = GetModuleHandle(L"wintrust.dll");
  ASSERT_NE(module, nullptr);
  // The lookup must give the very function that direct callers use, not merely some non-null
  // pointer.
  EXPECT_EQ(GetProcAddress(module, "WinVerifyTrust"),
            reinterpret_cast<FARPROC>(&crypto::WinVerifyTrust));
  for (const char* name : kSha256Calls) EXPECT_NE(GetProcAddress(module, name), nullptr) << name;
  // The module handle taken earlier stays in use; lookups through it follow the identity in force
  // at the time of the call. The two older catalog calls must remain.
  SetOsIdentity(Windows7Identity());
  for (const char* name : kSha256Calls) EXPECT_EQ(GetProcAddress(module, name), nullptr) << name;
  EXPECT_NE(GetProcAddress(module, "CryptCATAdminCalcHashFromFileHandle"), nullptr);
  EXPECT_NE(GetProcAddress(module, "CryptCATOpen"), nullptr);
}

}  // namespace
}  // namespace platform
