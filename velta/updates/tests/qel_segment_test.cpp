#include "velta/updates/qel_segment.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "platform/registry/registry.h"
#include "platform/security/wts.h"
#include "tool/squeeze/squeezed_container.h"
#include "tool/system/winreg.h"
#include "velta/updates/tests/bases_test_support.h"

namespace VELTA::BL {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace reg = platform::registry;

constexpr const wchar_t* kKey = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment";
constexpr const wchar_t* kUpdate = L"C:\\update\\";
constexpr const wchar_t* kTemp = L"C:\\temp\\";

void Put32(Bytes* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A squeezed container from its documented layout: "SQZE", version 1, a
// reserved word, the unpacked and packed sizes and the CRC32 of the payload;
// the payload is the scrambled FILE entries as literal tokens (sixteen flag
// bits to a word), ended by the end token.
Bytes Container(const std::vector<std::pair<std::string, std::string>>& entries) {
  Bytes plain;
  for (const auto& [name, data] : entries) {
    plain.insert(plain.end(), {'F', 'I', 'L', 'E'});
    Put32(&plain, static_cast<std::uint32_t>(data.size()));
    Put32(&plain, static_cast<std::uint32_t>(name.size()));
    plain.insert(plain.end(), name.begin(), name.end());
    plain.insert(plain.end(), data.begin(), data.end());
  }
  // The next flag word follows as soon as the previous one is full, as the
  // reader takes it.
  Bytes payload = {0, 0};
  std::size_t word = 0;
  int bits = 0;
  auto bit = [&](int value) {
    if (value) payload[word + bits / 8] |= static_cast<std::uint8_t>(1u << (bits % 8));
    if (++bits == 16) {
      word = payload.size();
      payload.insert(payload.end(), {0, 0});
      bits = 0;
    }
  };
  for (std::uint8_t b : plain) {
    bit(1);
    payload.push_back(b ^ squeezed_container::kScrambleByte);
  }
  bit(0);
  bit(1);
  payload.insert(payload.end(), {0, 0, 0});
  Bytes out = {'S', 'Q', 'Z', 'E'};
  Put32(&out, 1);
  Put32(&out, 0);
  Put32(&out, static_cast<std::uint32_t>(plain.size()));
  Put32(&out, static_cast<std::uint32_t>(payload.size()));
  Put32(&out, static_cast<std::uint32_t>(
                  crc32(crc32(0L, Z_NULL, 0), payload.data(), static_cast<uInt>(payload.size()))));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

class QelSegmentTest : public platform::testing::HostRootTest {
 protected:
  void WriteSegment(const std::string& xml,
                    std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.insert(extra.begin(), {"qcsf.xml", xml});
    const Bytes bytes = Container(extra);
    testing::WriteText(std::wstring(kUpdate) + L"qcsf.xms",
                       std::string(bytes.begin(), bytes.end()));
  }
  void Check() {
    CheckQelSegment(kUpdate, kTemp, kKey, L"The software works.", L"QEL region changed");
  }
  std::optional<std::uint64_t> NoticeTime(const std::wstring& segment) {
    HKEY key = nullptr;
    if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, std::wstring(kKey) + L"\\QelRegions", 0,
                          reg::KEY_READ, &key) != 0)
      return std::nullopt;
    std::uint64_t value = 0;
    DWORD size = sizeof value, type = 0;
    const LONG status =
        reg::RegQueryValueEx(key, segment, &type, reinterpret_cast<BYTE*>(&value), &size);
    reg::RegCloseKey(key);
    if (status != 0 || type != reg::REG_QWORD) return std::nullopt;
    return value;
  }
  std::wstring Current() {
    HKEY key = nullptr;
    if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, std::wstring(kKey) + L"\\QelRegions", 0,
                          reg::KEY_READ, &key) != 0)
      return L"<none>";
    bool found = false;
    const std::wstring text = winapi::reg_query_value(key, L"Current", found);
    reg::RegCloseKey(key);
    return found ? text : L"<none>";
  }
  std::size_t Messages() { return platform::security::testing::SentMessages().size(); }
};

TEST_F(QelSegmentTest, FirstNoticeOfASegmentIsShownAndRemembered) {
  WriteSegment("<segment segment=\"eu\" notify=\"1\">tag</segment>");
  const auto before = platform::FileTimeToUnixSeconds(platform::GetSystemTimeAsFileTime());
  Check();
  EXPECT_EQ(Messages(), 1u);
  ASSERT_TRUE(NoticeTime(L"eu"));
  EXPECT_GE(static_cast<std::int64_t>(*NoticeTime(L"eu")), before);
  EXPECT_EQ(Current(), L"eu");
  // Within six months: no second notice for that segment.
  Check();
  EXPECT_EQ(Messages(), 1u);
  // A different segment starts its own period.
  WriteSegment("<segment segment=\"ru\" notify=\"true\"/>");
  Check();
  EXPECT_EQ(Messages(), 2u);
  EXPECT_EQ(Current(), L"ru");
  // The extraction folders are gone.
  EXPECT_TRUE(testing::Entries(kTemp).empty());
}

TEST_F(QelSegmentTest, ExpiredNoticeIsShownAgain) {
  WriteSegment("<segment segment=\"eu\" notify=\"1\"/>");
  const auto now = platform::FileTimeToUnixSeconds(platform::GetSystemTimeAsFileTime());
  WriteQelNoticeTime(kKey, L"eu", now - kQelNoticePeriodSeconds - 10);
  Check();
  EXPECT_EQ(Messages(), 1u);
}

TEST_F(QelSegmentTest, NoNoticeWhenNotAsked) {
  for (const char* xml : {"<segment segment=\"eu\" notify=\"false\"/>",
                          "<segment segment=\"eu\" notify=\"0\"/>", "<segment broken"}) {
    WriteSegment(xml);
    Check();
    EXPECT_EQ(Messages(), 0u) << xml;
    EXPECT_FALSE(NoticeTime(L"eu")) << xml;
    EXPECT_EQ(Current(), L"<none>") << xml;
  }
}

TEST_F(QelSegmentTest, NoActiveSessionStoresZeroSoTheNextCheckTriesAgain) {
  platform::security::testing::SetWtsSessionState(1, platform::security::WTSDisconnected);
  WriteSegment("<segment segment=\"eu\" notify=\"1\"/>");
  Check();
  EXPECT_EQ(Messages(), 0u);
  EXPECT_EQ(NoticeTime(L"eu"), std::optional<std::uint64_t>(0));
  EXPECT_EQ(Current(), L"eu");
  platform::security::testing::SetWtsSessionState(1, platform::security::WTSActive);
  Check();
  EXPECT_EQ(Messages(), 1u);
}

TEST_F(QelSegmentTest, EntriesOutsideTheExtractionFolderAreNotWritten) {
  WriteSegment("<segment segment=\"eu\" notify=\"0\"/>",
               {{"..\\escaped.txt", "x"}, {"C:\\abs.txt", "x"}, {"sub\\..\\..\\up.txt", "x"}});
  Check();
  EXPECT_FALSE(testing::Exists(L"C:\\escaped.txt"));
  EXPECT_FALSE(testing::Exists(L"C:\\temp\\escaped.txt"));
  EXPECT_FALSE(testing::Exists(L"C:\\abs.txt"));
  EXPECT_FALSE(testing::Exists(L"C:\\temp\\up.txt"));
}

// What the container cannot change: an entry whose name holds a NUL does
// not stand for the file its name ends at, a name above 260 characters is
// not written, a segment name longer than a registry value name and a
// document type declaration refuse the document.
TEST_F(QelSegmentTest, BrokenNamesAndDocumentTypesAreRefused) {
  struct Case {
    const char* what;
    std::string xml;
    std::vector<std::pair<std::string, std::string>> extra;
  } cases[] = {
      {"a NUL in an entry name",
       "<segment segment=\"eu\" notify=\"0\"/>",
       {{std::string("qcsf.xml\0x", 10), "<segment segment=\"eu\" notify=\"1\"/>"}}},
      {"a segment name above 16383 characters",
       "<segment segment=\"" + std::string(16384, 'e') + "\" notify=\"1\"/>",
       {}},
      {"a document type",
       "<!DOCTYPE segment [<!ENTITY n \"1\">]><segment segment=\"eu\" notify=\"&n;\"/>",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteSegment(c.xml, c.extra);
    Check();
    EXPECT_EQ(Messages(), 0u);
    EXPECT_EQ(Current(), L"<none>");
  }
  // A long entry name is passed over; the document beside it still counts.
  WriteSegment("<segment segment=\"eu\" notify=\"1\"/>", {{std::string(261, 'n'), "x"}});
  Check();
  EXPECT_EQ(Messages(), 1u);
}

TEST_F(QelSegmentTest, MissingContainerChangesNothing) {
  Check();
  EXPECT_EQ(Messages(), 0u);
  EXPECT_EQ(Current(), L"<none>");
  EXPECT_TRUE(testing::Entries(kTemp).empty());
}

}  // namespace
}  // namespace VELTA::BL
