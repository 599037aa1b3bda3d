/*
 * Protects bytes under a host root and checks what can and cannot read them back. The first
 * protecting call leaves a key file under the root and later calls share it, so a root plays the
 * part of one machine. Blobs pass from CryptProtectData to CryptUnprotectData intact, damaged, cut
 * short, made by competing threads or carried to a different root. Where the error code is read,
 * it tells bad data apart from a key that does not fit.
 */
#include "platform/crypto/dpapi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/crypto/wincrypt.h"

namespace platform::crypto {
namespace {

using DpapiTest = platform::testing::HostRootTest;

// The zero byte inside shows that the data is bounded by its length and not by a terminator.
const std::vector<BYTE> kSecret = {'s', 'e', 'c', 'r', 'e', 't', 0, 1, 2};

TEST_F(DpapiTest, RoundTripsWithDescriptionAndOwnerOnlyKeyFile) {
  std::vector<BYTE> blob, plain;
  ASSERT_TRUE(
      CryptProtectData(kSecret, L"some secure data", nullptr, CRYPTPROTECT_UI_FORBIDDEN, &blob));
  // The search returns the end only when the secret appears nowhere in the blob.
  EXPECT_EQ(std::search(blob.begin(), blob.end(), kSecret.begin(), kSecret.end()), blob.end());
  std::wstring description;
  ASSERT_TRUE(CryptUnprotectData(blob, &description, nullptr, 0, &plain));
  EXPECT_EQ(plain, kSecret);
  EXPECT_EQ(description, L"some secure data");
  struct stat st {};
  ASSERT_EQ(stat((host_root() / "security" / "dpapi.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<BYTE> empty_blob;
  ASSERT_TRUE(CryptProtectData({}, L"", nullptr, 0, &empty_blob));
  // The vector still holds the secret from above, so the empty result also shows that old output
  // is replaced.
  ASSERT_TRUE(CryptUnprotectData(empty_blob, nullptr, nullptr, 0, &plain));
  EXPECT_TRUE(plain.empty());
}

TEST_F(DpapiTest, TamperedTruncatedOrOtherEntropyFails) {
  std::vector<BYTE> entropy = {1, 2, 3};
  std::vector<BYTE> blob, plain;
  ASSERT_TRUE(CryptProtectData(kSecret, L"d", &entropy, 0, &blob));
  // This success is the control: the failures that follow come from the changed entropy or bytes
  // alone.
  ASSERT_TRUE(CryptUnprotectData(blob, nullptr, &entropy, 0, &plain));
  EXPECT_FALSE(CryptUnprotectData(blob, nullptr, nullptr, 0, &plain));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_DATA));
  for (std::size_t i : {std::size_t{4}, std::size_t{30}, std::size_t{40}, blob.size() - 1}) {
    std::vector<BYTE> damaged = blob;
    damaged[i] ^= 0x20;
    EXPECT_FALSE(CryptUnprotectData(damaged, nullptr, &entropy, 0, &plain)) << i;
  }
  for (std::size_t size : {std::size_t{0}, std::size_t{10}, blob.size() - 17}) {
    std::vector<BYTE> cut(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_FALSE(CryptUnprotectData(cut, nullptr, &entropy, 0, &plain)) << size;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_DATA));
  }
}

TEST_F(DpapiTest, ThreadsMakingTheMachineKeyAtOnceAgreeOnIt) {
  std::vector<std::vector<BYTE>> blobs(8);
  // These are ints because vector<bool> packs neighbours into shared storage, where writes from
  // several threads would race.
  std::vector<int> made(blobs.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    threads.emplace_back(
        [&, i] { made[i] = CryptProtectData(kSecret, L"", nullptr, 0, &blobs[i]); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    ASSERT_TRUE(made[i]) << i;
    std::vector<BYTE> plain;
    EXPECT_TRUE(CryptUnprotectData(blobs[i], nullptr, nullptr, 0, &plain)) << i;
    EXPECT_EQ(plain, kSecret);
  }
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(host_root() / "security")) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u) << "only the key, no temporary file left";
}

TEST_F(DpapiTest, BlobFromAnotherMachineFails) {
  std::vector<BYTE> blob, plain;
  {
    platform::testing::ScopedHostRoot other;  // another machine, another key
    ASSERT_TRUE(CryptProtectData(kSecret, L"d", nullptr, 0, &blob));
  }
  // The fixture's own root is back in force and nothing was protected under it, so the failure
  // concerns the key and not the blob's bytes.
  EXPECT_FALSE(CryptUnprotectData(blob, nullptr, nullptr, 0, &plain));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY_STATE));
}

}  // namespace
}  // namespace platform::crypto
