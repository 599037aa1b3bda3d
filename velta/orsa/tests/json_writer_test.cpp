#include "velta/orsa/json_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "tool/system/util.h"
#include "velta/orsa/certificate_chains.h"
#include "velta/orsa/tests/json_peer.h"

namespace VELTA::Messages::OrsaServer {
namespace {

using testing::PythonDifference;
using testing::PythonRefusal;

std::string StringDocument(std::wstring_view text) {
  std::string out;
  JsonWriter writer(out);
  writer.BeginObject();
  writer.Member("s", text);
  writer.EndObject();
  return out;
}

TEST(JsonWriter, StringsReachPythonAsTheirTextWithEveryCharacterThatNeedsItEscaped) {
  const struct {
    std::wstring text;
    const char* expected;  // the same string as Python must read it
  } cases[] = {
      {L"plain", R"({"s": "plain"})"},
      {L"C:\\Windows\\\"x\"", R"({"s": "C:\\Windows\\\"x\""})"},
      {std::wstring(L"a\0b", 3), R"({"s": "a\u0000b"})"},
      {L"\x01\x08\x09\x0a\x0c\x0d\x1f\x7f", R"({"s": "\u0001\b\t\n\f\r\u001f\u007f"})"},
      {L"Prod\u00fckt \u65e5\u672c", R"({"s": "Prod\u00fckt \u65e5\u672c"})"},
      {L"\U0001F600", R"({"s": "\ud83d\ude00"})"},
      // A pair of surrogates as two characters is the character they make.
      {std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, R"({"s": "\ud83d\ude00"})"},
      // Lone surrogates and values beyond Unicode cannot be UTF-8.
      {std::wstring{L'a', wchar_t(0xD800), L'b'}, R"({"s": "a\ufffdb"})"},
      {std::wstring{wchar_t(0xDC00), wchar_t(0xD800)}, R"({"s": "\ufffd\ufffd"})"},
      {std::wstring{wchar_t(0x110000)}, R"({"s": "\ufffd"})"},
  };
  for (const auto& c : cases) {
    const std::string document = StringDocument(c.text);
    EXPECT_EQ(PythonDifference(document, c.expected), "") << document;
  }
}

TEST(JsonWriter, NarrowTextIsReadAsUtf8OrLatin1AndBadBytesBecomeReplacements) {
  std::string out;
  JsonWriter writer(out);
  writer.BeginObject();
  writer.MemberAscii("u", "caf\xc3\xa9 \xff\xc3 \xed\xa0\x80 \xf0\x9f\x98\x80");
  writer.Key("l");
  writer.Latin1String("caf\xe9\x01");
  writer.Utf8Key("k\"\xc3\xa9");
  writer.Int(-1);
  writer.EndObject();
  // A lone lead byte and a cut sequence give one replacement each, an encoded
  // surrogate one for its three bytes (the platform's reading of UTF-8).
  EXPECT_EQ(PythonDifference(out, R"({"u": "caf\u00e9 \ufffd\ufffd \ufffd \ud83d\ude00",
                                      "l": "caf\u00e9\u0001", "k\"\u00e9": -1})"),
            "")
      << out;
}

TEST(JsonWriter, NestedContainersAndNumbersAtTheirLimits) {
  std::string out;
  JsonWriter writer(out);
  writer.BeginObject();
  writer.Key("a");
  writer.BeginArray();
  writer.Int(INT64_MIN);
  writer.UInt(UINT64_MAX);
  writer.BeginObject();
  writer.EndObject();
  writer.BeginArray();
  writer.EndArray();
  writer.Bool(true);
  writer.Raw("null");
  writer.EndArray();
  writer.MemberBool("b", false);
  writer.EndObject();
  EXPECT_EQ(PythonDifference(out, R"({"a": [-9223372036854775808, 18446744073709551615, {}, [],
                                            true, null], "b": false})"),
            "")
      << out;
}

std::string Chains(std::wstring_view text, ChainOutcome* outcome = nullptr) {
  std::string out;
  JsonWriter writer(out);
  writer.BeginObject();
  writer.Key("c");
  const ChainOutcome result = WriteCertificateChains(writer, text);
  writer.EndObject();
  if (outcome) *outcome = result;
  return out;
}

TEST(CertificateChains, ChainTypeBecomesANumberAndEverythingElseStaysAsItWas) {
  ChainOutcome outcome{};
  const std::string out = Chains(
      LR"({"certificateChains":[{"chainType":"2","subject":"CN=A \u00e9\ud83d\ude00",
           "certs":[{"n":1.5e3,"ok":true,"x":null}]},{"chainType":"-7"}],"other":1})",
      &outcome);
  EXPECT_EQ(outcome, ChainOutcome::kWritten);
  EXPECT_EQ(PythonDifference(out, R"({"c": [{"chainType": 2, "subject": "CN=A \u00e9\ud83d\ude00",
                                       "certs": [{"n": 1500.0, "ok": true, "x": null}]},
                                      {"chainType": -7}]})"),
            "")
      << out;
}

TEST(CertificateChains, TextThatIsNotUsableLeavesAnEmptyArray) {
  const struct {
    std::wstring text;
    ChainOutcome outcome;
  } cases[] = {
      {L"", ChainOutcome::kNoChains},
      {L"not json", ChainOutcome::kNoChains},
      {L"null", ChainOutcome::kNoChains},
      {LR"({"certificateChains":""})", ChainOutcome::kNoChains},
      {LR"({"certificateChains":{}})", ChainOutcome::kNoChains},
      {LR"({"certificateChains":[]} trailing)", ChainOutcome::kNoChains},
      {LR"({"certificateChains":["a")", ChainOutcome::kNoChains},
      {LR"({"certificateChains":[{"chainType":"x"}]})", ChainOutcome::kBadChainType},
      {LR"({"certificateChains":[{"chainType":3}]})", ChainOutcome::kBadChainType},
      {LR"({"certificateChains":[{"chainType":"+3"}]})", ChainOutcome::kBadChainType},
      {LR"({"certificateChains":[{"chainType":"2147483648"}]})", ChainOutcome::kBadChainType},
      {LR"({"certificateChains":[{"chainType":"1"},{}]})", ChainOutcome::kBadChainType},
      {LR"({"certificateChains":[7]})", ChainOutcome::kBadChainType},
      {L"{\"certificateChains\":" + std::wstring(100, L'[') + std::wstring(100, L']') + L"}",
       ChainOutcome::kTooLarge},
      {L"{\"certificateChains\":[],\"pad\":\"" + std::wstring(kMaxChainTextLength, L'a') + L"\"}",
       ChainOutcome::kTooLarge},
  };
  for (const auto& c : cases) {
    ChainOutcome outcome{};
    const std::string out = Chains(c.text, &outcome);
    EXPECT_EQ(outcome, c.outcome) << out;
    EXPECT_EQ(out, R"({"c":[]})");
  }
}

TEST(CertificateChains, ARepeatedNameKeepsItsLastValueSoTheOutputNeverRepeatsOne) {
  const std::string out =
      Chains(LR"({"certificateChains":[{"chainType":"1","a":1,"chainType":"4","a":2}]})");
  EXPECT_EQ(PythonRefusal(out), "");
  EXPECT_EQ(PythonDifference(out, R"({"c": [{"chainType": 4, "a": 2}]})"), "") << out;
}

}  // namespace
}  // namespace VELTA::Messages::OrsaServer

namespace VELTA::Messages::OrsaServer {
namespace {

// The registry value texts of the wire at the edges of their table.
TEST(RegistryValueText, OddLengthsAndTypesOutsideTheTable) {
  const struct {
    std::uint32_t type;
    std::vector<std::uint8_t> data;
    std::wstring text;
  } cases[] = {
      {0, {1, 2}, L""},
      {12, {1, 2}, L""},
      {1, {0x41}, L""},                                 // fewer than 2 bytes
      {7, {0x41, 0, 0, 0}, std::wstring(L"A\0", 2)},    // its own terminator kept
      {2, {0, 0, 0x41, 0}, std::wstring(L"\0A\0", 3)},  // zeros inside stay
      {4, {0xff}, L"0xff"},                             // short data as far as it goes
      {5, {0, 0, 0, 0xff}, L"0xff"},
      {11, {1, 0, 0, 0, 0, 0, 0, 0x80}, L"0x8000000000000001"},
      {3, {}, L""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(util::FormatRegistryValue(c.type, c.data), c.text) << c.type;
}

}  // namespace
}  // namespace VELTA::Messages::OrsaServer
