/*
 * Creates, reopens, races for and deletes named machine key containers, and looks at the files
 * they leave on disk. A container is acquired by name, keys are generated into its two slots, and
 * after release the same name must bring the same public keys back. The base fixture records the
 * live handle and container counts first and compares them at the end, so a successful acquire has
 * to be matched by a release or by a deletion, and an obtained key by CryptDestroyKey.
 */
#include "platform/crypto/key_container.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/testing/file_mode.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/crypto/testing/signing.h"
#include "platform/crypto/tests/crypto_state_test.h"
#include "platform/crypto/wincrypt.h"

namespace platform::crypto {

using platform::testing::ModeOf;
namespace key_container_test {

using Bytes = std::vector<std::uint8_t>;
constexpr const wchar_t* kEnhanced = L"Microsoft Enhanced Cryptographic Provider v1.0";

class KeyContainerTest : public CryptoStateTest {
 protected:
  std::filesystem::path Keys() const { return host_root() / "crypto" / "MachineKeys"; }
  // The error_code overload yields an end iterator when the folder does not exist yet, so that
  // case gives an empty list instead of an exception. Directory order is unspecified, so callers
  // must not assume which file comes first.
  std::vector<std::filesystem::path> Files() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Keys(), ec)) out.push_back(e.path());
    return out;
  }
};

// The first export passes no buffer and learns the size, and the second fills a buffer of that
// size. The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
Bytes PublicBlob(HCRYPTKEY key) {
  DWORD size = 0;
  EXPECT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size));
  Bytes blob(size);
  EXPECT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &size));
  return blob;
}

TEST_F(KeyContainerTest, MachineContainersAreCreatedOpenedAndDeletedByName) {
  // A name that would climb out of the folder is only ever hashed.
  const wchar_t* name = L"CN=../../etc/Project VELTA";
  constexpr DWORD kMachine = CRYPT_MACHINE_KEYSET | CRYPT_SILENT;
  HCRYPTPROV prov = 0;
  // Opening without CRYPT_NEWKEYSET must not create the container, so a missing one is an error.
  EXPECT_FALSE(CryptAcquireContextW(&prov, name, kEnhanced, PROV_RSA_FULL, kMachine));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
  ASSERT_TRUE(
      CryptAcquireContextW(&prov, name, kEnhanced, PROV_RSA_FULL, kMachine | CRYPT_NEWKEYSET));
  HCRYPTPROV again = 0;
  EXPECT_FALSE(
      CryptAcquireContextW(&again, name, kEnhanced, PROV_RSA_FULL, kMachine | CRYPT_NEWKEYSET));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_EXISTS));

  HCRYPTKEY key = 0;
  // A new container has no keys, and asking for one does not generate it.
  EXPECT_FALSE(CryptGetUserKey(prov, AT_SIGNATURE, &key));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_NO_KEY));
  // The upper sixteen bits of the flags carry the key length in bits, so this asks for a 1024-bit
  // key.
  ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 1024u << 16, &key));
  const Bytes signature_key = PublicBlob(key);
  EXPECT_TRUE(CryptDestroyKey(key));
  ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, 1024u << 16, &key));
  const Bytes exchange_key = PublicBlob(key);
  EXPECT_TRUE(CryptDestroyKey(key));
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
  // Everything is closed before the file is examined and reopened, so the keys found later cannot
  // come from a container still held in memory.
  EXPECT_EQ(crypto_testing::LiveKeyContainerCount(), containers_) << "nothing held open";

  const auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  // The length stays the same whatever the name, and the slashes in the name have made no
  // subfolders.
  EXPECT_EQ(files[0].filename().string().size(), 40u);
  EXPECT_EQ(ModeOf(files[0]), 0600u);
  EXPECT_EQ(ModeOf(Keys()), 0700u);
  EXPECT_EQ(ModeOf(host_root() / "crypto"), 0700u);
  // The keys are not kept in the clear: no PKCS #8 header in the file.
  const Bytes file = signing_testing::ReadFile(files[0]);
  const Bytes rsa_oid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
  EXPECT_EQ(std::search(file.begin(), file.end(), rsa_oid.begin(), rsa_oid.end()), file.end());

  // Both slots come back from the file.
  ASSERT_TRUE(CryptAcquireContextW(&prov, name, kEnhanced, PROV_RSA_FULL, kMachine));
  ASSERT_TRUE(CryptGetUserKey(prov, AT_SIGNATURE, &key));
  EXPECT_EQ(PublicBlob(key), signature_key);
  EXPECT_TRUE(CryptDestroyKey(key));
  ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
  EXPECT_EQ(PublicBlob(key), exchange_key);
  EXPECT_TRUE(CryptDestroyKey(key));
  EXPECT_TRUE(CryptReleaseContext(prov, 0));

  // A deleting call leaves no usable provider handle, so no release follows it.
  ASSERT_TRUE(
      CryptAcquireContextW(&prov, name, kEnhanced, PROV_RSA_FULL, kMachine | CRYPT_DELETEKEYSET));
  EXPECT_TRUE(Files().empty());
  EXPECT_FALSE(CryptAcquireContextW(&prov, name, kEnhanced, PROV_RSA_FULL, kMachine));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
  EXPECT_FALSE(
      CryptAcquireContextW(&prov, name, kEnhanced, PROV_RSA_FULL, kMachine | CRYPT_DELETEKEYSET));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
}

TEST_F(KeyContainerTest, AContainerFileUnderAnotherNamesHashIsRefused) {
  constexpr DWORD kMachine = CRYPT_MACHINE_KEYSET;
  HCRYPTPROV prov = 0;
  for (const wchar_t* name : {L"first", L"second"}) {
    ASSERT_TRUE(CryptAcquireContextW(&prov, name, kEnhanced, PROV_RSA_SCHANNEL,
                                     kMachine | CRYPT_NEWKEYSET));
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
  }
  auto files = Files();
  ASSERT_EQ(files.size(), 2u);
  // One file copied over the other: its name inside does not match.
  std::filesystem::copy_file(files[0], files[1], std::filesystem::copy_options::overwrite_existing);
  // Both files now hold what was in files[0], and the listing order is unknown, so the test counts
  // successes instead of naming the survivor. If files[0] belongs to "first", then "first" opens
  // and "second" is refused.
  std::size_t opened = 0;
  for (const wchar_t* name : {L"first", L"second"}) {
    if (CryptAcquireContextW(&prov, name, kEnhanced, PROV_RSA_SCHANNEL, kMachine)) {
      ++opened;
      EXPECT_TRUE(CryptReleaseContext(prov, 0));
    } else {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
    }
  }
  EXPECT_EQ(opened, 1u);
}

TEST_F(KeyContainerTest, OfManyCreatingOneContainerAtOnceOneSucceeds) {
  std::atomic<int> created{0}, exists{0};
  std::vector<std::thread> threads;
  // The vector has its full size before any thread starts, so the element addresses given to the
  // threads stay valid.
  std::vector<HCRYPTPROV> handles(8);
  for (std::size_t i = 0; i < handles.size(); ++i) {
    threads.emplace_back([&, i] {
      if (CryptAcquireContextW(&handles[i], L"raced", kEnhanced, PROV_RSA_FULL,
                               CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET)) {
        ++created;
      } else {
        // The error is read at once, on the thread that failed, before another call can replace
        // it.
        const DWORD error = GetLastError();
        EXPECT_EQ(error, static_cast<DWORD>(NTE_EXISTS)) << std::hex << error;
        if (error == static_cast<DWORD>(NTE_EXISTS)) ++exists;
        // Zero marks a losing thread, so the loop after the joins releases only the winner's
        // handle.
        handles[i] = 0;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created, 1);
  // Eight threads less the one winner leaves seven, and each of them must see the container as
  // already existing.
  EXPECT_EQ(exists, 7);
  for (HCRYPTPROV h : handles) {
    if (h != 0) {
      EXPECT_TRUE(CryptReleaseContext(h, 0));
    }
  }
  EXPECT_EQ(Files().size(), 1u) << "no staged file left behind";
}

TEST_F(KeyContainerTest, FlagsAndProviderTypesAreChecked) {
  HCRYPTPROV prov = 0;
  // Each row breaks one rule: no machine flag, an empty name, an unknown provider type, an unknown
  // flag bit, creating and deleting together, or a verify-only context combined with the machine
  // keyset.
  struct Case {
    const wchar_t* name;
    DWORD type, flags;
    HRESULT error;
  } cases[] = {
      {L"user", PROV_RSA_FULL, CRYPT_NEWKEYSET, NTE_BAD_KEYSET},  // users keep none
      {L"", PROV_RSA_FULL, CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET, NTE_BAD_KEYSET},
      {L"x", 99, CRYPT_MACHINE_KEYSET, NTE_BAD_TYPE},
      {L"x", PROV_RSA_FULL, CRYPT_MACHINE_KEYSET | 0x1000, NTE_BAD_FLAGS},
      {L"x", PROV_RSA_FULL, CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET,
       NTE_BAD_FLAGS},
      {L"x", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_MACHINE_KEYSET, NTE_BAD_FLAGS},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(CryptAcquireContextW(&prov, c.name, kEnhanced, c.type, c.flags)) << c.name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error)) << c.name << " " << c.flags;
  }
  // A refused call must fail before it writes anything.
  EXPECT_TRUE(Files().empty());
}

}  // namespace key_container_test
}  // namespace platform::crypto
