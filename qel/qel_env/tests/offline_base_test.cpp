#include "qel/qel_env/offline_base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/base/testing/command_output.h"
#include "platform/base/testing/host_root_test.h"
#include "qel/qel_env/tests/hex.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::uint8_t[16];

struct Record {
  std::uint64_t key;
  std::uint8_t verdict;
};

// A database laid out by the file table, records scrambled by the shared pairing.
Bytes Database(std::vector<Record> records, std::size_t pad_to = 0) {
  std::sort(records.begin(), records.end(),
            [](const Record& a, const Record& b) { return a.key < b.key; });
  Bytes out = {'Q', 'L', 'R', 'L', 1, 0, 0, 0, 16, 0, 0, 0};
  const auto n = static_cast<std::uint32_t>(records.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  for (const Record& r : records) {
    std::uint8_t plain[9];
    for (int i = 0; i < 8; ++i) plain[i] = static_cast<std::uint8_t>(r.key >> (8 * i));
    plain[8] = r.verdict;
    for (std::size_t i = 0; i < 4; ++i) plain[5 + i] ^= plain[vrd::detail::kRecordScramble[i]];
    out.insert(out.end(), plain, plain + 9);
  }
  if (out.size() < pad_to) out.resize(pad_to, 0);
  return out;
}

// A digest whose key (d[i] ^ d[i + 8]) is `key`.
void DigestOf(std::uint64_t key, Digest& digest) {
  for (int i = 0; i < 8; ++i) {
    digest[i + 8] = static_cast<std::uint8_t>(0x11 * (i + 1));
    digest[i] = static_cast<std::uint8_t>(key >> (8 * i)) ^ digest[i + 8];
  }
}

class OfflineBaseTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    std::filesystem::create_directories(drive_c() / "bases");
  }
  std::wstring Write(const char* name, const Bytes& bytes) {
    std::ofstream out(drive_c() / "bases" / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return L"C:\\bases\\" + std::wstring(name, name + std::strlen(name));
  }
  std::string HostPath(const char* name) { return (drive_c() / "bases" / name).string(); }
  static std::string Python(const std::string& arguments) {
    const std::string command = std::string("python3 ") + FIXTURES_PY + " " + arguments;
    return platform::testing::CommandOutput(command.c_str()).value_or("<failed>");
  }
};

TEST_F(OfflineBaseTest, DamagedFilesAreRefusedWithTheirTexts) {
  Bytes bad_tag = Database({});
  bad_tag[0] = 'X';
  Bytes bad_version = Database({});
  bad_version[4] = 2;
  Bytes too_many = Database({{1, 1}});
  too_many[12] = 2;
  Bytes beyond = Database({{1, 1}, {2, 2}});
  beyond[8] = 17;  // the table would end a byte past the file
  Bytes huge_count = Database({});
  for (int i = 12; i < 16; ++i) huge_count[i] = 0xFF;
  Bytes huge_offset = Database({{1, 1}});
  for (int i = 8; i < 12; ++i) huge_offset[i] = 0xFF;
  const struct {
    const char* name;
    Bytes file;
    const char* text;
  } cases[] = {
      {"small", Bytes(15, 0), "Offline DB file size too small"},
      {"tag", bad_tag, "Offline DB format invalid"},
      {"version", bad_version, "Offline DB version invalid"},
      {"count", too_many, "Offline DB file size invalid"},
      {"beyond", beyond, "Offline DB file size invalid"},
      {"huge_count", huge_count, "Offline DB file size invalid"},
      {"huge_offset", huge_offset, "Offline DB file size invalid"},
      {"oversized", Database({}, 0xA00001), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      vrd::detail::offline_base base(Write(c.name, c.file));
      ADD_FAILURE() << "loaded";
    } catch (const vrd::detail::vrd_exception& e) {
      EXPECT_EQ(e.code(), ozu::result::kUnexpected);
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  try {
    vrd::detail::offline_base base(L"C:\\bases\\missing.dat");
    ADD_FAILURE() << "loaded";
  } catch (const vrd::detail::vrd_exception& e) {
    EXPECT_EQ(e.code(), ozu::result::kFileNotFound);
    EXPECT_STREQ(e.what(), "Can not open Offline DB file");
  }
}

TEST_F(OfflineBaseTest, LookupsFindExactKeysOnly) {
  Digest digest;
  {
    vrd::detail::offline_base empty(Write("empty.dat", Database({})));
    DigestOf(5, digest);
    std::uint8_t verdict = 9;
    EXPECT_FALSE(empty.Lookup(digest, &verdict));
    EXPECT_EQ(verdict, 9);
  }
  // Exactly the largest size loads.
  const std::uint64_t keys[] = {0x0102030405060708ull, 0x0102030405060709ull, 7,
                                0xFFFFFFFFFFFFFFFFull, 0x8000000000000000ull};
  std::vector<Record> records;
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    records.push_back({keys[i], static_cast<std::uint8_t>(0x80 + i)});
  }
  vrd::detail::offline_base base(Write("full.dat", Database(records, 0xA00000)));
  EXPECT_EQ(base.Count(), std::size(keys));
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    DigestOf(keys[i], digest);
    std::uint8_t verdict = 0;
    EXPECT_TRUE(base.Lookup(digest, &verdict)) << i;
    EXPECT_EQ(verdict, 0x80 + i);
  }
  // The same low half, another high half; below and above every key.
  for (std::uint64_t absent : {0x0A0B0C0D05060708ull, 0ull, 6ull, 0xFFFFFFFFFFFFFFFEull}) {
    DigestOf(absent, digest);
    EXPECT_FALSE(base.Lookup(digest, nullptr)) << absent;
  }
}

TEST_F(OfflineBaseTest, DatabasesOfTheFixturesAnswerAsWrittenAndOursDumpThere) {
  const char* entries =
      R"([["3a7f19c2b48d5e6001f2a3b4c5d6e7f8", 2], ["c4d5e6f708192a3b4c5d6e7f8091a2b3", 0],)"
      R"( ["deadbeef00112233cafebabe44556677", 1]])";
  { std::ofstream(drive_c() / "bases" / "entries.json") << entries; }
  ASSERT_EQ(Python("write-offline " + HostPath("python.dat") + " " + HostPath("entries.json")), "");
  qel_env::OfflineReputationFile file(L"C:\\bases\\python.dat");
  const struct {
    Digest digest;
    std::uint8_t verdict;
  } cases[] = {
      {{0x3a, 0x7f, 0x19, 0xc2, 0xb4, 0x8d, 0x5e, 0x60, 0x01, 0xf2, 0xa3, 0xb4, 0xc5, 0xd6, 0xe7,
        0xf8},
       2},
      {{0xc4, 0xd5, 0xe6, 0xf7, 0x08, 0x19, 0x2a, 0x3b, 0x4c, 0x5d, 0x6e, 0x7f, 0x80, 0x91, 0xa2,
        0xb3},
       0},
      {{0xde, 0xad, 0xbe, 0xef, 0x00, 0x11, 0x22, 0x33, 0xca, 0xfe, 0xba, 0xbe, 0x44, 0x55, 0x66,
        0x77},
       1},
  };
  for (const auto& c : cases) {
    std::uint8_t verdict = 0xEE;
    EXPECT_TRUE(file.Lookup(c.digest, &verdict));
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(
        Python("lookup " + HostPath("python.dat") + " " + qel_env::testing::LowerHex(c.digest)),
        std::to_string(c.verdict) + "\n");
  }
  Write("ours.dat", Database({{0x0102030405060708ull, 4}}));
  EXPECT_EQ(Python("dump-offline " + HostPath("ours.dat")), "[[\"0807060504030201\", 4]]\n");
}

}  // namespace
