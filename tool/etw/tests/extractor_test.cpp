#include "tool/etw/extractor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/etw/tdh.h"
#include "platform/security/sid.h"
#include "tool/etw/tests/layer_fixture.h"
#include "tool/system/error.h"

namespace etw::testing {
namespace {

constexpr GUID kProvider{
    0x5e1a7700, 0x0001, 0x4d11, {0x8a, 0x20, 0x11, 0x22, 0x33, 0x44, 0x55, 0x01}};

constexpr char kManifest[] = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<instrumentationManifest xmlns="http://schemas.microsoft.com/win/2004/08/events"
    xmlns:win="http://manifests.microsoft.com/win/2004/08/windows/events">
  <instrumentation><events>
    <provider name="Velta-Test-Extract" guid="{5E1A7700-0001-4D11-8A20-112233445501}" symbol="X">
      <tasks><task name="ProcessStart" value="1"/></tasks>
      <templates>
        <template tid="All">
          <data name="ProcessId" inType="win:UInt32"/>
          <data name="Port" inType="win:UInt16"/>
          <data name="Flags" inType="win:HexInt32"/>
          <data name="Big" inType="win:UInt64"/>
          <data name="Small" inType="win:UInt8"/>
          <data name="Ok" inType="win:Boolean"/>
          <data name="Id" inType="win:GUID"/>
          <data name="When" inType="win:FILETIME"/>
          <data name="Image" inType="win:UnicodeString"/>
          <data name="Tag" inType="win:AnsiString"/>
          <data name="User" inType="win:SID"/>
          <data name="Handle" inType="win:Pointer"/>
        </template>
        <template tid="Other">
          <data name="Other" inType="win:UInt32"/>
        </template>
        <template tid="Many">
          <data name="P0" inType="win:UInt32"/>
          <data name="P1" inType="win:UInt32"/>
          <data name="P2" inType="win:UInt32"/>
          <data name="P3" inType="win:UInt32"/>
          <data name="P4" inType="win:UInt32"/>
          <data name="P5" inType="win:UInt32"/>
          <data name="P6" inType="win:UInt32"/>
          <data name="P7" inType="win:UInt32"/>
          <data name="P8" inType="win:UInt32"/>
          <data name="P9" inType="win:UInt32"/>
          <data name="P10" inType="win:UInt32"/>
          <data name="P11" inType="win:UInt32"/>
          <data name="P12" inType="win:UInt32"/>
          <data name="P13" inType="win:UInt32"/>
          <data name="P14" inType="win:UInt32"/>
          <data name="P15" inType="win:UInt32"/>
          <data name="P16" inType="win:UInt32"/>
          <data name="P17" inType="win:UInt32"/>
          <data name="Text" inType="win:UnicodeString"/>
        </template>
      </templates>
      <events>
        <event value="1" version="0" task="ProcessStart" template="All"/>
        <event value="1" version="1" template="Other"/>
        <event value="2" version="0" template="Other"/>
        <event value="3" version="0" template="Many"/>
      </events>
    </provider>
  </events></instrumentation>
</instrumentationManifest>
)xml";

const GUID kId{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

Payload FullPayload() {
  Payload p;
  p.u32(4242).u16(80).u32(0xABCD).u64(0x1122334455667788ull).u8(7).u32(1);
  const auto id = platform::GuidToBytes(kId);
  p.bytes(std::vector<std::uint8_t>(id.begin(), id.end()));
  p.u64(0x01D9000011112222ull).wide(u"abc").ansi("tag");
  p.bytes(platform::security::SidToBinary(platform::security::LocalSystemSid()));
  p.u64(0xFFFF800012345678ull);
  return p;
}

class ExtractorTest : public EtwLayerTest {
 protected:
  void SetUp() override {
    EtwLayerTest::SetUp();
    path_ = (host_root() / "extract.man").wstring();
    std::ofstream(TdhXP::host_path(path_)) << kManifest;
    ASSERT_EQ(TdhLoadManifest(path_.c_str()), 0u);
  }
  void TearDown() override {
    TdhUnloadManifest(path_.c_str());
    EtwLayerTest::TearDown();
  }
  EVENT_RECORD Record(std::vector<std::uint8_t>& payload, USHORT id = 1, UCHAR version = 0,
                      UCHAR opcode = 0) {
    EVENT_RECORD r{};
    r.EventHeader.ProviderId = kProvider;
    r.EventHeader.EventDescriptor.Id = id;
    r.EventHeader.EventDescriptor.Version = version;
    r.EventHeader.EventDescriptor.Opcode = opcode;
    r.EventHeader.Flags = EVENT_HEADER_FLAG_64_BIT_HEADER;
    r.EventHeader.ProcessId = 77;
    r.UserData = payload.data();
    r.UserDataLength = static_cast<USHORT>(payload.size());
    return r;
  }
  std::wstring path_;
};

TEST_F(ExtractorTest, ReadsEveryTypedInstanceOnce) {
  auto payload = FullPayload();
  auto record = Record(payload.data());
  etw::event e(record);
  etw::extractor x(e);
  // A late property first: the walk remembers every earlier one.
  EXPECT_EQ(x.extract<std::uint64_t>(L"Big"), 0x1122334455667788ull);
  EXPECT_EQ(x.extract<std::uint32_t>(L"processid"), 4242u);  // names ignore case
  EXPECT_EQ(x.extract<std::uint16_t>(L"Port"), 80);
  EXPECT_EQ(x.extract<std::uint32_t>(L"Flags"), 0xABCDu);
  EXPECT_EQ(x.extract<std::uint8_t>(L"Small"), 7);
  EXPECT_TRUE(x.extract<bool>(L"Ok"));
  EXPECT_EQ(x.extract<GUID>(L"Id"), kId);
  EXPECT_EQ(platform::ToUint64(x.extract<FILETIME>(L"When")), 0x01D9000011112222ull);
  EXPECT_EQ(x.extract<std::wstring>(L"Image"), L"abc");
  EXPECT_EQ(x.extract<std::string>(L"Tag"), "tag");
  EXPECT_EQ(x.extract<etw::sid_text>(L"User"), L"S-1-5-18");
  EXPECT_EQ(x.extract<etw::pointer_sized>(L"Handle"), 0xFFFF800012345678ull);
  EXPECT_EQ(x.extract<etw::pointer_sized>(L"ProcessId"), 4242u);
  EXPECT_EQ(x.extract<etw::pointer_sized>(L"Port"), 0u);  // neither 4 nor 8 bytes
  EXPECT_EQ(e.task_name(), L"ProcessStart");
}

TEST_F(ExtractorTest, WalkedSizesEqualWhatTdhAnswers) {
  // The walk sizes plain properties itself; TDH must agree on every one, also
  // for a 32-bit header where pointers are four bytes.
  for (const USHORT flags : {EVENT_HEADER_FLAG_64_BIT_HEADER, EVENT_HEADER_FLAG_32_BIT_HEADER}) {
    auto payload = FullPayload();
    auto record = Record(payload.data());
    record.EventHeader.Flags = flags;
    if (flags == EVENT_HEADER_FLAG_32_BIT_HEADER)
      payload.data().erase(payload.data().end() - 4, payload.data().end());
    record.UserDataLength = static_cast<USHORT>(payload.data().size());
    etw::event e(record);
    etw::extractor x(e);
    ASSERT_TRUE(x.find(L"Handle").data);
    for (const wchar_t* name : {L"ProcessId", L"Port", L"Flags", L"Big", L"Small", L"Ok", L"Id",
                                L"When", L"Image", L"Tag", L"User", L"Handle"}) {
      const auto p = x.find(name);
      ASSERT_TRUE(p.data) << platform::WideToUtf8(name);
      EXPECT_EQ(p.size, etw::property_info::size(p.name, record)) << platform::WideToUtf8(name);
    }
  }
}

TEST_F(ExtractorTest, ErrorsCarryTheirTexts) {
  struct Case {
    const char* what;
    std::function<void(etw::extractor&)> call;
    std::string expected;
  };
  const Case cases[] = {
      {"undeclared", [](auto& x) { x.template extract<std::uint32_t>(L"Missing"); },
       "Property with the given name 'Missing' does not exist"},
      {"uint16 as uint32", [](auto& x) { x.template extract<std::uint32_t>(L"Port"); },
       "Attempt to read property 'Port' type UINT16 as [UINT32, HEXINT32]"},
      {"uint16 as uint8", [](auto& x) { x.template extract<std::uint8_t>(L"Port"); },
       "Attempt to read property 'Port' type UINT16 as UINT8"},
      {"string as uint64", [](auto& x) { x.template extract<std::uint64_t>(L"Image"); },
       "Attempt to read property 'Image' type UNICODESTRING as [UINT64, HEXINT64]"},
      {"guid as string", [](auto& x) { x.template extract<std::wstring>(L"Id"); },
       "Attempt to read property 'Id' type GUID as UNICODESTRING"},
      {"null name", [](auto& x) { x.template extract<std::uint32_t>(nullptr); },
       "etw::extractor::extract: name is nullptr"},
      {"null name, SID", [](auto& x) { x.template extract<etw::sid_text>(nullptr); },
       "etw::extractor::extract: name is nullptr"},
      {"SID of a non-SID property", [](auto& x) { x.template extract<etw::sid_text>(L"Port"); },
       "Property size doesn't match requested size"},
  };
  for (const auto& c : cases) {
    auto payload = FullPayload();
    auto record = Record(payload.data());
    etw::event e(record);
    etw::extractor x(e);
    try {
      c.call(x);
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const std::exception& ex) {
      EXPECT_EQ(ex.what(), c.expected) << c.what;
    }
  }
}

// A text with a character beyond the first plane (a surrogate pair) or a lone
// surrogate reads as the UTF-16 conversion gives it.
TEST_F(ExtractorTest, StringsConvertSurrogatesAsUtf16Does) {
  const std::u16string cases[] = {
      std::u16string(u"a\U0001F600b"),
      std::u16string(u"x") + char16_t{0xD800} + u"y",
      std::u16string(u"C:\\Windows\\\u00e9t\u00e9.exe"),
  };
  for (const auto& text : cases) {
    Payload p;
    p.u32(1).u16(2).u32(3).u64(4).u8(5).u32(1);
    p.bytes(std::vector<std::uint8_t>(16, 0)).u64(0).wide(text).ansi("t");
    p.bytes(platform::security::SidToBinary(platform::security::LocalSystemSid())).u64(0);
    auto record = Record(p.data());
    etw::event e(record);
    etw::extractor x(e);
    EXPECT_EQ(x.extract<std::wstring>(L"Image"), platform::FromUtf16(text));
  }
}

// More properties than the walk keeps in place, texts around the lengths
// read in blocks, names asked out of order, and a name whose text changes
// under the same pointer.
TEST_F(ExtractorTest, ManyPropertiesAndTextsOfEveryLengthReadInAnyOrder) {
  std::vector<std::u16string> texts;
  for (std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 40}) {
    std::u16string text;
    for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char16_t>(u'a' + i % 26));
    texts.push_back(text);
  }
  texts.push_back(u"C:\\Windows\\System32\\\U0001F600.exe");          // a pair past the first block
  texts.push_back(std::u16string(u"0123456789") + char16_t{0xDC00});  // a lone one at the end
  for (const auto& text : texts) {
    Payload p;
    for (std::uint32_t i = 0; i < 18; ++i)
      p.u32(1000 * i + static_cast<std::uint32_t>(text.size()));
    p.wide(text);
    auto record = Record(p.data(), 3);
    etw::event e(record);
    etw::extractor x(e);
    const std::string what = platform::WideToUtf8(platform::FromUtf16(text));
    const auto size = static_cast<std::uint32_t>(text.size());
    EXPECT_EQ(x.extract<std::wstring>(L"Text"), platform::FromUtf16(text)) << what;
    EXPECT_EQ(x.extract<std::uint32_t>(L"P17"), 17000 + size) << what;
    EXPECT_EQ(x.extract<std::uint32_t>(L"P0"), size) << what;
    EXPECT_EQ(x.extract<std::uint32_t>(L"p16"), 16000 + size) << what;
    EXPECT_EQ(x.extract<std::uint32_t>(L"P15"), 15000 + size) << what;
    EXPECT_EQ(x.find(L"Text").size, 2 * (text.size() + 1)) << what;
    EXPECT_EQ(x.find(L"Missing").data, nullptr) << what;
    wchar_t name[8] = L"P1";
    EXPECT_EQ(x.extract<std::uint32_t>(name), 1000 + size) << what;
    name[1] = L'2';
    EXPECT_EQ(x.extract<std::uint32_t>(name), 2000 + size) << what;
  }
}

TEST_F(ExtractorTest, NamesAnswerRightFromAnyNumberOfNameBuffers) {
  // More name buffers than a thread remembers, each asked in several rounds
  // and renamed between rounds: remembered answers must follow the text.
  Payload p;
  for (std::uint32_t i = 0; i < 18; ++i) p.u32(1000 * i);
  p.wide(u"t");
  std::vector<std::wstring> names(700);
  for (int round = 0; round < 3; ++round) {
    for (std::size_t k = 0; k < names.size(); ++k) {
      names[k].assign(L"P" + std::to_wstring((k + round) % 18));
      names[k].reserve(8);  // the buffer stays put across renames
    }
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t k = 0; k < names.size(); ++k) {
        auto record = Record(p.data(), 3);
        etw::event e(record);
        etw::extractor x(e);
        EXPECT_EQ(x.extract<std::uint32_t>(names[k].c_str()), 1000 * ((k + round) % 18))
            << round << " " << k;
      }
    }
  }
}

TEST_F(ExtractorTest, StringsDropTrailingZerosOnly) {
  // A payload of zeros gives the empty string.
  Payload p;
  p.u32(1).u16(2).u32(3).u64(4).u8(5).u32(0);
  p.bytes(std::vector<std::uint8_t>(16, 0)).u64(0).wide(u"").ansi("");
  p.bytes(platform::security::SidToBinary(platform::security::LocalSystemSid())).u64(0);
  auto record = Record(p.data());
  etw::event e(record);
  etw::extractor x(e);
  EXPECT_EQ(x.extract<std::wstring>(L"Image"), L"");
  EXPECT_EQ(x.extract<std::string>(L"Tag"), "");
  EXPECT_FALSE(x.extract<bool>(L"Ok"));
}

TEST_F(ExtractorTest, ShortPayloadsAreRefused) {
  // The payload ends exactly after Port: the size of Flags cannot be had,
  // and once the walk is at the end a later property is "out of buffer".
  Payload p;
  p.u32(4242).u16(80);
  auto record = Record(p.data());
  etw::event e(record);
  etw::extractor x(e);
  EXPECT_EQ(x.extract<std::uint16_t>(L"Port"), 80);
  try {
    x.extract<std::uint32_t>(L"Flags");
    ADD_FAILURE() << "no exception";
  } catch (const error::win32exception& ex) {
    EXPECT_EQ(ex.code(), ERROR_EVT_INVALID_EVENT_DATA);
    EXPECT_NE(std::string(ex.what()).find("Unable to get size of property"), std::string::npos);
    EXPECT_NE(std::string(ex.what()).find("tool\\etw\\property_info"), std::string::npos);
  }
  try {
    x.extract<std::wstring>(L"Image");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& ex) {
    EXPECT_STREQ(ex.what(), "out of buffer");
  }
  // Earlier properties are still answered from the walked list.
  EXPECT_EQ(x.extract<std::uint32_t>(L"ProcessId"), 4242u);
}

TEST_F(ExtractorTest, LayoutsAreCachedPerProviderIdAndVersion) {
  auto payload = FullPayload();
  auto v0 = Record(payload.data(), 1, 0, 0);
  auto v0_other_opcode = Record(payload.data(), 1, 0, 9);
  auto v1 = Record(payload.data(), 1, 1, 0);
  auto& cache = etw::event_info_cache::instance();
  const TRACE_EVENT_INFO* a = cache.get(v0);
  EXPECT_EQ(cache.get(v0_other_opcode), a);
  const TRACE_EVENT_INFO* b = cache.get(v1);
  EXPECT_NE(b, a);
  EXPECT_EQ(a->PropertyCount, 12u);
  EXPECT_EQ(b->PropertyCount, 1u);
  EXPECT_EQ(etw::layout_text(b, b->EventPropertyInfoArray[0].NameOffset), L"Other");
}

TEST_F(ExtractorTest, UnknownEventRaisesTheFetchError) {
  auto payload = FullPayload();
  auto record = Record(payload.data(), 99, 0, 3);
  etw::event e(record);
  try {
    e.info();
    FAIL() << "no exception";
  } catch (const error::win32exception& ex) {
    EXPECT_EQ(ex.code(), ERROR_NOT_FOUND);
    EXPECT_NE(
        std::string(ex.what()).find("Unable to get size of event information: evtid=99, opcode=3"),
        std::string::npos)
        << ex.what();
  }
}

}  // namespace
}  // namespace etw::testing
