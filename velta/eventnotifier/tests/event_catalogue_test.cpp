// The writers' event table against the installed product manifest, the
// enable pairs against the catalogue's table, and the payload encoding against
// bytes built from the template tables.
#include "velta/eventnotifier/event_catalogue.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/etw/manifest.h"
#include "tool/etw/tests/layer_fixture.h"
#include "velta/eventnotifier/payload.h"

namespace VELTA::BL::product_events {
namespace {

// Translates a manifest input type into the letter that the event table uses for it. A type not
// listed becomes '?', which makes the comparison of the field strings fail unless the table has
// the same mark. Event 19, with a text, a 32-bit number, a binary and a text, reads "wubw".
char InTypeCode(std::uint16_t in_type) {
  switch (in_type) {
    case 8:
      return 'u';  // UInt32
    case 10:
      return 'q';  // UInt64
    case 1:
      return 'w';  // UnicodeString
    case 2:
      return 'a';  // AnsiString
    case 14:
      return 'b';  // Binary
    default:
      return '?';
  }
}

TEST(EventCatalogue, EveryDescriptorMatchesTheManifest) {
  platform::etw::Manifest manifest;
  // A return value of 0 means the manifest was read. This and the next two checks are ASSERTs
  // because the code after them indexes into what they verify.
  ASSERT_EQ(platform::etw::ReadManifestFile(VELTA_MANIFEST, &manifest), 0u);
  ASSERT_EQ(manifest.providers.size(), 1u);
  const auto& events = manifest.providers[0].events;
  // Equal sizes let one index walk both lists, and also prove that the table has no event that the
  // manifest lacks.
  ASSERT_EQ(events.size(), kEventCount);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    SCOPED_TRACE(e.id);
    // The order is checked first, since the field strings below are compared at the same index.
    // After a mismatch, the remaining comparisons would be about two different events.
    ASSERT_EQ(kEvents[i].id, e.id) << "the table keeps the manifest's order";
    const EVENT_DESCRIPTOR d = DescriptorOf(*FindEvent(e.id));
    EXPECT_EQ(d.Version, e.version);
    EXPECT_EQ(d.Channel, e.channel);
    EXPECT_EQ(d.Level, e.level);
    EXPECT_EQ(d.Opcode, e.opcode);
    EXPECT_EQ(d.Task, e.task);
    // The manifest's keyword does not include the channel bit, while the descriptor does, so it is
    // added to the expected value.
    EXPECT_EQ(d.Keyword, e.keyword | kChannelKeyword);
    std::string fields;
    // Only the top-level properties are counted. Anything after them in the property list is not a
    // field of the table's string.
    for (std::size_t p = 0; p < e.top_level; ++p) fields += InTypeCode(e.properties[p].in_type);
    EXPECT_EQ(kEvents[i].fields, fields);
  }
  // Two kinds of absent id are tried: 23 is a gap inside the range, and 94 lies just past 93, the
  // highest id in the pair table below.
  EXPECT_EQ(FindEvent(23), nullptr);
  EXPECT_EQ(FindEvent(94), nullptr);
}

// The thirty pairs in the order they first occur, with the events sharing them.
TEST(EventCatalogue, EnablePairsAreNumberedInFirstOccurrence) {
  // The keywords are listed without the channel bit, which is added at the comparison.
  struct Pair {
    UCHAR level;
    std::uint64_t keywords;
    std::vector<USHORT> events;
  };
  // The row index is the expected bit. Event 1 opens row 0, event 3 brings a new pair and opens
  // row 1, and event 46 has the pair of event 4 and so shares bit 2. Moving a row changes the
  // expected bit of each event in it.
  const Pair table[] = {
      {4, 0x1, {1, 2}},
      {4, 0x8, {3, 5, 7}},
      {4, 0x4, {4, 46, 49, 51, 53}},
      {2, 0x8, {6, 8}},
      {4, 0x2, {9, 32, 33, 37}},
      {1, 0x0, {10, 31}},
      {4, 0x10, {11, 13, 17, 18}},
      {2, 0x10, {12, 16, 21, 22, 24, 41}},
      {1, 0x30, {14, 19}},
      {4, 0x30, {15, 20}},
      {3, 0x10, {25}},
      {4, 0x40, {26}},
      {2, 0x40, {27}},
      {3, 0x0, {28}},
      {2, 0x2, {29, 34, 35, 40}},
      {4, 0x0, {30}},
      {1, 0x2, {36}},
      {3, 0x2, {38, 39, 93}},
      {2, 0x80, {42, 44}},
      {3, 0x80, {43, 45, 89}},
      {2, 0x4, {47, 50, 52, 54}},
      {3, 0x4, {48, 90, 91}},
      {4, 0x200, {65}},
      {4, 0x400, {66, 67, 73, 75, 76, 77}},
      {3, 0x400, {68, 71, 74, 83}},
      {2, 0x400, {69, 70, 82}},
      {1, 0x400, {72}},
      {1, 0x800, {85, 87, 88}},
      {4, 0x800, {86}},
      {3, 0x40, {92}},
  };
  // Must hold before the loop, which calls PairAt with each row index of this table.
  ASSERT_EQ(kEnablePairCount, std::size(table));
  for (std::size_t bit = 0; bit < std::size(table); ++bit) {
    SCOPED_TRACE(bit);
    EXPECT_EQ(PairAt(bit).level, table[bit].level);
    EXPECT_EQ(PairAt(bit).keywords, table[bit].keywords | kChannelKeyword);
    for (USHORT id : table[bit].events) EXPECT_EQ(EnableBitOf(id), static_cast<int>(bit)) << id;
  }
}

// Task 10 lies between two named tasks and 0 lies below them, so both a gap and the low end must
// give the placeholder text.
TEST(EventCatalogue, SourcesAreTheTaskNames) {
  EXPECT_STREQ(SourceName(4), L"TaskState");
  EXPECT_STREQ(SourceName(12), L"Update");
  EXPECT_STREQ(SourceName(10), L"<Unknown>");
  EXPECT_STREQ(SourceName(0), L"<Unknown>");
}

// Event 4's user data, built field by field from its template.
TEST(EventPayload, TaskStateFieldsEncodeInTemplateOrder) {
  const std::wstring user = L"DOMAIN\\user", rtid = L"{00000000-0000-0000-0000-000000000004}",
                     ptid = L"ptid", name = L"Scan \u00e9";
  // The 64-bit numbers have eight different bytes each, so a wrong byte order, a cut to 32 bits or
  // an exchange of the two shows up in the result.
  const std::array fields{Text(user),
                          Number(0x0102030405060708ull),
                          Number(7),
                          Text(rtid),
                          Text(ptid),
                          Text(name),
                          Number(4),
                          Number(2),
                          Number(1),
                          Number(4),
                          Number(0x1122334455667788ull)};
  EncodedEvent encoded(*FindEvent(4), fields.data(), fields.size());
  // The expected bytes are built by the test helper and not by the encoder, so the encoder is not
  // compared with itself.
  etw::testing::Payload golden;
  golden.wide(u"DOMAIN\\user")
      .u64(0x0102030405060708ull)
      .u32(7)
      .wide(u"{00000000-0000-0000-0000-000000000004}")
      .wide(u"ptid")
      .wide(u"Scan \u00e9")
      .u32(4)
      .u32(2)
      .u32(1)
      .u32(4)
      .u64(0x1122334455667788ull);
  EXPECT_EQ(encoded.count(), 11u);
  EXPECT_EQ(encoded.Joined(), golden.data());
}

// Absent texts are "NULL", a Binary field is as long as its length field
// says (nothing for 0), a text with an embedded NUL goes up to its length.
TEST(EventPayload, AbsentTextsBinaryFieldsAndEmbeddedNuls) {
  // The length is given explicitly. Without it the constructor would stop at the NUL and the text
  // would be just "a".
  const std::wstring hash(L"a\0b", 3);
  // Field{} stands for an absent value. In the expected bytes the 32-bit 0 is followed directly by
  // the last text, as an empty binary field adds nothing.
  const std::array none{Field{}, Number(0), Bytes(nullptr, 0), Text(hash)};
  EncodedEvent absent(*FindEvent(19), none.data(), none.size());
  EXPECT_EQ(absent.Joined(),
            etw::testing::Payload().wide(u"NULL").u32(0).wide(std::u16string(u"a\0b", 3)).data());

  const std::vector<std::uint8_t> bytes{1, 2, 3};
  const std::array some{Text(hash), Number(3), Bytes(bytes.data(), 2), Text(hash)};
  EncodedEvent two(*FindEvent(19), some.data(), some.size());
  EXPECT_EQ(two.count(), 4u);
  EXPECT_EQ(two.data()[2].Size, 2u) << "the length field, not the buffer, decides";

  const std::array kill{Ansi("chain-1")};
  EXPECT_EQ(EncodedEvent(*FindEvent(65), kill.data(), 1).Joined(),
            etw::testing::Payload().ansi("chain-1").data());
  // The same absent value in an AnsiString field must give a narrow "NULL", not the wide one seen
  // for event 19.
  const std::array no_id{Field{}};
  EXPECT_EQ(EncodedEvent(*FindEvent(65), no_id.data(), 1).Joined(),
            etw::testing::Payload().ansi("NULL").data());
}

// Texts are converted in steps of eight or four characters with an
// overlapping last step: a character outside the basic plane, a surrogate or
// a value no character has, at any place of a text of any length, and texts
// past the event's inline room, come out as platform::ToUtf16 converts them.
TEST(EventPayload, TextsOfEveryLengthAndPlaceConvertAsToUtf16) {
  const wchar_t odd[] = {L'\u00e9', L'\uff21', static_cast<wchar_t>(0xD800),
                         static_cast<wchar_t>(0xDFFF), static_cast<wchar_t>(0x1F600),
                         static_cast<wchar_t>(0x110000), static_cast<wchar_t>(-1),
                         static_cast<wchar_t>(0x1D800), L'\u7fff',
                         L'\u8000'};
  const auto expect = [](const std::array<std::wstring, 3>& texts) {
    etw::testing::Payload golden;
    for (const auto& t : texts) golden.wide(platform::ToUtf16(t));
    return golden.data();
  };
  // Event 13 serves here because it consists of three texts. The bytes are joined before the
  // lambda returns, while the fields and the encoded event still exist.
  const auto encode = [](const std::array<std::wstring, 3>& texts) {
    const std::array fields{Text(texts[0]), Text(texts[1]), Text(texts[2])};
    return EncodedEvent(*FindEvent(13), fields.data(), fields.size()).Joined();
  };
  // Lengths 0 to 20 include texts shorter than one step of four, exact multiples such as 8 and 16,
  // and lengths with a remainder such as 11.
  for (std::size_t size = 0; size <= 20; ++size) {
    const std::wstring plain(size, L'x');
    ASSERT_EQ(encode({plain, plain, plain}), expect({plain, plain, plain})) << size;
    for (std::size_t at = 0; at < size; ++at) {
      for (wchar_t c : odd) {
        std::wstring text = plain;
        text[at] = c;
        // The first text stays plain, and the odd character is in the two after it, so a wrong
        // length for the second text also shifts the third. The loops make 210 places times 10
        // characters, 2100 comparisons, hence an ASSERT that stops at the first failure.
        ASSERT_EQ(encode({plain, text, text}), expect({plain, text, text}))
            << "size " << size << ", place " << at << ", code " << static_cast<std::uint32_t>(c);
      }
    }
  }
  // The second text no longer fits beside the first; the third is long.
  std::wstring first(200, L'a'), second(201, L'b'), third(1000, L'c');
  // The pair falls at the very end of the long text: 1000 wide characters become 1001 UTF-16
  // units, so room counted by characters would be one unit short.
  third[999] = static_cast<wchar_t>(0x1F600);
  EXPECT_EQ(encode({first, second, third}), expect({first, second, third}));
  const std::string chain(300, 'k');
  const std::array kill{Ansi(chain)};
  EXPECT_EQ(EncodedEvent(*FindEvent(65), kill.data(), 1).Joined(),
            etw::testing::Payload().ansi(chain).data());
}

TEST(EventPayload, InsertionStringsFollowEachFieldsForm) {
  const std::wstring user = L"u";
  // The form decides how the bits are printed: 0xFFFFFFFE as a signed 32-bit value is -2, and the
  // 64-bit value needs kSigned64 to come out as -5.
  const std::array settings{Signed32(0xFFFFFFFEu), Text(user),
                            Number(static_cast<std::uint64_t>(-5), LogForm::kSigned64)};
  EXPECT_EQ(InsertionStrings(*FindEvent(3), settings.data(), settings.size()),
            (std::vector<std::wstring>{L"-2", L"u", L"-5"}));
  // Without a signed form the same kind of bits print as unsigned, so 0xFFFFFFFF is 4294967295 and
  // not -1.
  const std::array process{Number(0xFFFFFFFFu), Number(0x80000000u)};
  EXPECT_EQ(InsertionStrings(*FindEvent(50), process.data(), process.size()),
            (std::vector<std::wstring>{L"4294967295", L"2147483648"}));
  const std::vector<std::uint8_t> bytes{1};
  // A number marked kEmpty and a binary field both give an empty string instead of being dropped,
  // so the last text keeps its place as the fourth string.
  const std::array cache{Text(user), Number(1, LogForm::kEmpty), Bytes(bytes.data(), 1),
                         Text(user)};
  EXPECT_EQ(InsertionStrings(*FindEvent(19), cache.data(), cache.size()),
            (std::vector<std::wstring>{L"u", L"", L"", L"u"}));
  // The narrow text is decoded as UTF-8: the two bytes D0 96 become the single character U+0416,
  // not two characters.
  const std::array kill{Ansi("\xd0\x96")};
  EXPECT_EQ(InsertionStrings(*FindEvent(65), kill.data(), 1),
            (std::vector<std::wstring>{L"\u0416"}));
}

}  // namespace
}  // namespace VELTA::BL::product_events
