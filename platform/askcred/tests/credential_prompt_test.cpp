#include "platform/askcred/credential_prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::askcred {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Written from the record layouts, not by our writer.
const Bytes kRequestPx = {0x02, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 'p', 0, 'x', 0, 0, 0};
const Bytes kAnswerAlK = {0x02, 0, 0, 0,    0x01, 0x02, 0, 0, 0,   'a', 0, 'l', 0, 0x01,
                          0,    0, 0, 0x01, 0x01, 0,    0, 0, 'k', 0,   0, 0,   0, 0};
const Bytes kEmptyAnswerCancelled = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC7, 0x04, 0, 0};

TEST(CredentialPromptRecords, InterfaceIsTheCredentialPromptsOwn) {
  const rpc::InterfaceId id = CredentialPromptInterface();
  EXPECT_EQ(id.uuid.Data1, 0x7DEEFA40u);
  EXPECT_EQ(id.uuid.Data2, 0xCFD6);
  EXPECT_EQ(id.uuid.Data3, 0x4B75);
  EXPECT_EQ(id.uuid.Data4[0], 0xA6);
  EXPECT_EQ(id.uuid.Data4[7], 0xDA);
  EXPECT_EQ(id.major, 1);
  EXPECT_EQ(id.minor, 0);
}

TEST(CredentialPromptRecords, RecordsMatchTheirLayoutBothWays) {
  EXPECT_EQ(EncodeCredentialRequest(u"px"), kRequestPx);
  std::u16string host;
  ASSERT_TRUE(DecodeCredentialRequest(kRequestPx, &host));
  EXPECT_EQ(host, u"px");
  // An empty host leaves its pointer out.
  EXPECT_EQ(EncodeCredentialRequest(u""), (Bytes{0, 0, 0, 0, 0, 0, 0}));

  EXPECT_EQ(EncodeCredentialAnswer({u"al", u"k", 0}), kAnswerAlK);
  CredentialAnswer answer;
  ASSERT_TRUE(DecodeCredentialAnswer(kAnswerAlK, &answer));
  EXPECT_EQ(answer.user, u"al");
  EXPECT_EQ(answer.password, u"k");
  EXPECT_EQ(answer.result, 0);

  EXPECT_EQ(EncodeCredentialAnswer({u"", u"", 1223}), kEmptyAnswerCancelled);
  ASSERT_TRUE(DecodeCredentialAnswer(kEmptyAnswerCancelled, &answer));
  EXPECT_TRUE(answer.user.empty());
  EXPECT_TRUE(answer.password.empty());
  EXPECT_EQ(answer.result, 1223);

  // Units outside the BMP count as two, as the length in characters does.
  const std::u16string pair = u"\xD83D\xDE00";
  ASSERT_TRUE(DecodeCredentialRequest(EncodeCredentialRequest(pair), &host));
  EXPECT_EQ(host, pair);
  EXPECT_EQ(EncodeCredentialRequest(pair)[0], 2);
}

TEST(CredentialPromptRecords, EveryTruncationAndInconsistencyIsRefused) {
  std::u16string host = u"kept";
  for (std::size_t size = 0; size < kRequestPx.size(); ++size) {
    EXPECT_FALSE(
        DecodeCredentialRequest(Bytes(kRequestPx.begin(), kRequestPx.begin() + size), &host))
        << size;
  }
  CredentialAnswer answer;
  for (std::size_t size = 0; size < kAnswerAlK.size(); ++size) {
    EXPECT_FALSE(
        DecodeCredentialAnswer(Bytes(kAnswerAlK.begin(), kAnswerAlK.begin() + size), &answer))
        << size;
  }
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case requests[] = {
      {"count differs from the length", {0x02, 0, 0, 0, 0x01, 0x01, 0, 0, 0, 'p', 0, 0, 0}},
      {"length without its pointer", {0x03, 0, 0, 0, 0x00, 0, 0}},
      {"presence byte other than 0 or 1", {0x01, 0, 0, 0, 0x02, 0x01, 0, 0, 0, 'p', 0, 0, 0}},
      {"a byte after the record", {0, 0, 0, 0, 0, 0, 0, 0x00}},
      {"a count beyond the bytes", {0xFF, 0xFF, 0, 0, 0x01, 0xFF, 0xFF, 0, 0, 'p', 0, 0, 0}},
  };
  for (const Case& c : requests) EXPECT_FALSE(DecodeCredentialRequest(c.bytes, &host)) << c.what;
  EXPECT_EQ(host, u"kept");  // a refused request leaves the out-argument alone

  // The size caps hold even when the bytes are there.
  EXPECT_TRUE(
      DecodeCredentialRequest(EncodeCredentialRequest(std::u16string(kMaxHostUnits, u'h')), &host));
  EXPECT_FALSE(DecodeCredentialRequest(
      EncodeCredentialRequest(std::u16string(kMaxHostUnits + 1, u'h')), &host));
  EXPECT_FALSE(DecodeCredentialAnswer(
      EncodeCredentialAnswer({u"u", std::u16string(kMaxCredentialUnits + 1, u'p'), 0}), &answer));
}

TEST(CredentialPromptRecords, WipingLeavesNoUnitsBehind) {
  std::u16string secret(64, u's');
  const char16_t* storage = secret.data();
  const std::size_t size = secret.size();
  WipeText(&secret);
  EXPECT_TRUE(secret.empty());
  // The storage stays the string's own after clear(), so it can be looked at.
  EXPECT_EQ(std::u16string(storage, size), std::u16string(size, u'\0'));
}

}  // namespace
}  // namespace platform::askcred
