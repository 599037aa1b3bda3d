// Manifests and TDH: a template with a counted array, a binary whose length is
// another property, a SID and a struct array, decoded from bytes laid out by
// hand and read back at the documented offsets.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <span>
#include <tuple>

#include "platform/base/testing/host_root_test.h"
#include "platform/etw/host.h"
#include "platform/etw/manifest.h"
#include "platform/etw/tdh.h"
#include "platform/etw/tests/child_process.h"

namespace platform::etw {
namespace {

// Checks a TDH and manifest implementation by feeding it known manifests and payload bytes and
// comparing return codes, sizes, offsets and strings. The TdhTest cases load kManifest for their
// own process and decode the one payload built by Payload(). The ManifestReader cases call the
// parser directly, editing one piece of a sound text to see it refused. The ShippedManifests and
// ShippedDecode cases use the manifests in ETW_MANIFEST_DIR, and the InstalledCache cases change
// the installed folder between queries. Manifests have to be loaded or installed before a query,
// and payload bytes have to outlive the record that points at them.
constexpr GUID kProvider{
    0x1b0c2f6e, 0x42d1, 0x4c55, {0x9a, 0x10, 0x6f, 0x33, 0x20, 0x77, 0x01, 0xa2}};

// The provider GUID here has to equal kProvider, and the template has to match Payload() field by
// field. Count governs both Values and Items, so one number in the payload sizes two arrays. The
// text starts right after the raw string's opening because an XML declaration is only allowed at
// the very start of a document. The xml delimiter is needed since the sequence of a closing
// parenthesis and a quote occurs inside the text and would end a plain raw string.
constexpr char kManifest[] = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<instrumentationManifest xmlns="http://schemas.microsoft.com/win/2004/08/events"
    xmlns:win="http://manifests.microsoft.com/win/2004/08/windows/events"
    xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <instrumentation><events>
    <provider name="Velta-Test-Decode" guid="{1B0C2F6E-42D1-4C55-9A10-6F33207701A2}" symbol="T"
        message="$(string.Provider)">
      <tasks><task name="Logon" value="12544"/></tasks>
      <keywords><keyword name="Audit" mask="0x20"/></keywords>
      <maps>
        <valueMap name="Ports"><map value="80" message="$(string.Http)"/></valueMap>
      </maps>
      <templates>
        <template tid="T1">
          <data name="Count" inType="win:UInt16"/>
          <data name="Values" inType="win:UInt32" outType="win:HexInt32" count="Count"/>
          <data name="BlobLength" inType="win:UInt32"/>
          <data name="Blob" inType="win:Binary" length="BlobLength"/>
          <data name="UserSid" inType="win:SID"/>
          <data name="Name" inType="win:UnicodeString"/>
          <struct name="Items" count="Count">
            <data name="Port" inType="win:UInt16" map="Ports"/>
            <data name="Tag" inType="win:AnsiString"/>
          </struct>
          <data name="Handle" inType="win:Pointer"/>
        </template>
      </templates>
      <events>
        <event value="7" version="1" level="win:Warning" task="Logon" keywords="Audit" template="T1"
            message="$(string.Event7)"/>
      </events>
    </provider>
  </events></instrumentation>
  <localization><resources culture="en-US"><stringTable>
    <string id="Provider" value="Decoding test provider"/>
    <string id="Event7" value="Counted values: %1"/>
    <string id="Http" value="HTTP"/>
  </stringTable></resources></localization>
</instrumentationManifest>
)xml";

// Appends the low width bytes of v, least significant first, so Put(&p, 443, 2) gives 0xBB, 0x01.
// The width must not exceed 8, as a larger one would shift a 64-bit value by 64 or more.
void Put(std::vector<std::uint8_t>* out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The payload of event 7: Count 2, Values {0x11, 0x22}, BlobLength 3, Blob,
// S-1-5-21-1-2-3-1001 (5 sub-authorities: 28 bytes), Name L"ab",
// Items {80,"x"} {443,"yz"}, Handle.
std::vector<std::uint8_t> Payload() {
  // The fields follow each other without padding, in template order. They start at offsets 0
  // (Count), 2 (Values), 10 (BlobLength), 14 (Blob), 17 (UserSid), 45 (Name), 51 (Items) and 60
  // (Handle), for 68 bytes in total. Other tests depend on these numbers, so a change here moves
  // their cut points and sizes.
  std::vector<std::uint8_t> p;
  Put(&p, 2, 2);
  Put(&p, 0x11, 4);
  Put(&p, 0x22, 4);
  Put(&p, 3, 4);
  p.insert(p.end(), {0xAA, 0xBB, 0xCC});
  // SID header: revision 1, five sub-authorities, then the six-byte authority 5 in big-endian
  // order. The sub-authorities appended after it are little-endian, 4 bytes each, which makes 8 +
  // 5 * 4 = 28.
  p.insert(p.end(), {1, 5, 0, 0, 0, 0, 0, 5});
  for (std::uint32_t sub : {21u, 1u, 2u, 3u, 1001u}) Put(&p, sub, 4);
  // The final two zero bytes are the UTF-16 terminator. The decoder has no other sign of where
  // Name ends, and they count towards its size of 6.
  p.insert(p.end(), {'a', 0, 'b', 0, 0, 0});
  Put(&p, 80, 2);
  p.insert(p.end(), {'x', 0});
  Put(&p, 443, 2);
  p.insert(p.end(), {'y', 'z', 0});
  // Pointer fields take their width from the event header, not the manifest. Eight bytes suit a
  // record without the 32-bit header flag.
  Put(&p, 0x1234, 8);
  return p;
}

// Copies the bytes out instead of casting the pointer, so any offset works whatever its alignment.
// The caller has to make sure that at + 4 lies within the buffer.
std::uint32_t U32(const std::uint8_t* b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b + at, 4);
  return v;
}
std::uint16_t U16(const std::uint8_t* b, std::size_t at) {
  std::uint16_t v;
  std::memcpy(&v, b + at, 2);
  return v;
}
// Narrows each UTF-16 unit to one char, which keeps the text only if it is ASCII. The names
// compared through it have to be so.
std::string Ascii(const std::u16string& text) {
  return std::string(text.begin(), text.end());
}
// Reads units from offset at up to the first zero unit and narrows each to a char, so it suits
// ASCII text only. There is no length limit: the buffer must hold a terminator after that offset.
std::string Utf16At(const std::uint8_t* b, std::size_t at) {
  std::string s;
  for (; U16(b, at) != 0; at += 2) s.push_back(static_cast<char>(U16(b, at)));
  return s;
}

// Fixture with kManifest loaded and record_ set up as its event 7, version 1. Tests alter single
// header fields or the length in record_ to reach the other cases.
class TdhTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    // The base has to be set up first, since path_ is built from host_root().
    platform::testing::HostRootTest::SetUp();
    path_ = host_root() / "decode.man";
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before TdhLoadManifest reads it.
    std::ofstream(path_) << kManifest;
    ASSERT_EQ(TdhLoadManifest(path_.wstring().c_str()), 0u);
    payload_ = Payload();
    record_.EventHeader.ProviderId = kProvider;
    record_.EventHeader.EventDescriptor.Id = 7;
    record_.EventHeader.EventDescriptor.Version = 1;
    // The record holds a bare pointer into payload_. That is why the bytes are a member and must
    // not be resized while the record is in use.
    record_.UserData = payload_.data();
    record_.UserDataLength = static_cast<USHORT>(payload_.size());
  }
  void TearDown() override {
    // The result is not checked because some tests have already unloaded the manifest themselves.
    // It comes before the base teardown, while the fixture's host root is still set up.
    TdhUnloadManifest(path_.wstring().c_str());
    platform::testing::HostRootTest::TearDown();
  }

  // Asks for the size of the property reached by path, outermost name first: {Items, 1}, {Tag,
  // 0xFFFFFFFF} is the Tag of the second item. The index 0xFFFFFFFF asks for the property as a
  // whole, so an array gives the sum of its elements. The return value is the TDH code, and the
  // size comes back through the pointer.
  ULONG Size(std::initializer_list<std::pair<const char16_t*, ULONG>> path, ULONG* size) {
    std::vector<PROPERTY_DATA_DESCRIPTOR> d;
    for (auto [name, index] : path) {
      PROPERTY_DATA_DESCRIPTOR one;
      // The descriptor carries the name's address as an integer and does not own it. The string
      // has to live until the call returns, which the literals passed here do.
      one.PropertyName = reinterpret_cast<std::uintptr_t>(name);
      one.ArrayIndex = index;
      d.push_back(one);
    }
    return TdhGetPropertySize(&record_, 0, nullptr, static_cast<ULONG>(d.size()), d.data(), size);
  }

  std::filesystem::path path_;
  std::vector<std::uint8_t> payload_;
  EVENT_RECORD record_;
};

// Reads the buffer by numeric offset and not through the struct's members, so a struct declared
// with a wrong layout cannot agree with itself and pass.
TEST_F(TdhTest, EventInformationHasTheDocumentedLayout) {
  ULONG size = 0;
  ASSERT_EQ(TdhGetEventInformation(&record_, 0, nullptr, nullptr, &size),
            ERROR_INSUFFICIENT_BUFFER);
  // The fixed part takes 112 bytes and the ten property entries 24 each, 352 together. The size
  // has to be larger than that because the names and messages lie in the same buffer.
  ASSERT_GT(size, 112u + 10 * 24);
  std::vector<std::uint8_t> buf(size);
  // One byte too few must be refused as well, not only a missing buffer. The call gets a copy, so
  // anything it writes back leaves size intact for the successful call.
  ULONG small = size - 1;
  EXPECT_EQ(TdhGetEventInformation(&record_, 0, nullptr,
                                   reinterpret_cast<TRACE_EVENT_INFO*>(buf.data()), &small),
            ERROR_INSUFFICIENT_BUFFER);
  ASSERT_EQ(TdhGetEventInformation(&record_, 0, nullptr,
                                   reinterpret_cast<TRACE_EVENT_INFO*>(buf.data()), &size),
            0u);
  const std::uint8_t* b = buf.data();
  EXPECT_EQ(std::memcmp(b, &kProvider, 16), 0);
  EXPECT_EQ(U16(b, 32), 7);      // descriptor id
  EXPECT_EQ(b[34], 1);           // version
  EXPECT_EQ(b[36], 3);           // level
  EXPECT_EQ(U16(b, 38), 12544);  // task
  EXPECT_EQ(U32(b, 40), 0x20u);  // keyword (low half)
  // The values at 52, 68, 76 and 80 are themselves offsets, counted from the start of the buffer,
  // so each string takes two reads.
  EXPECT_EQ(Utf16At(b, U32(b, 52)), "Velta-Test-Decode");
  EXPECT_EQ(Utf16At(b, U32(b, 68)), "Logon");
  EXPECT_EQ(Utf16At(b, U32(b, 76)), "Counted values: %1");      // event message
  EXPECT_EQ(Utf16At(b, U32(b, 80)), "Decoding test provider");  // provider message
  // The ten are the eight top-level fields plus Port and Tag, which are the members of Items.
  EXPECT_EQ(U32(b, 100), 10u);  // properties, struct members included
  EXPECT_EQ(U32(b, 104), 8u);   // top level

  // One expected property entry. Two slots have a double use: for a struct they hold the index of
  // its first member and the number of members, otherwise the in and out types.
  struct Expected {
    const char* name;
    std::uint32_t flags;
    std::uint16_t in_type;   // or struct start
    std::uint16_t out_type;  // or member count
    std::uint16_t count;
    std::uint16_t length;
  };
  // Struct members come after all top-level fields, so Port and Tag are entries 8 and 9 and Items
  // says start 8, members 2. With PropertyParamCount or PropertyParamLength set, the count or
  // length slot holds the index of the property that gives the number: 0 for Count, 2 for
  // BlobLength. In the Values row, 18 is the out type for win:HexInt32.
  const Expected expected[] = {
      {"Count", 0, TDH_INTYPE_UINT16, 0, 1, 0},
      {"Values", PropertyParamCount, TDH_INTYPE_UINT32, 18, 0, 0},
      {"BlobLength", 0, TDH_INTYPE_UINT32, 0, 1, 0},
      {"Blob", PropertyParamLength, TDH_INTYPE_BINARY, 0, 1, 2},
      {"UserSid", 0, TDH_INTYPE_SID, 0, 1, 0},
      {"Name", 0, TDH_INTYPE_UNICODESTRING, 0, 1, 0},
      {"Items", PropertyStruct | PropertyParamCount, 8, 2, 0, 0},
      {"Handle", 0, TDH_INTYPE_POINTER, 0, 1, 0},
      {"Port", 0, TDH_INTYPE_UINT16, 0, 1, 0},
      {"Tag", 0, TDH_INTYPE_ANSISTRING, 0, 1, 0},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    // Entries are 24 bytes apart from offset 112. Port, at index 8, begins at 304, with its name
    // offset at 308 and its map name offset at 316.
    const std::size_t at = 112 + 24 * i;
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(U32(b, at), expected[i].flags);
    EXPECT_EQ(Utf16At(b, U32(b, at + 4)), expected[i].name);
    EXPECT_EQ(U16(b, at + 8), expected[i].in_type);
    EXPECT_EQ(U16(b, at + 10), expected[i].out_type);
    EXPECT_EQ(U16(b, at + 16), expected[i].count);
    EXPECT_EQ(U16(b, at + 18), expected[i].length);
    // Only the mapped field names its map; a struct's slot there is padding.
    const std::uint32_t map_name = U32(b, at + 12);
    // Compared as std::string because the field is a char pointer, and == on two pointers would
    // compare addresses.
    if (std::string(expected[i].name) == "Port") {
      EXPECT_EQ(Utf16At(b, map_name), "Ports");
    } else {
      EXPECT_EQ(map_name, 0u);
    }
  }
}

// Each size needs the decoder to walk the fields before it. Handle can only be found after Values,
// Blob, the SID, Name and both items have been measured. The lower-case usersid shows that
// property names match without regard to case. Items as a whole is 4 + 5 = 9 bytes: {80, "x"}
// takes 2 + 2 and {443, "yz"} takes 2 + 3.
TEST_F(TdhTest, PropertySizesFollowTheInTypeRules) {
  struct Case {
    const char16_t* name;
    ULONG index;
    ULONG size;
  } cases[] = {
      {u"Count", 0xFFFFFFFF, 2},      {u"Values", 0xFFFFFFFF, 8}, {u"Values", 1, 4},
      {u"BlobLength", 0xFFFFFFFF, 4}, {u"Blob", 0xFFFFFFFF, 3},   {u"usersid", 0xFFFFFFFF, 28},
      {u"Name", 0xFFFFFFFF, 6},       {u"Items", 0xFFFFFFFF, 9},  {u"Items", 1, 5},
      {u"Handle", 0xFFFFFFFF, 8},
  };
  for (const auto& c : cases) {
    ULONG size = 0;
    EXPECT_EQ(Size({{c.name, c.index}}, &size), 0u);
    EXPECT_EQ(size, c.size);
  }
  ULONG size = 0;
  // A path of two descriptors goes into the struct. The Tag of item 1 is "yz" with its terminator,
  // 3 bytes.
  ASSERT_EQ(Size({{u"Items", 1}, {u"Tag", 0xFFFFFFFF}}, &size), 0u);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(Size({{u"Nope", 0xFFFFFFFF}}, &size), ERROR_NOT_FOUND);

  // With the 32-bit header flag a pointer is 4 bytes. The payload is cut from 68 to 64 bytes to
  // match, so Handle occupies offsets 60 to 63 and a decoder still expecting 8 bytes would run
  // past the end.
  record_.EventHeader.Flags = EVENT_HEADER_FLAG_32_BIT_HEADER;
  record_.UserDataLength = static_cast<USHORT>(payload_.size() - 4);
  ASSERT_EQ(Size({{u"Handle", 0xFFFFFFFF}}, &size), 0u);
  EXPECT_EQ(size, 4u);
}

// Handle is the last field, so asking for it forces the walk over whatever was cut. The SID covers
// offsets 17 to 44, so 30 stops within it. At 45 no byte of Name is left, and at 53 the first item
// has its Port but not its Tag. The buffer itself stays 68 bytes long; only the stated length
// shrinks, so the error has to come from checking that length.
TEST_F(TdhTest, ShortPayloadsAreReportedNotRead) {
  // Cut inside the SID, inside the string and inside the struct array.
  for (std::size_t cut : {30u, 45u, 53u}) {
    record_.UserDataLength = static_cast<USHORT>(cut);
    ULONG size = 0;
    EXPECT_EQ(Size({{u"Handle", 0xFFFFFFFF}}, &size), ERROR_EVT_INVALID_EVENT_DATA) << cut;
  }
}

TEST_F(TdhTest, UnknownEventsAndUnloadedManifests) {
  // The version is part of an event's identity: id 7 exists as version 1 only. It is set back
  // before the unload, so that the second ERROR_NOT_FOUND is due to the missing manifest.
  record_.EventHeader.EventDescriptor.Version = 2;
  ULONG size = 0;
  EXPECT_EQ(TdhGetEventInformation(&record_, 0, nullptr, nullptr, &size), ERROR_NOT_FOUND);
  record_.EventHeader.EventDescriptor.Version = 1;
  ASSERT_EQ(TdhUnloadManifest(path_.wstring().c_str()), 0u);
  EXPECT_EQ(TdhGetEventInformation(&record_, 0, nullptr, nullptr, &size), ERROR_NOT_FOUND);
}

TEST_F(TdhTest, InstalledManifestsAreEnumeratedAndServeOtherProcesses) {
  // The fixture's loaded copy has to go first, otherwise it could answer the query and the
  // installed one would not be tested.
  ASSERT_EQ(TdhUnloadManifest(path_.wstring().c_str()), 0u);
  ASSERT_EQ(InstallManifest(path_), 0u);
  ULONG size = 0;
  EXPECT_EQ(TdhGetEventInformation(&record_, 0, nullptr, nullptr, &size),
            ERROR_INSUFFICIENT_BUFFER);
  // Still holds the size of the event information from the call above. It is reset so that the
  // enumeration starts from an empty buffer with a null pointer.
  size = 0;
  ASSERT_EQ(TdhEnumerateProviders(nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
  std::vector<std::uint8_t> buf(size);
  ASSERT_EQ(TdhEnumerateProviders(reinterpret_cast<PROVIDER_ENUMERATION_INFO*>(buf.data()), &size),
            0u);
  // The buffer starts with the number of providers, and the entries begin at offset 8. Each has
  // the GUID first and the name's offset 20 bytes in, hence the read at 28. That offset counts
  // from the start of the buffer, not from the entry.
  ASSERT_EQ(U32(buf.data(), 0), 1u);
  EXPECT_EQ(std::memcmp(buf.data() + 8, &kProvider, 16), 0);
  EXPECT_EQ(Utf16At(buf.data(), U32(buf.data(), 8 + 20)), "Velta-Test-Decode");
}

// Each case breaks one thing in a text that otherwise parses, so the refusal can be put down to
// that change.
TEST(ManifestReader, RefusesWhatIsNotASoundManifest) {
  const std::string good = kManifest;
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    // Changes the first occurrence only. The text in from has to occur in the manifest: if find
    // fails, replace throws std::out_of_range, so an outdated case stops the test instead of
    // passing unnoticed.
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::string cases[] = {
      good.substr(0, good.size() / 2),                                  // cut
      replace(R"(name="Velta-Test-Decode" )", ""),                      // no name
      replace(R"(guid="{1B0C2F6E-42D1-4C55-9A10-6F33207701A2}")", ""),  // no GUID
      replace(R"(template="T1")", R"(template="T9")"),                  // missing template
      replace(R"(count="Count")", R"(count="Later")"),                  // bad reference
      replace(R"(inType="win:SID")", R"(inType="win:Nothing")"),        // unknown type
      replace("$(string.Event7)", "$(string.Missing)"),                 // dangling string
      replace("$(string.Event7)", "Counted values"),                    // not a reference
      replace("<instrumentationManifest",
              "<!DOCTYPE instrumentationManifest [<!ENTITY e \"x\">]>\n<instrumentationManifest"),
  };
  for (const auto& text : cases) {
    Manifest m;
    EXPECT_EQ(ParseManifest({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, &m),
              ERROR_XML_PARSE_ERROR);
    // A refused manifest must leave no partly read provider in the output.
    EXPECT_TRUE(m.providers.empty());
  }
  Manifest m;
  EXPECT_EQ(ReadManifestFile("/nonexistent/x.man", &m), ERROR_FILE_NOT_FOUND);
}

// Message ids follow from each item's kind and value; items without a
// message attribute get no entry.
TEST(ManifestReader, MessageIdsFollowTheItemKindAndValue) {
  const std::string text = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<instrumentationManifest xmlns="http://schemas.microsoft.com/win/2004/08/events">
  <instrumentation><events>
    <provider name="Velta-Test-Messages" guid="{1B0C2F6E-42D1-4C55-9A10-6F33207701A3}">
      <channels>
        <channel name="Velta/Operational" chid="Op" type="Operational"/>
        <channel name="Velta/Admin" chid="Adm" type="Admin" message="$(string.Admin)"/>
      </channels>
      <levels><level name="Loud" value="17" message="$(string.Loud)"/></levels>
      <tasks>
        <task name="Scan" value="300" message="$(string.Scan)"/>
        <task name="Quiet" value="301"/>
      </tasks>
      <opcodes><opcode name="Begin" value="12" message="$(string.Begin)"/></opcodes>
      <keywords>
        <keyword name="Net" mask="0x10" message="$(string.Net)"/>
        <keyword name="High" mask="0x8000000000000000" message="$(string.High)"/>
      </keywords>
      <events>
        <event value="4624" channel="Adm" level="Loud" task="Scan" message="$(string.Logon)"/>
        <event value="5" task="Quiet"/>
      </events>
    </provider>
  </events></instrumentation>
  <localization>
    <resources culture="en-US"><stringTable>
      <string id="Admin" value="Admin channel"/>
      <string id="Loud" value="Loud level"/>
      <string id="Scan" value="Scan task"/>
      <string id="Begin" value="Begin opcode"/>
      <string id="Net" value="Network keyword"/>
      <string id="High" value="High keyword"/>
      <string id="Logon" value="An account logged on: %1"/>
    </stringTable></resources>
    <resources culture="de-DE"><stringTable>
      <string id="Logon" value="Ein Konto hat sich angemeldet: %1"/>
    </stringTable></resources>
  </localization>
</instrumentationManifest>
)xml";
  // Parsed straight from memory, without loading or installing, so only the reader's own result is
  // examined.
  Manifest m;
  ASSERT_EQ(ParseManifest({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, &m),
            0u);
  ASSERT_EQ(m.providers.size(), 1u);
  const auto& p = m.providers[0];
  // Each kind of item has its own base, to which the value is added: task 300 gives 0x70000000 +
  // 300. Keywords add the number of the mask's bit, not the mask, so 0x8000000000000000 gives 63.
  // Channels add their position in the declaration order counted from 0, and the channel without a
  // message still takes position 0.
  const std::pair<std::uint32_t, std::u16string> expected[] = {
      {0xB0010000u + 4624, u"An account logged on: %1"},  // event: first culture wins
      {0x50000000u + 17, u"Loud level"},
      {0x70000000u + 300, u"Scan task"},
      {0x30000000u + 12, u"Begin opcode"},
      {0x10000000u + 4, u"Network keyword"},  // mask 0x10: bit 4
      {0x10000000u + 63, u"High keyword"},
      {0x90000000u + 1, u"Admin channel"},  // second declared channel
  };
  // The equal count, together with finding every expected id below, rules out extra entries, such
  // as one for the task Quiet or for event 5.
  EXPECT_EQ(p.messages.size(), std::size(expected));
  for (const auto& [id, message] : expected) {
    SCOPED_TRACE(id);
    auto it = p.messages.find(id);
    ASSERT_NE(it, p.messages.end());
    EXPECT_TRUE(it->second == message);
  }
  ASSERT_EQ(p.events.size(), 2u);
  EXPECT_TRUE(p.events[0].message == u"An account logged on: %1");
  EXPECT_TRUE(p.events[1].message.empty());
  // This provider element has no message attribute, and its text stays empty rather than falling
  // back to the name.
  EXPECT_TRUE(p.message.empty());
}

// A view of the string's bytes, not a copy, so the string has to outlive its use. A temporary made
// from a literal lasts until the end of the full expression, which covers a ParseManifest call.
std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Two providers' maps: entries keep their values and texts, and their message
// ids run from 0xD0000001 over the whole manifest, map after map and entry
// after entry in document order, value and bit maps alike.
constexpr char kMapsManifest[] = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<instrumentationManifest xmlns="http://schemas.microsoft.com/win/2004/08/events">
  <instrumentation><events>
    <provider name="Velta-Test-Maps" guid="{1B0C2F6E-42D1-4C55-9A10-6F33207701A4}">
      <maps>
        <valueMap name="Results">
          <map value="0" message="$(string.Ok)"/>
          <map value="30" message="$(string.Timeout)"/>
          <map value="0x40" message="$(string.Hex)"/>
        </valueMap>
        <bitMap name="Rights">
          <map value="0x1" message="$(string.Read)"/>
          <map value="0x2" message="$(string.Write)"/>
        </bitMap>
      </maps>
      <templates>
        <template tid="Outcome">
          <data name="Source" inType="win:UnicodeString" outType="xs:string"/>
          <data name="Result" inType="win:UInt32" map="Results"/>
          <data name="Access" inType="win:HexInt32" map="Rights"/>
        </template>
      </templates>
      <events>
        <event value="82" version="1" template="Outcome" message="$(string.Failed)"/>
      </events>
    </provider>
    <provider name="Velta-Test-Maps-Two" guid="{1B0C2F6E-42D1-4C55-9A10-6F33207701A5}">
      <maps>
        <valueMap name="Results"><map value="7" message="$(string.Seven)"/></valueMap>
      </maps>
    </provider>
  </events></instrumentation>
  <localization><resources culture="en-US"><stringTable>
    <string id="Ok" value="Success"/>
    <string id="Timeout" value="Network operation timeout expired"/>
    <string id="Hex" value="Written in hexadecimal"/>
    <string id="Read" value="Read"/>
    <string id="Write" value="Write"/>
    <string id="Seven" value="Seven"/>
    <string id="Failed" value="Failed: %2"/>
  </stringTable></resources></localization>
</instrumentationManifest>
)xml";

// The fixed ids make the order of numbering visible: Results takes 1 to 3, Rights 4 and 5, and the
// second provider goes on with 6.
TEST(ManifestReader, ValueMapsKeepTheirEntriesAndNumberTheirTextsFrom0xD0000001) {
  Manifest m;
  ASSERT_EQ(ParseManifest(Bytes(kMapsManifest), &m), 0u);
  ASSERT_EQ(m.providers.size(), 2u);
  const auto& p = m.providers[0];
  ASSERT_EQ(p.maps.size(), 2u);
  EXPECT_EQ(p.maps[0].name, u"Results");
  EXPECT_FALSE(p.maps[0].bitmap);
  EXPECT_EQ(p.maps[1].name, u"Rights");
  EXPECT_TRUE(p.maps[1].bitmap);
  struct Expected {
    std::size_t map, entry;
    std::uint32_t value, message_id;
    const char16_t* text;
  };
  // The value 0x40 is written in hexadecimal in the manifest and 30 in decimal, so both notations
  // have to be read as the same kind of number.
  const Expected expected[] = {
      {0, 0, 0, 0xD0000001, u"Success"},
      {0, 1, 30, 0xD0000002, u"Network operation timeout expired"},
      {0, 2, 0x40, 0xD0000003, u"Written in hexadecimal"},
      {1, 0, 1, 0xD0000004, u"Read"},
      {1, 1, 2, 0xD0000005, u"Write"},
  };
  for (const auto& want : expected) {
    SCOPED_TRACE(want.message_id);
    // Stops the test before the indexing on the next line could run past a list that came out too
    // short.
    ASSERT_LT(want.entry, p.maps[want.map].entries.size());
    const auto& entry = p.maps[want.map].entries[want.entry];
    EXPECT_EQ(entry.value, want.value);
    EXPECT_EQ(entry.message_id, want.message_id);
    EXPECT_TRUE(entry.text == want.text);
    // The provider's messages answer the id with the entry's text.
    auto it = p.messages.find(want.message_id);
    ASSERT_NE(it, p.messages.end());
    EXPECT_TRUE(it->second == want.text);
  }
  // The second provider's map goes on counting, though its name repeats.
  const auto& two = m.providers[1];
  ASSERT_EQ(two.maps.size(), 1u);
  ASSERT_EQ(two.maps[0].entries.size(), 1u);
  EXPECT_EQ(two.maps[0].entries[0].message_id, 0xD0000006u);
  // The numbering runs over the whole manifest, but each provider's messages hold only its own
  // entries.
  EXPECT_EQ(two.messages.count(0xD0000006u), 1u);
  EXPECT_EQ(p.messages.count(0xD0000006u), 0u);

  // Fields name their maps; look-ups go by exact name.
  ASSERT_EQ(p.events.size(), 1u);
  const auto& props = p.events[0].properties;
  ASSERT_EQ(props.size(), 3u);
  EXPECT_TRUE(props[0].map_name.empty());
  EXPECT_EQ(props[1].map_name, u"Results");
  EXPECT_EQ(props[1].out_type, 0u);  // no outType: shown through the map
  EXPECT_EQ(props[2].map_name, u"Rights");
  // Compares addresses: the look-up returns a pointer into the provider's own list, which is valid
  // only as long as that list is. A different case or an unknown name gives nullptr. Property
  // names, by contrast, are matched without regard to case.
  EXPECT_EQ(FindValueMap(p, u"Results"), &p.maps[0]);
  EXPECT_EQ(FindValueMap(p, u"results"), nullptr);
  EXPECT_EQ(FindValueMap(p, u"Nothing"), nullptr);
  // Mapped text: a value map's entry; an unknown value and bit maps give none.
  EXPECT_EQ(MappedText(p.maps[0], 30),
            std::optional<std::u16string>(u"Network operation timeout expired"));
  // 64 is the entry written as 0x40.
  EXPECT_EQ(MappedText(p.maps[0], 64), std::optional<std::u16string>(u"Written in hexadecimal"));
  EXPECT_EQ(MappedText(p.maps[0], 5), std::nullopt);
  EXPECT_EQ(MappedText(p.maps[1], 1), std::nullopt);
}

// The reason is compared word for word, so rewording a message in the parser means changing it
// here too.
TEST(ManifestReader, RefusedMapsSayWhatIsWrong) {
  const std::string good = kMapsManifest;
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Each pair is a manifest with one edit and the exact reason expected. Renaming the bit map
  // Rights to Results also leaves the field Access without its map, yet the reason is the double
  // declaration, so that one is reported first. It also shows that value and bit maps share one
  // set of names. Changing 0x40 to 30 repeats the value of the entry before it.
  const std::pair<std::string, std::string> cases[] = {
      {replace(R"(map="Results")", R"(map="UpdateErrors")"),
       "template 'Outcome': the field 'Result' names the map 'UpdateErrors', which the provider "
       "does not declare"},
      {replace(R"x(<map value="30" message="$(string.Timeout)"/>)x", R"(<map value="30"/>)"),
       "map 'Results': the entry 30 has no message"},
      {replace(R"(<map value="30" )", R"(<map value="thirty" )"),
       "map 'Results': an entry has no numeric value"},
      {replace(R"(<map value="0x40" )", R"(<map value="30" )"),
       "map 'Results' gives the value 30 twice"},
      {replace(R"(<bitMap name="Rights">)", R"(<bitMap name="Results">)"),
       "the map 'Results' is declared twice"},
      {replace("$(string.Timeout)", "$(string.Missing)"),
       "the message \"$(string.Missing)\" names no string of the string table"},
      {replace(R"(template="Outcome")", R"(template="Other")"),
       "event 82 names the template 'Other', which the provider does not declare"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(reason);
    Manifest m;
    std::string why;
    EXPECT_EQ(ParseManifest(Bytes(text), &m, &why), ERROR_XML_PARSE_ERROR);
    EXPECT_TRUE(m.providers.empty());
    EXPECT_EQ(why, reason);
  }
  // A sound manifest leaves no reason behind.
  Manifest m;
  // Filled beforehand, so the check below proves that success clears the string and does not
  // merely leave it alone.
  std::string why = "left over";
  EXPECT_EQ(ParseManifest(Bytes(good), &m, &why), 0u);
  EXPECT_TRUE(why.empty());
}

// Collects the .man files only, which leaves out the schema in the same folder. A directory
// iterator gives no particular order, so a caller that depends on the order has to sort.
std::vector<std::filesystem::path> ShippedManifests() {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(ETW_MANIFEST_DIR)) {
    if (entry.path().extension() == ".man") out.push_back(entry.path());
  }
  return out;
}

TEST(ShippedManifests, ReadAndValidateAgainstTheSchemaOfWhatWeRead) {
  const auto manifests = ShippedManifests();
  // Without this minimum, an empty folder would let the loop run zero times and the test pass.
  ASSERT_GE(manifests.size(), 2u);
  // The exit code tells whether xmllint can be run. Where it cannot, the schema check is left out
  // and the test rests on the reader alone.
  const bool xmllint = std::system("xmllint --version > /dev/null 2>&1") == 0;
  for (const auto& path : manifests) {
    SCOPED_TRACE(path.string());
    Manifest m;
    EXPECT_EQ(ReadManifestFile(path, &m), 0u);
    EXPECT_FALSE(m.providers.empty());
    if (!xmllint) continue;
    // ETW_MANIFEST_DIR is a string literal that joins with its neighbours at compile time. The
    // --nonet option keeps xmllint from fetching anything over the network.
    const std::string command = "xmllint --noout --nonet --schema " ETW_MANIFEST_DIR
                                "/manifest.xsd " +
                                path.string() + " 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
}

// Unlike TdhTest this loads nothing beforehand; each test loads and unloads the shipped manifest
// it needs.
class ShippedDecode : public platform::testing::HostRootTest {};

TEST_F(ShippedDecode, LogonEventOfTheSecurityProviderDecodes) {
  const std::wstring path =
      (std::filesystem::path(ETW_MANIFEST_DIR) / "security-auditing.man").wstring();
  ASSERT_EQ(TdhLoadManifest(path.c_str()), 0u);
  // SubjectUserSid S-1-5-18, then empty strings and zeros up to ProcessId.
  std::vector<std::uint8_t> p = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  // One letter and its terminator give 4 bytes. An empty string would be 2, so this tells a
  // measured string from a skipped one.
  p.insert(p.end(), {'S', 0, 0, 0});                         // SubjectUserName
  p.insert(p.end(), {0, 0});                                 // SubjectDomainName
  Put(&p, 0x3e7, 8);                                         // SubjectLogonId
  p.insert(p.end(), {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0});  // TargetUserSid
  p.insert(p.end(), {0, 0, 0, 0});                           // TargetUserName, TargetDomainName
  Put(&p, 0x1234, 8);                                        // TargetLogonId
  Put(&p, 5, 4);                                             // LogonType
  p.insert(p.end(), {0, 0, 0, 0, 0, 0});                     // three strings
  p.resize(p.size() + 16, 0);                                // LogonGuid
  p.insert(p.end(), {0, 0, 0, 0});                           // two strings
  Put(&p, 0, 4);                                             // KeyLength
  Put(&p, 0x2a0, 8);                                         // ProcessId
  EVENT_RECORD record;
  record.EventHeader.ProviderId = kSecurityAuditingProvider;
  record.EventHeader.EventDescriptor.Id = 4624;
  record.EventHeader.EventDescriptor.Version = 2;
  record.UserData = p.data();
  record.UserDataLength = static_cast<USHORT>(p.size());
  // ProcessId, the last field in the bytes, has the right size only if the whole walk stays within
  // them.
  for (auto [name, size] : {std::pair{u"SubjectUserSid", 12u}, std::pair{u"SubjectUserName", 4u},
                            std::pair{u"LogonType", 4u}, std::pair{u"ProcessId", 8u}}) {
    PROPERTY_DATA_DESCRIPTOR d;
    d.PropertyName = reinterpret_cast<std::uintptr_t>(name);
    ULONG got = 0;
    EXPECT_EQ(TdhGetPropertySize(&record, 0, nullptr, 1, &d, &got), 0u);
    EXPECT_EQ(got, size);
  }
  EXPECT_EQ(TdhUnloadManifest(path.c_str()), 0u);
}

TEST_F(ShippedDecode, NetworkCaptureEventsDecodeWithTheSizesTheConnectionHandlerReads) {
  const std::wstring path =
      (std::filesystem::path(ETW_MANIFEST_DIR) / "network-capture.man").wstring();
  ASSERT_EQ(TdhLoadManifest(path.c_str()), 0u);
  constexpr GUID kNetworkCapture = {
      0xF411FE5C, 0xE638, 0x4980, {0xAB, 0xC1, 0xE5, 0x69, 0xA2, 0xEA, 0x9F, 0x6C}};
  // Connection start: an IPv4 local address (16-byte SOCKADDR_IN) and an
  // IPv6 remote one (28 bytes), TCP, inbound.
  std::vector<std::uint8_t> start;
  Put(&start, 0x2a0, 8);  // ProcessID
  Put(&start, 0x77, 8);   // UniqueProcessID
  Put(&start, 0x99, 8);   // ConnectionID
  // Each address is preceded by its length as a 4-byte number, and the sizes expected for
  // LocalAddress and RemoteAddress are these numbers. The fill bytes 0x11 and 0x22 are never
  // interpreted, as only sizes are asked for.
  Put(&start, 16, 4);
  start.resize(start.size() + 16, 0x11);
  Put(&start, 28, 4);
  start.resize(start.size() + 28, 0x22);
  Put(&start, 6, 1);  // Protocol
  Put(&start, 1, 1);  // InboundConnection
  // Events 1010 and 1011 share these bytes: the connection, a length of 5 and then the data of
  // that length.
  std::vector<std::uint8_t> chunk;
  Put(&chunk, 0x99, 8);
  Put(&chunk, 5, 4);
  chunk.insert(chunk.end(), {'h', 'e', 'l', 'l', 'o'});
  struct Case {
    USHORT id;
    const std::vector<std::uint8_t>* payload;
    const char16_t* name;
    ULONG size;
  };
  const Case cases[] = {
      {1000, &start, u"ProcessID", 8},     {1000, &start, u"ConnectionID", 8},
      {1000, &start, u"LocalAddress", 16}, {1000, &start, u"RemoteAddress", 28},
      {1000, &start, u"Protocol", 1},      {1000, &start, u"InboundConnection", 1},
      {1010, &chunk, u"ConnectionID", 8},  {1010, &chunk, u"Data", 5},
      {1011, &chunk, u"Data", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases) << ", event " << c.id);
    EVENT_RECORD record;
    record.EventHeader.ProviderId = kNetworkCapture;
    record.EventHeader.EventDescriptor.Id = c.id;
    // UserData is a pointer to non-const, while the cases hold their payloads as const.
    record.UserData = const_cast<std::uint8_t*>(c.payload->data());
    record.UserDataLength = static_cast<USHORT>(c.payload->size());
    PROPERTY_DATA_DESCRIPTOR d;
    d.PropertyName = reinterpret_cast<std::uintptr_t>(c.name);
    ULONG got = 0;
    EXPECT_EQ(TdhGetPropertySize(&record, 0, nullptr, 1, &d, &got), 0u);
    EXPECT_EQ(got, c.size);
  }
  EXPECT_EQ(TdhUnloadManifest(path.c_str()), 0u);
}

// The installed folder is watched rather than rescanned per call: answers
// must not change once they are cached, and every change to the folder, by
// this process or another, must reach the next answer.
class InstalledCache : public platform::testing::HostRootTest {
 protected:
  // Everything TDH said about one event. The defaulted comparison covers the return codes, each
  // byte of the information buffer and all sizes, so two answers are equal only if nothing at all
  // differs.
  struct Answer {
    ULONG info_rc = 0;
    std::vector<std::uint8_t> info;
    std::vector<std::pair<ULONG, ULONG>> sizes;  // per top-level property: rc, size
    bool operator==(const Answer&) const = default;
  };

  // The record points into the payload and does not copy it. The caller's vector therefore has to
  // outlive the record and must not be resized.
  static EVENT_RECORD Record(const GUID& provider, const ManifestEvent& e,
                             std::vector<std::uint8_t>* payload) {
    EVENT_RECORD record;
    record.EventHeader.ProviderId = provider;
    record.EventHeader.EventDescriptor.Id = e.id;
    record.EventHeader.EventDescriptor.Version = e.version;
    record.UserData = payload->data();
    record.UserDataLength = static_cast<USHORT>(payload->size());
    return record;
  }

  // A zeroed payload: empty strings, zero counts and lengths, SIDs without
  // sub-authorities, so every property has a size.
  static Answer Ask(const GUID& provider, const ManifestEvent& e) {
    std::vector<std::uint8_t> payload(512, 0);
    auto record = Record(provider, e, &payload);
    Answer a;
    ULONG size = 0;
    a.info_rc = TdhGetEventInformation(&record, 0, nullptr, nullptr, &size);
    if (a.info_rc == ERROR_INSUFFICIENT_BUFFER) {
      // The resize fills the buffer with zeros, so bytes the call leaves unwritten cannot make two
      // equal answers differ. If the first call returns something other than
      // ERROR_INSUFFICIENT_BUFFER, that code is kept and the buffer stays empty.
      a.info.resize(size);
      a.info_rc = TdhGetEventInformation(&record, 0, nullptr,
                                         reinterpret_cast<TRACE_EVENT_INFO*>(a.info.data()), &size);
    }
    // Struct members come after the top-level entries in properties and can only be reached
    // through their struct, so the loop ends at top_level.
    for (std::size_t i = 0; i < e.top_level; ++i) {
      PROPERTY_DATA_DESCRIPTOR d;
      d.PropertyName = reinterpret_cast<std::uintptr_t>(e.properties[i].name.c_str());
      ULONG got = 0;
      const ULONG rc = TdhGetPropertySize(&record, 0, nullptr, 1, &d, &got);
      a.sizes.emplace_back(rc, got);
    }
    return a;
  }

  // Asks for the size only, so no buffer or payload is needed. ERROR_INSUFFICIENT_BUFFER means
  // that the event is known, and ERROR_NOT_FOUND that no manifest describes it.
  static ULONG InfoRc(const GUID& provider, std::uint16_t id, std::uint8_t version) {
    EVENT_RECORD record;
    record.EventHeader.ProviderId = provider;
    record.EventHeader.EventDescriptor.Id = id;
    record.EventHeader.EventDescriptor.Version = version;
    ULONG size = 0;
    return TdhGetEventInformation(&record, 0, nullptr, nullptr, &size);
  }

  // Installs the manifest through a second process.
  static void InstallFromChild(const std::filesystem::path& manifest) {
    platform::etw::testing::ChildProcess child(
        {ETW_TEST_HELPER, "install-manifest", manifest.string()});
    // Waiting for both the report and the exit means that the install is finished when this
    // returns. The query after it then tests whether the change is noticed, not a race with the
    // child.
    EXPECT_EQ(child.ReadUntil("installed"), "installed 0");
    EXPECT_EQ(child.Wait(), 0);
  }

  // Writes below the host root, not into the installed folder, so the file takes effect only once
  // it is installed or copied there. The temporary stream is closed before the path is returned.
  std::filesystem::path Write(const std::string& name, const std::string& text) {
    const auto path = host_root() / name;
    std::ofstream(path) << text;
    return path;
  }
};

TEST_F(InstalledCache, ShippedEventsAnswerTheSameColdWarmAndAfterARebuild) {
  // Every event of every shipped manifest, in the order the folder answers
  // them (by file name; the first manifest naming an event wins).
  struct Case {
    std::string file;
    ManifestProvider provider;
    ManifestEvent event;
  };
  std::vector<Case> cases;
  // Keyed by provider, id and version. An event repeated in a later file is skipped, since its
  // contents need not match the answer that the first file gives.
  std::set<std::tuple<GUID, std::uint16_t, std::uint8_t>> seen;
  auto files = ShippedManifests();
  // Sorted to match the order in which the folder answers; directory order would make the choice
  // between duplicates depend on the file system.
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    ASSERT_EQ(InstallManifest(path), 0u);
    Manifest m;
    ASSERT_EQ(ReadManifestFile(path, &m), 0u);
    for (const auto& p : m.providers) {
      for (const auto& e : p.events) {
        if (seen.emplace(p.guid, e.id, e.version).second) {
          cases.push_back({path.filename().string(), p, e});
        }
      }
    }
  }
  ASSERT_GE(cases.size(), 5u);

  std::vector<Answer> cold;
  // All answers are taken after the last install, then checked against the parsed manifests below.
  // This makes them a verified baseline, not just a recorded one.
  for (const auto& c : cases) cold.push_back(Ask(c.provider.guid, c.event));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.file + " event " + std::to_string(c.event.id) + " v" +
                 std::to_string(c.event.version));
    const auto& a = cold[i];
    ASSERT_EQ(a.info_rc, 0u);
    const auto* b = a.info.data();
    EXPECT_EQ(std::memcmp(b, &c.provider.guid, 16), 0);
    EXPECT_EQ(U16(b, 32), c.event.id);
    EXPECT_EQ(b[34], c.event.version);
    EXPECT_EQ(b[36], c.event.level);
    EXPECT_EQ(U16(b, 38), c.event.task);
    EXPECT_EQ(U32(b, 100), c.event.properties.size());
    EXPECT_EQ(U32(b, 104), c.event.top_level);
    EXPECT_EQ(Utf16At(b, U32(b, 52)), Ascii(c.provider.name));
    for (std::size_t p = 0; p < c.event.properties.size(); ++p) {
      EXPECT_EQ(Utf16At(b, U32(b, 112 + 24 * p + 4)), Ascii(c.event.properties[p].name));
    }
    // The zeroed payload gives each field a valid, mostly minimal form, so no property may fail.
    for (const auto& [rc, size] : a.sizes) EXPECT_EQ(rc, 0u);
  }

  // Round 0 repeats the questions with the folder unchanged. The install at its end changes the
  // folder, so round 1 gets its answers after a rebuild. Both have to equal the baseline byte for
  // byte.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "warm" : "after another manifest was installed");
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(Ask(cases[i].provider.guid, cases[i].event), cold[i])
          << cases[i].file << " event " << cases[i].event.id;
    }
    ASSERT_EQ(InstallManifest(Write("decode.man", kManifest)), 0u);
  }
}

TEST_F(InstalledCache, ManifestsInstalledElsewhereChangedOrRemovedReachTheNextAnswer) {
  // A first manifest makes the folder exist, so the watch is in place before
  // the other process installs.
  ASSERT_EQ(InstallManifest(std::filesystem::path(ETW_MANIFEST_DIR) / "network-capture.man"), 0u);
  // This also gives the cache a chance to remember that the event is unknown. The child's install
  // has to overturn that answer too, not only add to what was found.
  EXPECT_EQ(InfoRc(kProvider, 7, 1), ERROR_NOT_FOUND);

  InstallFromChild(Write("decode.man", kManifest));
  EXPECT_EQ(InfoRc(kProvider, 7, 1), ERROR_INSUFFICIENT_BUFFER);

  // Rewritten in place (no rename): event 7 becomes version 2.
  std::string v2 = kManifest;
  // The search includes the closing quote, so it passes over version="1.0" in the XML declaration
  // and hits the event's attribute. The 11 is the length of that text.
  v2.replace(v2.find("version=\"1\""), 11, "version=\"2\"");
  // Writes to the installed copy itself; the original below the host root keeps version 1. The
  // stream is closed at the end of the statement, before the next query.
  std::ofstream(InstalledManifestDir() / "decode.man", std::ios::trunc) << v2;
  EXPECT_EQ(InfoRc(kProvider, 7, 1), ERROR_NOT_FOUND);
  EXPECT_EQ(InfoRc(kProvider, 7, 2), ERROR_INSUFFICIENT_BUFFER);

  std::filesystem::remove(InstalledManifestDir() / "decode.man");
  EXPECT_EQ(InfoRc(kProvider, 7, 2), ERROR_NOT_FOUND);

  // The whole folder replaced: the new one is read.
  std::filesystem::remove_all(InstalledManifestDir());
  EXPECT_EQ(InfoRc(kProvider, 7, 1), ERROR_NOT_FOUND);
  InstallFromChild(host_root() / "decode.man");
  EXPECT_EQ(InfoRc(kProvider, 7, 1), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(InstalledCache, AForkedChildDoesNotTakeTheParentsChangeNotices) {
  ASSERT_EQ(InstallManifest(std::filesystem::path(ETW_MANIFEST_DIR) / "network-capture.man"), 0u);
  // Makes the parent read the folder before the copy, so that it holds an outdated answer when it
  // forks.
  EXPECT_EQ(InfoRc(kProvider, 7, 1), ERROR_NOT_FOUND);
  // Copied straight into the folder, so only the watch can tell.
  std::filesystem::copy_file(Write("decode.man", kManifest), InstalledManifestDir() / "decode.man");
  // Descriptors inherited over fork share one open file description, so notices read by the child
  // through one of them would be gone for the parent. The child therefore asks first, and the
  // parent only after waiting for it. Both have to see the new manifest.
  const pid_t pid = ::fork();
  // Ends with _exit so that the child runs neither the rest of the test nor the exit handlers
  // copied from the parent. Its answer travels back as the exit code.
  if (pid == 0) ::_exit(InfoRc(kProvider, 7, 1) == ERROR_INSUFFICIENT_BUFFER ? 0 : 1);
  // The starting value -1 does not count as a normal exit. If fork failed and no status was
  // stored, the check below would still fail.
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(InfoRc(kProvider, 7, 1), ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace
}  // namespace platform::etw
