/*
 * Exercises the CryptoAPI-style RSA calls against blob layouts, size limits and error codes, and
 * against the openssl command as an independent reader and writer. The fixture acquires one
 * ephemeral provider per test and compares the live handle count before and after, so a test must
 * destroy its keys before it ends. Most of the data flows through Export and CryptImportKey, or
 * through CryptEncrypt and CryptDecrypt on one shared buffer. The last test runs in a child
 * process, because what it checks happens only at process exit.
 */
#include "platform/crypto/wincrypt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/threading/thread_pool.h"

namespace platform::crypto {
namespace {

std::vector<BYTE> ReadAll(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty vector, so a missing command output shows up as
  // a failed import or comparison later on.
  std::ifstream in(path, std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}
void WriteAll(const std::filesystem::path& path, const std::vector<BYTE>& data) {
  // The stream is a temporary: it is flushed and closed at the end of the statement, so the next
  // command finds the whole file on disk.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
int RunCommand(const std::string& command) {
  // The command goes through the shell, and 0 means success. Its error output is dropped to keep
  // the test log readable.
  return std::system((command + " 2>/dev/null").c_str());
}

// Follows the two-call pattern: a null buffer asks for the size, then the same length variable
// carries the capacity in and the written size out.
std::vector<BYTE> Export(HCRYPTKEY key, DWORD type) {
  DWORD length = 0;
  EXPECT_TRUE(CryptExportKey(key, 0, type, 0, nullptr, &length));
  std::vector<BYTE> blob(length);
  EXPECT_TRUE(CryptExportKey(key, 0, type, 0, blob.data(), &length));
  return blob;
}

class WinCryptTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // Taken before the provider is acquired, so that TearDown expects both the provider and the
    // keys to be gone.
    baseline_ = LiveCryptHandleCount();
    ASSERT_TRUE(CryptAcquireContext(&prov_, nullptr, L"Microsoft Strong Cryptographic Provider",
                                    PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT));
  }
  void TearDown() override {
    EXPECT_TRUE(CryptReleaseContext(prov_, 0));
    // A forgotten key raises the count by two: the key itself, and the provider its reference
    // keeps in the table.
    EXPECT_EQ(LiveCryptHandleCount(), baseline_);
    HostRootTest::TearDown();
  }
  HCRYPTKEY GenKey(DWORD bits = 2048) {
    HCRYPTKEY key = 0;
    // The upper 16 bits of the flags carry the modulus length, so 2048 becomes 0x08000000 next to
    // the exportable bit. On failure the returned handle is 0.
    EXPECT_TRUE(CryptGenKey(prov_, CALG_RSA_KEYX, (bits << 16) | CRYPT_EXPORTABLE, &key));
    return key;
  }
  HCRYPTPROV prov_ = 0;
  std::size_t baseline_ = 0;
};

TEST_F(WinCryptTest, BlobsHaveTheCryptoApiLayout) {
  HCRYPTKEY key = GenKey();
  std::vector<BYTE> pub = Export(key, PUBLICKEYBLOB);
  std::vector<BYTE> priv = Export(key, PRIVATEKEYBLOB);
  // For 2048 bits the modulus takes 256 bytes, giving 276 in all. The private blob adds five
  // half-length numbers of 128 bytes and the private exponent of 256 bytes, which makes 1172.
  ASSERT_EQ(pub.size(), 20u + 256u);
  ASSERT_EQ(priv.size(), 20u + 256u + 5u * 128u + 256u);
  // BLOBHEADER {PUBLICKEYBLOB, 2, 0, CALG_RSA_KEYX} then RSAPUBKEY {"RSA1", 2048, 65537}.
  const std::vector<BYTE> pub_header = {0x06, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00, 'R',  'S',
                                        'A',  '1',  0x00, 0x08, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00};
  EXPECT_EQ(std::vector<BYTE>(pub.begin(), pub.begin() + 20), pub_header);
  std::vector<BYTE> priv_header = pub_header;
  // The two headers differ in just two bytes: the blob type at offset 0 and the last character of
  // the magic at offset 11.
  priv_header[0] = 0x07;
  priv_header[11] = '2';
  EXPECT_EQ(std::vector<BYTE>(priv.begin(), priv.begin() + 20), priv_header);
  // The modulus is the same little-endian number in both.
  EXPECT_TRUE(std::equal(pub.begin() + 20, pub.end(), priv.begin() + 20));
  // A short buffer reports the size with ERROR_MORE_DATA.
  std::vector<BYTE> small(256);
  // 256 bytes are fewer than the 1172 needed, so the call must fail and replace the length with
  // the full size.
  DWORD length = static_cast<DWORD>(small.size());
  EXPECT_FALSE(CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, small.data(), &length));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(length, priv.size());
  EXPECT_TRUE(CryptDestroyKey(key));
}

TEST_F(WinCryptTest, EncryptionRoundTripsAndLimitsThePlaintext) {
  HCRYPTKEY key = GenKey();
  // The padding overhead sets the limit for a 256-byte modulus: 256 - 42 = 214 with OAEP and 256 -
  // 11 = 245 without it.
  struct Case {
    DWORD flags;
    DWORD max;
  } cases[] = {{CRYPT_OAEP, 214}, {0, 245}};
  for (const auto& c : cases) {
    std::vector<BYTE> buffer(256);
    for (DWORD i = 0; i < c.max; ++i) buffer[i] = static_cast<BYTE>(i);
    DWORD length = c.max;
    ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, c.flags, buffer.data(), &length, 256));
    EXPECT_EQ(length, 256u);
    // The length still holds 256 from the encryption, which decryption requires: it takes exactly
    // one modulus-sized block.
    ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, c.flags, buffer.data(), &length));
    ASSERT_EQ(length, c.max);
    for (DWORD i = 0; i < c.max; ++i) ASSERT_EQ(buffer[i], static_cast<BYTE>(i));
    // One byte over the limit, 215 or 246, is refused before the buffer is touched.
    length = c.max + 1;
    EXPECT_FALSE(CryptEncrypt(key, 0, TRUE, c.flags, buffer.data(), &length, 256));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_LEN));
  }
  // Size query and short buffer.
  DWORD length = 10;
  // With null data the stated capacity of 10 does not matter. The length must still be a plaintext
  // size within the limit.
  ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, CRYPT_OAEP, nullptr, &length, 10));
  EXPECT_EQ(length, 256u);
  std::vector<BYTE> buffer(10);
  length = 10;
  EXPECT_FALSE(CryptEncrypt(key, 0, TRUE, CRYPT_OAEP, buffer.data(), &length, 10));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_TRUE(CryptDestroyKey(key));
}

TEST_F(WinCryptTest, PublicKeyCannotDecryptAndPrivateExportNeedsExportable) {
  HCRYPTKEY key = GenKey();
  std::vector<BYTE> pub = Export(key, PUBLICKEYBLOB);
  std::vector<BYTE> priv = Export(key, PRIVATEKEYBLOB);
  HCRYPTKEY pub_key = 0, sealed = 0;
  ASSERT_TRUE(CryptImportKey(prov_, pub.data(), static_cast<DWORD>(pub.size()), 0, 0, &pub_key));
  // Imported without CRYPT_EXPORTABLE: this handle can decrypt, but its private half cannot be
  // exported again, although the key it was copied from allowed it.
  ASSERT_TRUE(CryptImportKey(prov_, priv.data(), static_cast<DWORD>(priv.size()), 0, 0, &sealed));
  std::vector<BYTE> buffer(256, 1);
  DWORD length = 16;
  ASSERT_TRUE(CryptEncrypt(pub_key, 0, TRUE, CRYPT_OAEP, buffer.data(), &length, 256));
  // The refusal comes before the buffer is read or written, so the ciphertext and its length are
  // still intact for the private key below.
  EXPECT_FALSE(CryptDecrypt(pub_key, 0, TRUE, CRYPT_OAEP, buffer.data(), &length));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY));
  ASSERT_TRUE(CryptDecrypt(sealed, 0, TRUE, CRYPT_OAEP, buffer.data(), &length));
  EXPECT_EQ(length, 16u);
  // Damaged ciphertext fails cleanly.
  length = 16;
  ASSERT_TRUE(CryptEncrypt(pub_key, 0, TRUE, CRYPT_OAEP, buffer.data(), &length, 256));
  // One flipped bit changes the whole decrypted block, so the OAEP check fails.
  buffer[5] ^= 1;
  EXPECT_FALSE(CryptDecrypt(sealed, 0, TRUE, CRYPT_OAEP, buffer.data(), &length));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_DATA));
  DWORD size = 0;
  // Even a plain size query is refused when the key is not exportable.
  EXPECT_FALSE(CryptExportKey(sealed, 0, PRIVATEKEYBLOB, 0, nullptr, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY_STATE));
  for (HCRYPTKEY k : {key, pub_key, sealed}) EXPECT_TRUE(CryptDestroyKey(k));
}

TEST_F(WinCryptTest, MalformedBlobsAreRejected) {
  // A 1024-bit private blob has 20 + 128 + 5 * 64 + 128 = 596 bytes. The key itself is not needed
  // once the blob is exported.
  HCRYPTKEY key = GenKey(1024);
  std::vector<BYTE> priv = Export(key, PRIVATEKEYBLOB);
  EXPECT_TRUE(CryptDestroyKey(key));
  // Each case spoils one thing in an otherwise valid blob, so the expected code names the check
  // that caught it. The bit length case sets the top byte of the length field, which turns 1024
  // into 0x7F000400.
  struct Case {
    const char* name;
    std::size_t offset;  // byte to change, or npos
    BYTE value;
    std::size_t size;  // resulting size
    HRESULT expected;
  } cases[] = {
      {"truncated", std::string::npos, 0, priv.size() - 1, NTE_BAD_DATA},
      {"trailing byte", std::string::npos, 0, priv.size() + 1, NTE_BAD_DATA},
      {"header only", std::string::npos, 0, 8, NTE_BAD_DATA},
      {"wrong type", 0, 0x01, priv.size(), NTE_BAD_TYPE},
      {"wrong version", 1, 0x03, priv.size(), NTE_BAD_VER},
      {"wrong algorithm", 5, 0x66, priv.size(), NTE_BAD_ALGID},
      {"wrong magic", 11, '1', priv.size(), NTE_BAD_DATA},
      {"huge bit length", 15, 0x7F, priv.size(), NTE_BAD_DATA},
  };
  for (const auto& c : cases) {
    std::vector<BYTE> blob = priv;
    // Resizing comes first: it cuts the blob or pads it with a zero byte, and the changed offset
    // then lies inside the final size.
    blob.resize(c.size, 0);
    if (c.offset != std::string::npos) blob[c.offset] = c.value;
    HCRYPTKEY imported = 0;
    EXPECT_FALSE(
        CryptImportKey(prov_, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &imported))
        << c.name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.expected)) << c.name;
  }
}

TEST_F(WinCryptTest, OpenSslReadsOurBlobsAndWeReadItsBlobs) {
  if (RunCommand("openssl version") != 0) GTEST_SKIP() << "openssl command not available";
  auto dir = host_root();
  // Ours -> OpenSSL: the private blob converts to PEM, and OpenSSL decrypts what
  // we encrypted once the bytes are put back in big-endian order.
  HCRYPTKEY key = GenKey();
  WriteAll(dir / "ours.blob", Export(key, PRIVATEKEYBLOB));
  ASSERT_EQ(RunCommand("openssl rsa -inform MSBLOB -in " + (dir / "ours.blob").string() + " -out " +
                       (dir / "ours.pem").string()),
            0);
  std::vector<BYTE> buffer(256);
  const std::string secret = "proxy password";
  std::copy(secret.begin(), secret.end(), buffer.begin());
  DWORD length = static_cast<DWORD>(secret.size());
  ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, CRYPT_OAEP, buffer.data(), &length, 256));
  // CryptEncrypt returns the ciphertext little-endian, while the openssl command expects the most
  // significant byte first.
  std::reverse(buffer.begin(), buffer.end());
  WriteAll(dir / "cipher.bin", buffer);
  ASSERT_EQ(RunCommand("openssl pkeyutl -decrypt -inkey " + (dir / "ours.pem").string() +
                       " -pkeyopt rsa_padding_mode:oaep -in " + (dir / "cipher.bin").string() +
                       " -out " + (dir / "plain.bin").string()),
            0);
  std::vector<BYTE> plain = ReadAll(dir / "plain.bin");
  EXPECT_EQ(std::string(plain.begin(), plain.end()), secret);
  EXPECT_TRUE(CryptDestroyKey(key));

  // OpenSSL -> ours: a key made by OpenSSL imports from both blob kinds.
  ASSERT_EQ(RunCommand("openssl genrsa -out " + (dir / "theirs.pem").string() + " 2048"), 0);
  ASSERT_EQ(RunCommand("openssl rsa -in " + (dir / "theirs.pem").string() +
                       " -outform MSBLOB -out " + (dir / "theirs.blob").string()),
            0);
  ASSERT_EQ(RunCommand("openssl rsa -in " + (dir / "theirs.pem").string() +
                       " -pubout -outform MSBLOB -out " + (dir / "theirs.pub").string()),
            0);
  std::vector<BYTE> their_priv = ReadAll(dir / "theirs.blob");
  std::vector<BYTE> their_pub = ReadAll(dir / "theirs.pub");
  HCRYPTKEY priv_key = 0, pub_key = 0;
  ASSERT_TRUE(CryptImportKey(prov_, their_priv.data(), static_cast<DWORD>(their_priv.size()), 0, 0,
                             &priv_key));
  ASSERT_TRUE(CryptImportKey(prov_, their_pub.data(), static_cast<DWORD>(their_pub.size()), 0, 0,
                             &pub_key));
  std::fill(buffer.begin(), buffer.end(), 0);
  std::copy(secret.begin(), secret.end(), buffer.begin());
  length = static_cast<DWORD>(secret.size());
  ASSERT_TRUE(CryptEncrypt(pub_key, 0, TRUE, CRYPT_OAEP, buffer.data(), &length, 256));
  ASSERT_TRUE(CryptDecrypt(priv_key, 0, TRUE, CRYPT_OAEP, buffer.data(), &length));
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + length), secret);
  // Exporting the imported key must give back OpenSSL's blob byte for byte, including the
  // algorithm identifier in the header.
  EXPECT_EQ(Export(pub_key, PUBLICKEYBLOB), their_pub);
  EXPECT_TRUE(CryptDestroyKey(priv_key));
  EXPECT_TRUE(CryptDestroyKey(pub_key));
}

TEST_F(WinCryptTest, KeysHoldTheirProvider) {
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContext(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGenKey(prov, CALG_RSA_KEYX, (1024u << 16) | CRYPT_EXPORTABLE, &key));
  // The count goes from 2, for the context and the key, to 1 here. CryptDestroyKey takes it to 0,
  // and only then does the handle stop working.
  ASSERT_TRUE(CryptReleaseContext(prov, 0));
  BYTE random[8];
  EXPECT_TRUE(CryptGenRandom(prov, sizeof(random), random));  // still held by the key
  EXPECT_TRUE(CryptDestroyKey(key));
  EXPECT_FALSE(CryptGenRandom(prov, sizeof(random), random));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HCRYPTPROV container = 0;
  // A named container is refused here because the machine keyset flag is absent.
  EXPECT_FALSE(CryptAcquireContext(&container, L"velta", nullptr, PROV_RSA_FULL, 0));
}

// As the agent's work queue does with a stored proxy password: a pool thread
// started before any key exists decrypts with a key made on the main thread.
// The exit code: 0 when the secret came back; the leak checker replaces it
// when OpenSSL state is left behind at exit.
int DecryptOnAPoolThreadStartedFirst() {
  namespace pt = platform::threading;
  using namespace std::chrono_literals;
  // Shared with the work item, so the promise stays valid even if the wait below times out and
  // this function returns first.
  auto started = std::make_shared<std::promise<void>>();
  auto pool_ready = started->get_future();
  // Waiting for the item to run proves that a pool thread exists before the first key is made.
  // Queueing alone would not.
  if (!pt::QueueUserWorkItem([started] { started->set_value(); }) ||
      pool_ready.wait_for(30s) != std::future_status::ready) {
    return 1;
  }
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  if (!CryptAcquireContext(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ||
      !CryptGenKey(prov, CALG_RSA_KEYX, 1024u << 16, &key)) {
    return 2;
  }
  // 128 bytes is the modulus size of the 1024-bit key. OAEP leaves 86 of them for plaintext,
  // enough for the 15-byte secret.
  auto buffer = std::make_shared<std::vector<BYTE>>(128);
  const std::string secret = "stored password";
  std::memcpy(buffer->data(), secret.data(), secret.size());
  DWORD length = static_cast<DWORD>(secret.size());
  if (!CryptEncrypt(key, 0, TRUE, CRYPT_OAEP, buffer->data(), &length, 128)) return 3;
  auto decrypted = std::make_shared<std::promise<DWORD>>();
  auto result = decrypted->get_future();
  if (!pt::QueueUserWorkItem([decrypted, buffer, key, length] {
        DWORD n = length;
        // A failed decryption reports 0, which cannot equal the secret's length. Setting the
        // promise after the buffer is written lets the waiting thread read the plaintext.
        decrypted->set_value(CryptDecrypt(key, 0, TRUE, CRYPT_OAEP, buffer->data(), &n) ? n : 0);
      }) ||
      result.wait_for(30s) != std::future_status::ready || result.get() != secret.size() ||
      std::memcmp(buffer->data(), secret.data(), secret.size()) != 0) {
    return 4;
  }
  if (!CryptDestroyKey(key) || !CryptReleaseContext(prov, 0)) return 5;
  return 0;
}

// The pool thread outlives every key; the error queue and random generators
// OpenSSL keeps for it are freed when it ends at exit.
TEST(WinCryptExitTest, ADecryptionOnAPoolThreadLeavesNoOpenSslStateAtExit) {
  // This style runs the test binary afresh for the child, so the pool and OpenSSL start there from
  // nothing instead of from a forked copy of the parent's state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(DecryptOnAPoolThreadStartedFirst()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform::crypto
