/*
 * Tests the password command: setting, resetting and querying the password that protects the
 * service's settings. The tests serve a section that carries a salt, run the command and compare
 * the written record with a digest computed here directly through OpenSSL. Other tests script
 * refusals at registration, reading and writing, and check which ones are printed and which are
 * only logged.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "agent/tests/agent_fixture.h"
#include "settings/settings_ser/product_settings.h"

namespace agent::testing {
namespace {

namespace vs = VELTA::Settings;

// 64 hexadecimal digits for 32 bytes. The letters occur in both cases, so the command has to
// accept either.
constexpr wchar_t kSalt[] = L"00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

// What the service's check derives: PBKDF2-HMAC-SHA-512 over the UTF-16LE
// units, 64 bytes, upper-case hexadecimal; the stored form names its rounds.
std::wstring ExpectedDigest(const std::wstring& password, int rounds) {
  // The digest covers the UTF-16LE bytes and not the UTF-8 of the command line: U+00E9 arrives as
  // C3 A9 and is hashed as E9 00.
  const auto units = platform::Utf16LeEncode(password);
  std::vector<unsigned char> salt;
  for (std::size_t i = 0; i < 64; i += 2)
    salt.push_back(static_cast<unsigned char>(std::stoi(std::wstring(kSalt + i, 2), nullptr, 16)));
  unsigned char out[64];
  EXPECT_EQ(
      PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(units.data()), static_cast<int>(units.size()),
                        salt.data(), static_cast<int>(salt.size()), rounds, EVP_sha512(), 64, out),
      1);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::wstring hex;
  // The high half of each byte comes first, so 0xAF becomes "AF"; 64 bytes give 128 digits.
  for (unsigned char b : out) {
    hex += static_cast<wchar_t>(kDigits[b >> 4]);
    hex += static_cast<wchar_t>(kDigits[b & 15]);
  }
  return hex;
}

class PasswordTest : public AgentTest {
 protected:
  // Only the salt is filled in, since the command takes it from the service and does not make one.
  vs::PasswordSettings Section() {
    vs::PasswordSettings settings;
    settings.PasswordSalt = std::wstring(kSalt);
    return settings;
  }
};

TEST_F(PasswordTest, SetDerivesTheDigestWithTheServiceSalt) {
  Serve(Section());
  for (const char* password : {"new password", "\xc3\xa9"}) {
    EXPECT_EQ(Run({"--password", "set", "--new", password}), 0) << password;
    EXPECT_EQ(Output(), "");
  }
  const auto written = Written<vs::PasswordSettings>();
  // Both runs used the same server, so the records stand in the order of the passwords. The size
  // is asserted because written is indexed below.
  ASSERT_EQ(written.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::wstring digest = written[i].PasswordHash.Local;
    const std::wstring prefix = L"PBKDF2-SHA512$210000$";
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix.
    ASSERT_EQ(digest.rfind(prefix, 0), 0u);
    EXPECT_EQ(digest.substr(prefix.size()),
              ExpectedDigest(i == 0 ? L"new password" : L"\u00e9", 210000));
    EXPECT_TRUE(written[i].UsePassword.Local);
    // The salt has to be written back unchanged, or the new digest could not be checked against
    // it.
    EXPECT_EQ(written[i].PasswordSalt.Local, kSalt);
  }
  // The same password gives the same text with the same salt.
  EXPECT_EQ(Run({"--password", "set", "--new", "new password"}), 0);
  EXPECT_EQ(Written<vs::PasswordSettings>().back().PasswordHash.Local,
            written[0].PasswordHash.Local);
}

TEST_F(PasswordTest, ResetKeepsTheSalt) {
  vs::PasswordSettings settings = Section();
  settings.UsePassword = true;
  settings.PasswordHash = std::wstring(L"PBKDF2-SHA512$210000$00");
  Serve(settings);
  EXPECT_EQ(Run({"--password", "reset", "--pwd", "old"}), 0);
  const auto written = Written<vs::PasswordSettings>();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_FALSE(written[0].UsePassword.Local);
  // The old digest is cleared as well as the switch, so no trace of the former password stays in
  // the record.
  EXPECT_EQ(written[0].PasswordHash.Local, L"");
  EXPECT_EQ(written[0].PasswordSalt.Local, kSalt);
  EXPECT_EQ(Registrations(), (std::vector<std::uint16_t>{3}));
}

// The query registers through the trusted call, which gives 4 in the list where reset gives 3.
// Code -2 means that a password is needed, 0 that it is not.
TEST_F(PasswordTest, StateUsesTrustedRegistration) {
  cr::FlagOut on;
  on.flag = 1;
  server_->Answer<cr::IsNeedCredential>(0, on);
  EXPECT_EQ(Run({"--password", "state"}), -2);
  EXPECT_EQ(Output(), "Password is required\n");
  server_->Answer<cr::IsNeedCredential>(0, cr::FlagOut{});
  EXPECT_EQ(Run({"--password", "STATE"}), 0);
  EXPECT_EQ(Output(), "Password is not required\n");
  EXPECT_EQ(Registrations(), (std::vector<std::uint16_t>{4, 4}));

  // The flag is still set in this answer, but a failed call counts first: the result is code 8 and
  // not -2. The log tells this failure from the refused registration below.
  server_->Answer<cr::IsNeedCredential>(5, on);
  EXPECT_EQ(Run({"--password", "state"}), 8);
  EXPECT_EQ(Output(), "Access denied\n");
  EXPECT_TRUE(Logged("200 Unable to call 'need credential': status=0x5"));
  server_->Answer<cr::RegisterTrustedClient>(9);
  EXPECT_EQ(Run({"--password", "state"}), 8);
  EXPECT_TRUE(Logged("200 Unable to register client: status=0x9"));
}

TEST_F(PasswordTest, RefusalsWriteNothingAndPrintNoPassword) {
  EXPECT_EQ(Run({"--password", "change"}), 4);
  EXPECT_EQ(Output(), "Invalid argument\n");
  EXPECT_EQ(Run({"--password", "set"}), 1);
  EXPECT_EQ(Output(), "Required argument is missed: '--new' argument is missed\n");
  // An empty password would lock out every client but LocalSystem.
  EXPECT_EQ(Run({"--password", "set", "--new", ""}), 4);
  EXPECT_EQ(Output(), "Invalid argument\n");
  // Neither a bad action nor a missing or empty password leads to a call to the service.
  EXPECT_TRUE(server_->procedures().empty());
  server_->Answer<cr::RegisterClient>(15);
  EXPECT_EQ(Run({"--password", "set", "--new", "n"}), -2);
  EXPECT_EQ(Output(), "Need password\n");

  // Registration has to succeed again, so that the refused read is what ends the next run. That
  // failure is only logged; nothing is printed.
  server_->Answer<cr::RegisterClient>(0);
  Refuse<vs::PasswordSettings>(5);
  EXPECT_EQ(Run({"--password", "set", "--new", "n"}), 2);
  EXPECT_EQ(Output(), "");
  EXPECT_TRUE(Logged("200 Unable to call 'get settings': status=0x5"));

  vs::PasswordSettings odd = Section();
  // Three digits do not make whole bytes, so the conversion throws before anything is hashed.
  odd.PasswordSalt = std::wstring(L"abc");
  Serve(odd);
  EXPECT_EQ(Run({"--password", "set", "--new", "n"}), 2);
  EXPECT_EQ(Output(), "Unexpected result.\nhexStringToBytes: invalid arg\n");

  // A usable salt is needed again, or the run would stop before it reaches the write that is
  // refused here.
  Serve(Section());
  server_->AnswerWhen<cr::SetSettings>(Field(std::int64_t{11}), 5);
  EXPECT_EQ(Run({"--password", "set", "--new", "n", "--pwd", "current"}), 2);
  EXPECT_EQ(Output(), "");
  EXPECT_TRUE(Logged("200 Unable to call 'set settings': status=0x5"));
  // The current password is passed on the failing path, where log lines are written, and must not
  // turn up in them.
  for (const std::string& line : Log()) EXPECT_EQ(line.find("current"), std::string::npos);
}

}  // namespace
}  // namespace agent::testing
