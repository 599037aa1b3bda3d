#include "tool/crypt/encryption.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/base/testing/host_root_test.h"
#include "platform/crypto/dpapi.h"
#include "tool/system/error.h"

namespace tool::crypt {
namespace {

namespace pc = platform::crypto;

std::string Hex(const std::uint8_t* data, std::size_t size) {
  std::string out;
  char byte[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof(byte), "%02x", data[i]);
    out += byte;
  }
  return out;
}

TEST(Md5, Rfc1321TestSuite) {
  struct Case {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    std::uint8_t digest[16];
    std::string input = c.input;
    EXPECT_EQ(Hex(md5::Digest(digest, input.data(), input.size()), 16), c.digest) << c.input;
    // The same through the incremental interface, one byte at a time.
    md5 context;
    for (char ch : input) context.Update(&ch, 1);
    context.Final(digest);
    EXPECT_EQ(Hex(digest, 16), c.digest);
  }
}

TEST(SecureBuffer, ResizeKeepsThePrefixAndZeroFills) {
  tool::secure_buffer buffer(reinterpret_cast<const std::uint8_t*>("abcdef"), 6);
  buffer.resize(3);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "abc");
  buffer.resize(5);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string("abc\0\0", 5));
}

class EncryptionTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    pc::HCRYPTPROV prov = 0;
    ASSERT_TRUE(pc::CryptAcquireContext(&prov, nullptr, nullptr, pc::PROV_RSA_FULL,
                                        pc::CRYPT_VERIFYCONTEXT));
    pc::HCRYPTKEY key = 0;
    ASSERT_TRUE(
        pc::CryptGenKey(prov, pc::CALG_RSA_KEYX, (2048u << 16) | pc::CRYPT_EXPORTABLE, &key));
    key_ = key_handle(key, prov);  // the key's reference is the context's only one now
    pc::CryptContextAddRef(prov, nullptr, 0);
    pc::CryptReleaseContext(prov, 0);
  }
  key_handle key_;
};

TEST_F(EncryptionTest, LargestBlockRoundTrips) {
  tool::secure_buffer plain(214);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
  tool::secure_buffer copy = plain;
  std::vector<std::uint8_t> cipher = encryption::Encrypt(key_, std::move(plain), true);
  EXPECT_EQ(cipher.size(), 256u);
  tool::secure_buffer back = encryption::Decrypt(key_, cipher, true);
  EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.end()),
            std::vector<std::uint8_t>(copy.begin(), copy.end()));
}

TEST_F(EncryptionTest, FailuresCarryTheStepLine) {
  try {
    encryption::Encrypt(key_, tool::secure_buffer(215), true);
    FAIL() << "no exception";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), static_cast<DWORD>(pc::NTE_BAD_LEN));
    EXPECT_EQ(e.line(), 57);
    EXPECT_STREQ(e.file(), "tool\\crypt\\encryption");
  }
  try {
    encryption::Decrypt(key_, std::vector<std::uint8_t>(256, 1), true);
    FAIL() << "no exception";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.line(), 89);
    EXPECT_NE(std::string(e.what()).find("CryptDecrypt call failed"), std::string::npos);
  }
}

TEST_F(EncryptionTest, EmptyKeyIsRejectedBeforeTheData) {
  key_handle empty;
  for (auto call :
       {+[](const key_handle& k) { encryption::Encrypt(k, tool::secure_buffer(1), true); },
        +[](const key_handle& k) { encryption::Decrypt(k, {}, true); },
        +[](const key_handle& k) {
          std::vector<std::uint8_t> out;
          encryption::ExportKey(k, out, pc::PUBLICKEYBLOB, 0);
        }}) {
    try {
      call(empty);
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Key is not initialized.");
    }
  }
}

TEST_F(EncryptionTest, ExportsLongBlobsAndProtectsData) {
  std::vector<std::uint8_t> priv, pub;
  ASSERT_TRUE(encryption::ExportKey(key_, priv, pc::PRIVATEKEYBLOB, 0));  // needs the second call
  ASSERT_TRUE(encryption::ExportKey(key_, pub, pc::PUBLICKEYBLOB, 0));
  EXPECT_EQ(priv.size(), 1172u);
  EXPECT_EQ(pub.size(), 276u);
  EXPECT_FALSE(encryption::ExportKey(key_, pub, 99, 0));
  std::vector<std::uint8_t> blob, back;
  ASSERT_TRUE(dpapi::Protect(priv, blob, pc::CRYPTPROTECT_UI_FORBIDDEN));
  ASSERT_TRUE(dpapi::Unprotect(blob, back, 0));
  EXPECT_EQ(back, priv);
  blob[blob.size() / 2] ^= 1;
  EXPECT_FALSE(dpapi::Unprotect(blob, back, 0));
}

}  // namespace
}  // namespace tool::crypt
