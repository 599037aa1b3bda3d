#include "tool/etw/provider_list.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/etw/tdh.h"
#include "platform/security/sid.h"
#include "tool/etw/extractor.h"
#include "tool/etw/tests/binary_manifest_builder.h"
#include "tool/etw/tests/layer_fixture.h"
#include "tool/system/error.h"

namespace etw::testing {
namespace {

constexpr GUID kBinProvider{
    0x3b1a0001, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x01}};
constexpr GUID kXmlProvider{
    0x3b1a0002, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x02}};

// Event 10: Pid (u32), Image (wide string), User (SID), Id (GUID, no length
// flags), Blob (binary, length 3 given), Count (u16), Ports (u16 x Count),
// Pair (structure of u32 and u8 from the member records after the top level),
// Tag (narrow string), Size (u32), Data (wide string, length from Size).
BinProvider SampleProvider() {
  BinProvider p;
  p.guid = kBinProvider;
  p.channel = u"Velta-Legacy-Sample/Operational";
  p.tasks = {{5, u"ProcessStart"}};
  BinEvent e;
  e.id = 10;
  e.version = 1;
  e.level = 4;
  e.task = 5;
  e.keyword = 0x80;
  e.flags = 0xF3;  // only the low four bits count
  e.records = {
      {0, 8, 0, 0, 0, 0, u"Pid"},     {0, 1, 0, 0, 0, 0, u"Image"},   {0, 19, 0, 0, 0, 0, u"User"},
      {0, 15, 0, 0, 0, 0, u"Id"},     {0x2, 14, 0, 0, 0, 3, u"Blob"}, {0, 6, 0, 0, 0, 0, u"Count"},
      {0x4, 6, 0, 0, 0, 5, u"Ports"}, {0x1, 11, 0, 2, 1, 0, u"Pair"},  // members at records 11 and
                                                                       // 12
      {0, 2, 0, 0, 0, 0, u"Tag"},     {0, 8, 0, 0, 0, 0, u"Size"},    {0x4, 1, 0, 0, 0, 9, u"Data"},
      {0, 8, 0, 0, 0, 0, u"Left"},    {0, 4, 0, 0, 0, 0, u"Right"},
  };
  e.top_level = 11;
  p.events.push_back(e);
  BinEvent bare;
  bare.id = 11;
  bare.has_template = false;
  p.events.push_back(bare);
  return p;
}

class ProviderListTest : public EtwLayerTest {
 protected:
  std::wstring WriteFile(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto path = host_root() / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path.wstring();
  }
  std::wstring WriteText(const std::string& name, const std::string& text) {
    return WriteFile(name, std::vector<std::uint8_t>(text.begin(), text.end()));
  }
};

TEST_F(ProviderListTest, BinaryManifestGivesProvidersLayoutsAndSizes) {
  UseLegacyPlatform();
  auto& facade = TdhXP::loader::instance();
  ASSERT_TRUE(facade.legacy());
  EXPECT_NE(facade.tls_index(), TdhXP::TLS_OUT_OF_INDEXES);
  const auto read = facade.load_binary_manifest(
      WriteFile("sample.bin", BinaryManifest().Build({SampleProvider()})));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].first, kBinProvider);
  EXPECT_EQ(read[0].second, L"Velta-Legacy-Sample");  // the channel's name before "/"

  Payload payload;
  payload.u32(77).wide(u"calc.exe");
  payload.bytes(platform::security::SidToBinary(platform::security::LocalSystemSid()));
  payload.bytes(std::vector<std::uint8_t>(16, 0xAB)).bytes({1, 2, 3}).u16(4).u16(80).u16(443);
  payload.u32(9).u8(1).ansi("tag").u32(2).wide(u"hi", false).u32(5);
  EVENT_RECORD record{};
  record.EventHeader.ProviderId = kBinProvider;
  record.EventHeader.EventDescriptor.Id = 10;
  record.UserData = payload.data().data();
  record.UserDataLength = static_cast<USHORT>(payload.data().size());

  const auto info_bytes = facade.get_event_information(record);
  const auto* info = reinterpret_cast<const TRACE_EVENT_INFO*>(info_bytes.data());
  EXPECT_EQ(info->PropertyCount, 11u);
  EXPECT_EQ(info->TopLevelPropertyCount, 11u);
  EXPECT_EQ(info->Flags, 2u);
  EXPECT_EQ(info->EventDescriptor.Keyword, 0x80u);
  EXPECT_EQ(info->ProviderNameOffset, 136u + 24u * 11u);
  EXPECT_EQ(etw::layout_text(info, info->ProviderNameOffset), L"Velta-Legacy-Sample");
  EXPECT_EQ(etw::layout_text(info, info->TaskNameOffset), L"ProcessStart");
  EXPECT_EQ(etw::layout_text(info, info->EventPropertyInfoArray[3].NameOffset), L"Id");
  EXPECT_EQ(info->EventPropertyInfoArray[3].length, 16);  // GUID: fixed 16
  EXPECT_EQ(info->EventPropertyInfoArray[4].length, 3);   // length given
  EXPECT_EQ(info->EventPropertyInfoArray[6].count, 5);    // count given (index of Count)
  EXPECT_EQ(info->EventPropertyInfoArray[7].structType.StructStartIndex, 11);
  EXPECT_EQ(info->EventPropertyInfoArray[7].structType.NumOfStructMembers, 2);
  EXPECT_EQ(info->EventPropertyInfoArray[7].length, 5);  // u32 + u8

  struct Size {
    const wchar_t* name;
    long size;
  };
  const Size sizes[] = {{L"pid", 4},  {L"Image", 18}, {L"User", 12}, {L"Id", 16},
                        {L"Blob", 3}, {L"Count", 2},  {L"Ports", 4}, {L"Pair", 5},
                        {L"Tag", 4},  {L"Size", 4},   {L"Data", 4},  {L"Nothing", -1}};
  for (const auto& s : sizes) EXPECT_EQ(facade.property_size(s.name, record), s.size) << s.name;

  // The extractor reads the same payload through the facade.
  etw::event e(record);
  etw::extractor x(e);
  EXPECT_EQ(x.extract<std::uint32_t>(L"Pid"), 77u);
  EXPECT_EQ(x.extract<std::wstring>(L"Image"), L"calc.exe");
  EXPECT_EQ(x.extract<etw::sid_text>(L"User"), L"S-1-5-18");
  EXPECT_EQ(x.extract<std::string>(L"Tag"), "tag");
  EXPECT_EQ(x.extract<std::wstring>(L"Data"), L"hi");
  EXPECT_EQ(e.task_name(), L"ProcessStart");

  record.EventHeader.EventDescriptor.Id = 99;
  EXPECT_THROW(facade.get_event_information(record), std::runtime_error);
  record.EventHeader.ProviderId = kXmlProvider;
  try {
    facade.get_event_information(record);
    FAIL();
  } catch (const std::runtime_error& ex) {
    EXPECT_STREQ(ex.what(), "unknown provider");
  }
}

TEST_F(ProviderListTest, LegacyPayloadFaultsAreRefusedByTheExtractor) {
  UseLegacyPlatform();
  auto& facade = TdhXP::loader::instance();
  facade.load_binary_manifest(WriteFile("sample.bin", BinaryManifest().Build({SampleProvider()})));
  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
    const wchar_t* name;
    std::string expected;
  };
  auto short_sid = Payload().u32(1).wide(u"a").bytes({1, 5, 0, 0, 0, 0, 0, 5, 18, 0}).data();
  const Case cases[] = {
      {"ends inside Pid", {1, 2}, L"Pid", "Property length past end of property buffer"},
      // A SID that claims five sub-authorities in ten bytes has no size.
      {"short SID", short_sid, L"User", "winapi error occured at source tool\\etw\\property_info"},
  };
  for (const auto& c : cases) {
    auto payload = c.payload;
    EVENT_RECORD record{};
    record.EventHeader.ProviderId = kBinProvider;
    record.EventHeader.EventDescriptor.Id = 10;
    record.UserData = payload.data();
    record.UserDataLength = static_cast<USHORT>(payload.size());
    etw::event e(record);
    etw::extractor x(e);
    try {
      x.extract<etw::pointer_sized>(c.name);
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const std::exception& ex) {
      EXPECT_EQ(std::string(ex.what()).rfind(c.expected, 0), 0u) << c.what << ": " << ex.what();
    }
  }
}

TEST_F(ProviderListTest, DamagedBinaryManifestsAreRefused) {
  const auto good = BinaryManifest().Build({SampleProvider()});
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string expected;
  };
  auto find = [](const std::vector<std::uint8_t>& b, const char* sig) {
    for (std::size_t i = 0; i + 4 <= b.size(); ++i)
      if (std::memcmp(b.data() + i, sig, 4) == 0) return i;
    return b.size();
  };
  auto put32 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
  };
  const Case cases[] = {
      {"file signature", [](auto& b) { b[0] = 'X'; }, "invalid manifest signature: expected CRIM"},
      {"block signature", [&](auto& b) { b[find(b, "WEVT")] = 'X'; },
       "invalid manifest signature: expected WEVT"},
      {"template signature", [&](auto& b) { b[find(b, "TEMP")] = 'X'; },
       "invalid manifest signature: expected TEMP"},
      {"provider count", [&](auto& b) { put32(b, 12, 0x10000000); },
       "invalid manifest: count out of range"},
      {"block offset", [&](auto& b) { put32(b, 32, 0xFFFFFFF0u); },
       "invalid manifest signature: expected WEVT"},
      {"event count", [&](auto& b) { put32(b, find(b, "EVNT") + 8, 0xFFFFFFFFu); },
       "invalid manifest: count out of range"},
      {"template property count", [&](auto& b) { put32(b, find(b, "TEMP") + 12, 5000000); },
       "invalid manifest: count out of range"},
      {"name size", [&](auto& b) { put32(b, find(b, "TEMP") + 40 + 20 * 13, 0xFFFFFF00u); },
       "invalid manifest: offset out of range"},
      {"truncated in a template",
       [&](auto& b) {
         b.erase(b.begin() + static_cast<std::ptrdiff_t>(find(b, "TEMP") + 10), b.end());
       },
       "invalid manifest: offset out of range"},
      {"empty", [](auto& b) { b.clear(); }, "invalid manifest signature: expected CRIM"},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    c.damage(bytes);
    try {
      TdhXP::detail::read_binary_manifest(bytes);
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.expected) << c.what;
    }
  }
  // Every truncation of what the reader uses is refused, never read past (the
  // member names at the end are not read).
  const std::size_t used =
      find(good, reinterpret_cast<const char*>(std::vector<std::uint8_t>{'L', 0, 'e', 0}.data())) -
      4;
  ASSERT_LT(used, good.size());
  for (std::size_t n = 0; n < used; ++n) {
    std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_THROW(TdhXP::detail::read_binary_manifest(cut), std::runtime_error) << n;
  }
}

TEST_F(ProviderListTest, NestedStructureIsRefused) {
  auto p = SampleProvider();
  p.events[0].records[11].flags = 0x1;  // a member that is itself a structure
  try {
    TdhXP::detail::read_binary_manifest(BinaryManifest().Build({p}));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "invalid manifest: nested structure is not supported");
  }
}

TEST_F(ProviderListTest, LegacyListKnowsTheFixedProvidersAndBinaryManifests) {
  UseLegacyPlatform();
  auto& list = etw::provider_list::instance();
  EXPECT_EQ(list.find_provider_uuid(L"Microsoft-Windows-Security-Auditing"),
            *platform::ParseGuid(std::string_view("54849625-5478-4994-a5ba-3e3b0328c30d")));
  EXPECT_EQ(list.find_provider_uuid(L"Microsoft-Windows-Kernel-Registry"),
            *platform::ParseGuid(std::string_view("70eb4f03-c1de-4f73-a051-33d13d5413bd")));
  // A path that is no XML is read as a binary manifest.
  list.load_from_manifest(WriteFile("legacy.man", BinaryManifest().Build({SampleProvider()})));
  EXPECT_EQ(list.find_provider_uuid(L"Velta-Legacy-Sample"), kBinProvider);
}

TEST_F(ProviderListTest, LegacyListWithoutAnyBinaryProviderRaises87) {
  UseLegacyPlatform();
  etw::provider_list list(TdhXP::loader::instance());
  const auto path = (host_root() / "missing.man").wstring();
  try {
    list.load_from_manifest(path);
    FAIL();
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), ERROR_INVALID_PARAMETER);
    EXPECT_NE(std::string(e.what()).find("Unable to load binary manifest: '"), std::string::npos);
  }
}

std::string XmlManifest(const std::string& name, const std::string& guid, bool broken = false) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<instrumentationManifest xmlns="http://schemas.microsoft.com/win/2004/08/events"
    xmlns:win="http://manifests.microsoft.com/win/2004/08/windows/events">
  <instrumentation><events>
    <provider name=")" +
         name + R"(" guid=")" + guid + R"(" symbol="P">
      <templates><template tid="T"><data name="Pid" inType="win:UInt32"/></template></templates>
      <events><event value="1" template=")" +
         (broken ? "Missing" : "T") + R"("/></events>
    </provider>
  </events></instrumentation>
</instrumentationManifest>
)";
}

TEST_F(ProviderListTest, CurrentPlatformReadsXmlManifestsThroughTdh) {
  // Installed manifests are what TDH enumerates.
  const auto installed = WriteText(
      "installed.man", XmlManifest("Velta-Installed", "{3B1A0003-1111-4222-8333-444455556603}"));
  ASSERT_EQ(platform::etw::InstallManifest(TdhXP::host_path(installed)), 0u);
  auto& list = etw::provider_list::instance();
  EXPECT_EQ(list.find_provider_uuid(L"Velta-Installed"),
            *platform::ParseGuid(std::string_view("3B1A0003-1111-4222-8333-444455556603")));
  try {
    list.find_provider_uuid(L"Velta-Nobody");
    FAIL();
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), ERROR_NOT_FOUND);
    EXPECT_NE(std::string(e.what()).find("uuid of provider was not found: name='Velta-Nobody'"),
              std::string::npos);
    EXPECT_NE(std::string(e.what()).find("tool\\etw\\provider_list"), std::string::npos);
  }
  list.load_from_manifest(
      WriteText("xml.man", XmlManifest("Velta-Xml", "{3B1A0002-1111-4222-8333-444455556602}")));
  EXPECT_EQ(list.find_provider_uuid(L"Velta-Xml"), kXmlProvider);
}

TEST_F(ProviderListTest, LoadFailuresCarryTheirCodesAndTexts) {
  auto& list = etw::provider_list::instance();
  list.add_provider(L"Velta-Known", kXmlProvider);
  struct Case {
    const char* what;
    std::string content;  // empty: no file
    DWORD code;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {"missing file",
       "",
       ERROR_INVALID_PARAMETER,
       {"Unable to load providers list from manifest"}},
      {"not XML",
       "CRIM\x01",
       ERROR_INVALID_PARAMETER,
       {"Unable to load providers list from manifest"}},
      {"refused, other GUID",
       XmlManifest("Velta-Known", "{3B1A0009-1111-4222-8333-444455556609}", true),
       ERROR_XML_PARSE_ERROR,
       {"' with external exception: winapi error occured at source tool\\etw\\provider_list",
        "Not equal uuid provider: 'Velta-Known'"}},
      {"refused, unknown name",
       XmlManifest("Velta-Unknown", "{3B1A0009-1111-4222-8333-444455556609}", true),
       ERROR_XML_PARSE_ERROR,
       {"with external exception: ", "uuid of provider was not found: name='Velta-Unknown'"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string file = "case" + std::to_string(n++) + ".man";
    const std::wstring path =
        c.content.empty() ? (host_root() / file).wstring() : WriteText(file, c.content);
    try {
      list.load_from_manifest(path);
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const error::win32exception& e) {
      EXPECT_EQ(e.code(), c.code) << c.what;
      for (const auto& part : c.parts)
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos)
            << c.what << ": " << e.what();
    }
  }
  // Refused by TDH but every provider known under the same GUID: accepted.
  EXPECT_NO_THROW(list.load_from_manifest(WriteText(
      "known.man", XmlManifest("Velta-Known", "{3B1A0002-1111-4222-8333-444455556602}", true))));
}

TEST_F(ProviderListTest, MissingLoadEntryPointFallsBackToTheBinaryForm) {
  auto& facade = TdhXP::loader::instance();
  auto entries = facade.entries();
  entries.load_manifest = nullptr;
  facade.set_entries(entries);
  etw::provider_list list(facade);
  const auto xml =
      WriteText("fallback.man", XmlManifest("Velta-Xml", "{3B1A0002-1111-4222-8333-444455556602}"));
  try {
    list.load_from_manifest(xml);
    FAIL() << "no .bin beside it yet";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), ERROR_INVALID_PARAMETER);
    EXPECT_NE(std::string(e.what()).find("Unable to load binary manifest: '"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("fallback.man.bin'"), std::string::npos);
  }
  WriteFile("fallback.man.bin", BinaryManifest().Build({SampleProvider()}));
  list.load_from_manifest(xml);
  EXPECT_EQ(list.find_provider_uuid(L"Velta-Legacy-Sample"), kBinProvider);
}

}  // namespace
}  // namespace etw::testing
