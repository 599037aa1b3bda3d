// The TLS library's set-up of systems older than Windows 6.0: the lenient
// Base64 of the client certificate, its PKCS #12 parse and the error texts.
#include "velta/orsa/openssl_setup.h"

#include <gtest/gtest.h>

#include <string>

namespace VELTA::BL {
namespace {

struct Base64Case {
  const char* text;
  std::string bytes;
};

TEST(DecodeBase64Leniently, DecodesEachGroupOfFourByItself) {
  const Base64Case cases[] = {
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"TQ==TQ==", "MM"},
      // The bits left at the end of a group are dropped, and the next group
      // starts afresh: "TQ=T" gives M and the top of the lone T.
      {"TQ=TQ===", std::string("M\x04", 2)},
      // Characters outside the alphabet count as 0; "=" and bytes of 0x80 or
      // above are skipped where they stand.
      {"TW-u", std::string("\x4d\x60\x2e", 3)},
      {"TW\xc3\xa9TWFu", "MMan"},
      {"", ""},
      {"T", ""},
  };
  for (const Base64Case& c : cases) {
    const auto out = DecodeBase64Leniently(c.text);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
  }
}

TEST(ParsePkcs12, EveryFailureRefusesTheAgentsCertificateWithTheTlsLibrarysText) {
  const std::vector<std::vector<std::uint8_t>> blobs = {{}, {0x30, 0x03, 0x02, 0x01, 0x03}};
  for (const auto& blob : blobs) {
    try {
      ParsePkcs12(blob, "");
      ADD_FAILURE() << "parsed";
    } catch (const agent::utils::TextSystemError& e) {
      EXPECT_EQ(e.code().value(), kClientCertificateRefused);
      EXPECT_EQ(std::string(e.what()).rfind("error:", 0), 0u) << e.what();
      EXPECT_LE(std::string(e.what()).size(), 127u);
    }
  }
}

TEST(LoadX509FromPem, TextWithoutACertificateThrowsTheTlsLibrarysError) {
  try {
    agent::utils::LoadX509FromPem("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----");
    ADD_FAILURE() << "loaded";
  } catch (const agent::utils::OpenSslError& e) {
    EXPECT_NE(e.code().value(), 0);
    EXPECT_EQ(std::string(e.what()).rfind("error:", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace VELTA::BL
