// The verdict and service-entry images against hand-written bytes from the key
// tables, and read back key by key through an independent container.
#include "velta/records/verdict_records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "extlib/cctool/tests/image_test_util.h"

namespace VELTA::BL {
namespace {

namespace ser = cctool::Serialization;

std::vector<std::uint8_t> ReadHex(const std::string& name) {
  ::setenv("VELTA_TEST_DATA", RECORDS_TEST_DATA, 1);
  return cctool::testing::ReadHexFile(name);
}

SandboxVerdictRecord SampleVerdict() {
  SandboxVerdictRecord v{L"a", L"b", 7, L"c", 9, {}};
  v.details.push_back({L"d", L"e", -2, L"f", {1, 2, 3, 4, 5, 6, 7, 8}, L"g", L"h"});
  return v;
}

void ExpectSame(const SandboxVerdictRecord& a, const SandboxVerdictRecord& b) {
  EXPECT_EQ(a.text1, b.text1);
  EXPECT_EQ(a.text2, b.text2);
  EXPECT_EQ(a.number1, b.number1);
  EXPECT_EQ(a.text3, b.text3);
  EXPECT_EQ(a.number2, b.number2);
  ASSERT_EQ(a.details.size(), b.details.size());
  for (std::size_t i = 0; i < a.details.size(); ++i) {
    const auto& x = a.details[i];
    const auto& y = b.details[i];
    EXPECT_EQ(x.text1, y.text1);
    EXPECT_EQ(x.text2, y.text2);
    EXPECT_EQ(x.number, y.number);
    EXPECT_EQ(x.text4, y.text4);
    EXPECT_EQ(x.values, y.values);
    EXPECT_EQ(x.text13, y.text13);
    EXPECT_EQ(x.text14, y.text14);
  }
}

TEST(VerdictRecordsTest, VerdictImagesMatchTheKeyTables) {
  struct Case {
    const char* golden;
    SandboxVerdictRecord verdict;
  } cases[] = {{"sandbox_verdict.hex", SampleVerdict()},
               {"sandbox_verdict_empty.hex", SandboxVerdictRecord{}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    const auto golden = ReadHex(c.golden);
    EXPECT_EQ(SandboxVerdictToBinary(c.verdict), golden);
    auto read = ser::StlDTree::CreateContainer(golden);
    ExpectSame(DeserializeSandboxVerdict(*read), c.verdict);
    std::uint32_t major = 0, minor = 0;
    auto pair = read->GetArray(ser::VersionInfoTag);
    ASSERT_TRUE(pair);
    pair->Get(0, major);
    pair->Get(1, minor);
    EXPECT_EQ(major, 1u);
    EXPECT_EQ(minor, 0u);
  }
}

// A record of another major version, or without one, is not read as this one.
TEST(VerdictRecordsTest, OnlyMajorVersionOneIsRead) {
  for (const std::uint32_t major : {0u, 2u}) {
    auto container = ser::StlDTree::CreateContainer();
    SerializeSandboxVerdict(SampleVerdict(), *container);
    container->GetArray(ser::VersionInfoTag)->Put(0, major);
    EXPECT_THROW(DeserializeSandboxVerdict(*container), ser::IncompatibleVersionError) << major;
  }
  auto unversioned = ser::StlDTree::CreateContainer();
  unversioned->Put(ser::Tag{1, L"1"}, std::wstring(L"a"));
  EXPECT_THROW(DeserializeSandboxVerdict(*unversioned), ser::IncompatibleVersionError);
}

TEST(VerdictRecordsTest, DetailNumbersAreEightSeparateKeys) {
  auto read = ser::StlDTree::CreateContainer(SandboxVerdictToBinary(SampleVerdict()));
  auto detail = read->GetArray(ser::Tag{6, L"6"})->GetContainer(0);
  for (std::uint32_t id = 5; id <= 12; ++id) {
    std::uint32_t value = 0;
    const std::wstring name = std::to_wstring(id);
    detail->Get(ser::Tag{id, name.c_str()}, value);
    EXPECT_EQ(value, id - 4);
  }
}

TEST(VerdictRecordsTest, ServiceEntriesMatchTheKeyTableAndListInOrder) {
  const ServiceEntry entry{L"S", L"D", L"L", L"P", 1234, L"T", L"R", L"M"};
  const auto golden = ReadHex("service_entry.hex");
  EXPECT_EQ(RecordToBinary([&](ser::IContainer& c) { SerializeServiceEntry(entry, c); }), golden);

  ServiceEntry second = entry;
  second.name = L"Second";
  second.pid = 0;
  const ser::Tag list_tag{1, L"Services"};
  auto image = RecordToBinary([&](ser::IContainer& c) {
    SerializeServiceList({entry, second}, c, list_tag);
  });
  auto read = ser::StlDTree::CreateContainer(image);
  auto list = DeserializeServiceList(*read, list_tag);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, L"S");
  EXPECT_EQ(list[0].descriptive_name, L"D");
  EXPECT_EQ(list[0].service_dll, L"L");
  EXPECT_EQ(list[0].path, L"P");
  EXPECT_EQ(list[0].pid, 1234u);
  EXPECT_EQ(list[0].type, L"T");
  EXPECT_EQ(list[0].status, L"R");
  EXPECT_EQ(list[0].mode, L"M");
  EXPECT_EQ(list[1].name, L"Second");
  EXPECT_EQ(list[1].pid, 0u);
  // Each element is the entry's own image.
  std::vector<std::uint8_t> element;
  ASSERT_TRUE(ser::GetBinary(*read->GetArray(list_tag)->GetContainer(0), element, false));
  EXPECT_EQ(element, golden);
}

}  // namespace
}  // namespace VELTA::BL
