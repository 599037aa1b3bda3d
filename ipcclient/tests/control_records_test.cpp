// The control interface's records against bytes written by hand from the
// field lists: each record's fields in order, at their widths, texts as a
// count of UTF-16 units and the units.
#include <gtest/gtest.h>

#include <set>

#include "ipcclient/control_interface.h"

namespace VELTA::ControlRpc {
namespace {

using Hex = std::vector<std::uint8_t>;

// Little-endian helpers for writing the expected bytes.
void Put32(Hex& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Put64(Hex& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void PutUnits(Hex& b, std::u16string_view units) {
  for (char16_t u : units) {
    b.push_back(static_cast<std::uint8_t>(u));
    b.push_back(static_cast<std::uint8_t>(u >> 8));
  }
}
void PutText(Hex& b, std::u16string_view units) {
  Put32(b, static_cast<std::uint32_t>(units.size()));
  PutUnits(b, units);
}

TEST(ControlRecords, InterfaceIdentity) {
  EXPECT_EQ(platform::FormatGuid(kInterfaceId.uuid, platform::GuidFormat::kPlainLower),
            L"1c27c18e-a03b-4f54-83ac-22e5f932410b");
  EXPECT_EQ(kInterfaceId.major, 2);
  EXPECT_EQ(kInterfaceId.minor, 0);
}

TEST(ControlRecords, SendRecordsMatchTheirFieldLists) {
  struct Case {
    const char* name;
    Hex encoded;
    Hex expected;
  };
  std::vector<Case> cases;
  {
    // A password: its units, no terminator; a character outside the BMP is two units.
    Hex b;
    PutText(b, u"p\U0001F600");
    cases.push_back({"password", Encode(TextArg{L"p\U0001F600"}), b});
  }
  {
    Hex b;
    Put32(b, 0);  // empty text: count 0
    cases.push_back({"empty text", Encode(TextArg{}), b});
  }
  {
    Hex b;
    PutText(b, u"{ptid}");
    Put32(b, 0x1006);
    Put32(b, 4);
    PutText(b, u"scan");
    Put32(b, 0);
    cases.push_back({"procedure 15",
                     Encode(CreatePersistentTaskExArgs{L"{ptid}", 0x1006, 4, L"scan", L""}), b});
  }
  {
    QbRpcObjectRef ref;
    ref.path = L"C:\\a";
    ref.id = 7;
    Hex b;
    Put32(b, 1);
    Put32(b, 4);
    Put64(b, 7);
    PutUnits(b, u"C:\\a");
    cases.push_back({"object ref", Encode(ref), b});
  }
  {
    QbRpcIdList list;
    list.ids = {5, -1};
    Hex b;
    Put32(b, 1);
    Put32(b, 2);
    Put64(b, 5);
    Put64(b, ~0ull);
    cases.push_back({"id list", Encode(list), b});
  }
  {
    QbRpcQuery query;
    query.position = 10;
    query.limit = 20;
    query.filter = L"x";
    Hex b;
    Put32(b, 1);
    Put32(b, 10);
    Put32(b, 20);
    PutText(b, u"x");
    cases.push_back({"query", Encode(query), b});
  }
  {
    QbRpcObjectEx ex;
    ex.source_path = L"s";
    ex.origin_path = L"o";
    ex.security = {0xAA};
    ex.attributes = 0x20;
    ex.creation_time = 1;
    ex.access_time = 2;
    ex.write_time = 3;
    Hex b;
    Put32(b, 1);
    PutText(b, u"s");
    PutText(b, u"o");
    Put32(b, 1);
    b.push_back(0xAA);
    Put32(b, 0x20);
    Put64(b, 1);
    Put64(b, 2);
    Put64(b, 3);
    cases.push_back({"object ex", Encode(ex), b});
  }
  {
    RestoreArgs restore;
    restore.target.id = 9;
    restore.first = 1;
    restore.second = -1;
    Hex b;
    Put32(b, 1);
    Put32(b, 0);
    Put64(b, 9);
    Put32(b, 1);
    Put32(b, 0xFFFFFFFF);
    cases.push_back({"restore", Encode(restore), b});
  }
  {
    QbRpcFilter filter;
    filter.filter.units[0] = u'a';
    Hex b;
    Put32(b, 1);
    PutUnits(b, u"a");
    b.resize(4 + 2 * kQbFilterUnits, 0);
    cases.push_back({"filter", Encode(filter), b});
  }
  {
    Hex b = {1, 0};
    cases.push_back({"16-bit flag", Encode(ShortFlagArg{1}), b});
  }
  for (const Case& c : cases) EXPECT_EQ(c.encoded, c.expected) << c.name;
}

// A row of procedures 40, 41 and 43 as the service sends it.
Hex RowBytes() {
  Hex b;
  Put64(b, 42);
  PutText(b, u"C:\\dir\\");
  PutText(b, u"f.exe");
  PutText(b, u"EICAR");
  Put32(b, 2);
  Put32(b, 5);
  Put64(b, 1700000000);
  Put64(b, 0x0000000700000010ull);
  Put32(b, 105);
  Put32(b, 1);
  PutText(b, u"user");
  return b;
}

TEST(ControlRecords, RowDecodesFieldByField) {
  QbRpcRow row;
  ASSERT_TRUE(Decode(RowBytes(), row));
  EXPECT_EQ(row.id, 42);
  EXPECT_EQ(row.path, L"C:\\dir\\");
  EXPECT_EQ(row.name, L"f.exe");
  EXPECT_EQ(row.virname, L"EICAR");
  EXPECT_EQ(row.virtype, 2);
  EXPECT_EQ(row.level, 5);
  EXPECT_EQ(row.time, 1700000000);
  EXPECT_EQ(row.size, 0x0000000700000010ull);
  EXPECT_EQ(row.status, 105);
  EXPECT_EQ(row.sent, 1);
  EXPECT_EQ(row.user, L"user");
}

TEST(ControlRecords, ReplyOfANullRowIsAnAbsentPointerAndTheResult) {
  RowPointerOut out;
  std::int16_t result = -5;
  ASSERT_TRUE(DecodeReply<GetQBRowByUuid>(Hex{0, 0, 0}, &out, &result));
  EXPECT_FALSE(out.row.has_value());
  EXPECT_EQ(result, 0);
  EXPECT_EQ(EncodeReply<GetQBRowByUuid>(out, -1), (Hex{0, 0xFF, 0xFF}));
}

TEST(ControlRecords, EveryTruncationAndTrailingByteIsRefused) {
  Hex reply = {1};
  const Hex row = RowBytes();
  reply.insert(reply.end(), row.begin(), row.end());
  reply.push_back(0);
  reply.push_back(0);
  RowPointerOut out;
  std::int16_t result = 0;
  ASSERT_TRUE(DecodeReply<GetQBRowByUuid>(reply, &out, &result));
  for (std::size_t n = 0; n < reply.size(); ++n) {
    const Hex cut(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(DecodeReply<GetQBRowByUuid>(cut, &out, &result)) << n;
  }
  Hex longer = reply;
  longer.push_back(0);
  EXPECT_FALSE(DecodeReply<GetQBRowByUuid>(longer, &out, &result));
}

TEST(ControlRecords, CountsThatDoNotFitTheFrameAreRefused) {
  struct Case {
    const char* name;
    Hex bytes;
  };
  Hex huge_ids;
  Put32(huge_ids, 1);
  Put32(huge_ids, 0x10000000);  // 2^28 ids in a few bytes
  Put64(huge_ids, 1);
  Hex huge_text;
  Put32(huge_text, 3);
  PutUnits(huge_text, u"ab");
  Hex split;
  Put32(split, 1);
  Put32(split, 5);  // path of 5 units, only 1 present
  Put64(split, 1);
  PutUnits(split, u"a");
  const std::vector<Case> cases = {
      {"id array", huge_ids}, {"text", huge_text}, {"split text", split}};
  QbRpcIdList list;
  EXPECT_FALSE(Decode(cases[0].bytes, list)) << cases[0].name;
  TextArg text;
  EXPECT_FALSE(Decode(cases[1].bytes, text)) << cases[1].name;
  QbRpcObjectRef ref;
  EXPECT_FALSE(Decode(cases[2].bytes, ref)) << cases[2].name;
  // A row takes at least 56 bytes: 3 rows cannot stand in 100 bytes.
  Hex rows;
  Put32(rows, 3);
  rows.resize(100, 0);
  RowArrayOut out;
  std::int16_t result = 0;
  EXPECT_FALSE(DecodeReply<GetQBRows>(rows, &out, &result));
  EXPECT_TRUE(out.rows.empty());
}

TEST(ControlRecords, TheProcedureTableHoldsEveryNumberOnce) {
  std::set<std::uint16_t> seen;
  for (std::uint16_t n = 0; n < 100; ++n) {
    std::uint16_t visited = 0xFFFF;
    const bool known = ForProcedure(n, [&]<std::uint16_t N>() { visited = N; });
    if (known) {
      EXPECT_EQ(visited, n);
      seen.insert(n);
    }
  }
  EXPECT_EQ(seen.size(), std::size(kProcedures));
  EXPECT_FALSE(seen.count(60));
  EXPECT_TRUE(seen.count(68));
  EXPECT_TRUE(seen.count(70));
}

}  // namespace
}  // namespace VELTA::ControlRpc
