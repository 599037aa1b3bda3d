#include <gtest/gtest.h>

#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "settings/settings_ser/network_isolation.h"
#include "settings/store/record_helpers.h"

namespace VELTA::Settings {
namespace {

const Tag kRanges{1, L"Ranges"};

const auto kWrite = [](const PortRange& r, IContainer& c) { Serialize(r, c); };
const auto kRead = [](PortRange& r, const IContainer& c) { Deserialize(r, c); };

std::vector<std::shared_ptr<PortRange>> Ranges(
    std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> items) {
  std::vector<std::shared_ptr<PortRange>> out;
  for (const auto& [min, max] : items) out.push_back(std::make_shared<PortRange>(min, max));
  return out;
}

TEST(RecordHelpers, AnEmptyVectorWritesAnEmptyArray) {
  auto container = cctool::Serialization::StlDTree::CreateContainer();
  WriteRecordArray(*container, kRanges, std::vector<std::shared_ptr<PortRange>>{}, kWrite);
  ASSERT_TRUE(container->Contains(kRanges));
  EXPECT_EQ(container->GetArray(kRanges)->Size(), 0u);
}

TEST(RecordHelpers, RecordsReadBackInOrder) {
  auto container = cctool::Serialization::StlDTree::CreateContainer();
  WriteRecordArray(*container, kRanges, Ranges({{1, 2}, {80, 80}, {1000, 2000}}), kWrite);
  auto array = std::const_pointer_cast<const IContainer>(container)->GetArray(kRanges);
  ASSERT_EQ(array->Size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    PortRange read;
    ReadRecordAt(*array, i, read, kRead);
    const auto expected = Ranges({{1, 2}, {80, 80}, {1000, 2000}})[i];
    EXPECT_EQ(read.MinPort, expected->MinPort);
    EXPECT_EQ(read.MaxPort, expected->MaxPort);
  }
}

TEST(RecordHelpers, AMalformedElementLeavesTheTargetVectorAsItWas) {
  auto container = cctool::Serialization::StlDTree::CreateContainer();
  auto array = container->CreateArray(kRanges, 3);
  Serialize(PortRange(1, 2), *array->CreateContainer(0));
  Serialize(PortRange(3, 4), *array->CreateContainer(1));
  array->CreateContainer(2);  // no version, no fields
  auto target = Ranges({{7, 7}});
  EXPECT_ANY_THROW(ReadRecordArray(*container, kRanges, target, kRead));
  ASSERT_EQ(target.size(), 1u);
  EXPECT_EQ(target[0]->MinPort, 7u);
}

TEST(RecordHelpers, NestedRecordAndArrayAtAnIndex) {
  auto container = cctool::Serialization::StlDTree::CreateContainer();
  WriteRecord(*container, Tag{2, L"Local"}, PortRange(5, 6), kWrite);
  auto outer = container->CreateArray(Tag{3, L"Outer"}, 1);
  WriteRecordArrayAt(*outer, 0, Ranges({{9, 10}}), kWrite);

  PortRange read;
  ReadRecord(*container, Tag{2, L"Local"}, read, kRead);
  EXPECT_EQ(read.MaxPort, 6u);
  auto inner = std::const_pointer_cast<const IArray>(outer)->GetArray(0);
  PortRange element;
  ReadRecordAt(*inner, 0, element, kRead);
  EXPECT_EQ(element.MinPort, 9u);
}

}  // namespace
}  // namespace VELTA::Settings
