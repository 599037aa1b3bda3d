/*
 * Checks which registry and folder locations a scan would visit, without visiting them. Prepare
 * builds a scanner from areas and flags, runs the routines of scan_order() with one processor and
 * returns the single list they fill. The tests count that list by area, compare it with a text
 * file line by line, or read the area lines in the log. A change to the catalogue therefore has to
 * reach both the counts here and that file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "tool/system_audit/autoruns/tests/autoruns_fixture.h"

namespace {

using namespace autoruns_testing;
using autoruns::areas::type;
using system_audit::area_scanner;
using Location = autoruns::detail::area_location;

constexpr std::uint32_t kBothUsers =
    area_scanner::options::current_user | area_scanner::options::all_users;

class AutorunCatalogueTest : public AutorunsTest {
 protected:
  // Casts the numbers 1 to 20, so it relies on the areas being numbered without a gap; a
  // twenty-first area would stay out of these tests until the bound is raised.
  static std::vector<type> AllAreas() {
    std::vector<type> all;
    for (int a = 1; a <= 20; ++a) all.push_back(static_cast<type>(a));
    return all;
  }
  // Every routine in the scan's order into one list, as a single-threaded
  // scan prepares it.
  std::vector<Location> Prepare(std::vector<type> areas, std::uint32_t flags) {
    area_scanner scanner({areas, flags, false}, {});
    auto processor = std::shared_ptr<reg_key_processor>(Processor(flags));
    std::vector<Location> list;
    const auto& impl = scanner.implementation();
    // The routines run for unselected areas too; the areas given to the scanner decide which of
    // them add anything.
    for (const auto& routine : area_scanner::impl::scan_order())
      (impl.*routine.prepare)(processor, list);
    return list;
  }
  static std::map<int, int> CountByArea(const std::vector<Location>& list) {
    // An area without locations gets no entry, so comparing whole maps also catches locations in
    // an unexpected area.
    std::map<int, int> counts;
    for (const Location& location : list) ++counts[location.area];
    return counts;
  }
};

TEST_F(AutorunCatalogueTest, EveryAreaHoldsItsLocationsWithBothUserBits) {
  const auto list = Prepare(AllAreas(), kBothUsers);
  // This is the sum of the twenty counts below; a new row changes both.
  EXPECT_EQ(list.size(), 638u);
  const std::map<int, int> expected = {{1, 56},  {2, 74},  {3, 98},  {4, 98},  {5, 38},
                                       {6, 88},  {7, 1},   {8, 10},  {9, 11},  {10, 8},
                                       {11, 36}, {12, 7},  {13, 11}, {14, 13}, {15, 16},
                                       {16, 7},  {17, 46}, {18, 7},  {19, 7},  {20, 6}};
  EXPECT_EQ(CountByArea(list), expected);
  for (const Location& location : list) EXPECT_TRUE(location.processor) << location.key;
}

// Without either user bit Run keeps the four machine roots of each of its
// nine rows and its two folders.
TEST_F(AutorunCatalogueTest, WithoutUserBitsRunHasItsMachineRootsAndFolders) {
  const auto list = Prepare({type::run}, 0);
  EXPECT_EQ(list.size(), 38u);
  for (const Location& location : list) {
    EXPECT_EQ(location.key.find(L"HKEY_CURRENT_USER"), std::wstring::npos);
    EXPECT_NE(location.key, L"HKEY_USERS");
  }
  // Either user bit alone adds 18 locations to the 38 above, which makes 56.
  EXPECT_EQ(Prepare({type::run}, area_scanner::options::current_user).size(), 56u);
  EXPECT_EQ(Prepare({type::run}, area_scanner::options::all_users).size(), 56u);
}

// The whole list against the catalogue written out row by row
// (tests/data/make_catalogue.py).
TEST_F(AutorunCatalogueTest, TheWholeListIsTheCataloguesRowsInScanOrder) {
  std::ifstream in(std::string(AUTORUNS_TEST_DATA) + "/catalogue.txt");
  std::vector<std::string> golden;
  for (std::string line; std::getline(in, line);) golden.push_back(line);
  // A file that cannot be opened leaves golden empty, and the test ends here.
  ASSERT_EQ(golden.size(), 638u);
  std::vector<std::string> ours;
  for (const Location& l : Prepare(AllAreas(), kBothUsers)) {
    // Seven fields joined by tabs, the area number first; an empty field still keeps its tab, so
    // the columns stay in step with the file.
    ours.push_back(std::to_string(l.area) + "\t" + platform::WideToUtf8(l.label) + "\t" +
                   platform::WideToUtf8(l.key) + "\t" + platform::WideToUtf8(l.second) + "\t" +
                   platform::WideToUtf8(l.third) + "\t" + platform::WideToUtf8(l.fourth) + "\t" +
                   platform::WideToUtf8(l.fifth));
  }
  ASSERT_EQ(ours.size(), golden.size());
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], golden[i]) << "location " << i;
}

TEST_F(AutorunCatalogueTest, OnlySelectedAreasArePreparedAndLogged) {
  EXPECT_TRUE(Prepare({}, kBothUsers).empty());
  EXPECT_TRUE(Lines("area_").empty());

  const struct {
    type area;
    int count;
    const char* line;
  } cases[] = {{type::internet_explorer, 88, "500 area_internet_explorer"},
               {type::explorer, 98, "500 area_explorer"},
               {type::codecs, 7, "500 area_codecs"},
               {type::com, 11, "500 area_COM"}};
  for (const auto& c : cases) {
    // Keeps the lines of earlier rounds out of Lines, which must return this area's line alone.
    Mark();
    const auto list = Prepare({c.area}, kBothUsers);
    EXPECT_EQ(CountByArea(list), (std::map<int, int>{{c.area, c.count}}));
    EXPECT_EQ(Lines("area_"), std::vector<std::string>{c.line});
  }
}

// Each of the twenty areas has one routine of its own in the scan's order:
// selected alone, it prepares locations of that area only.
TEST_F(AutorunCatalogueTest, EachAreaIsBoundToItsOwnRoutineOnce) {
  const std::vector<int> order = {1,  2, 4,  5,  6,  10, 11, 3,  9, 18,
                                  12, 8, 13, 14, 15, 16, 17, 20, 7, 19};
  std::vector<int> bound;
  for (const auto& routine : area_scanner::impl::scan_order()) {
    bound.push_back(routine.area);
    area_scanner alone({{routine.area}, kBothUsers, false}, {});
    auto processor = std::shared_ptr<reg_key_processor>(Processor(kBothUsers));
    std::vector<Location> list;
    // The whole order runs with one area selected, so a routine that ignored the selection would
    // add its own area's locations and fail the check below.
    for (const auto& other : area_scanner::impl::scan_order())
      (alone.implementation().*other.prepare)(processor, list);
    ASSERT_FALSE(list.empty()) << routine.area;
    for (const Location& location : list) EXPECT_EQ(location.area, routine.area);
  }
  // The expected order holds twenty different numbers, so equality also shows that no area is
  // bound twice.
  EXPECT_EQ(bound, order);
}

}  // namespace
