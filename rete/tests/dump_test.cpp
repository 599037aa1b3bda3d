/*
 * Compares the text dump of a network and of a condition list with golden files, and checks the
 * class names given to predicates. The golden files are decoded from UTF-8 and compared whole, so
 * a change in the dump's order or spelling fails here.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "component/predicates/predicates.h"
#include "platform/base/text.h"
#include "rete/tests/rete_test_support.h"

namespace {

using namespace rete_test;
using rete::field;

// Reads from tests/data under the working directory when the variable is unset. Binary mode keeps
// the stored line ends. A missing file is reported without stopping the test, and the text is then
// empty.
std::wstring golden(const char* name) {
  const char* dir = std::getenv("VELTA_TEST_DATA");
  std::ifstream in(std::string(dir ? dir : "tests/data") + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream bytes;
  bytes << in.rdbuf();
  return platform::Utf8ToWide(bytes.str());
}

// The identity and name are fixed, so the golden text cannot vary between runs.
struct named_item : rete::item_object {
  bool attribute(const std::wstring&, std::wstring&) const override { return false; }
  std::int64_t identity() const override { return 42; }
  std::wstring name() const override { return L"svc host"; }
};

TEST(Dump, NetworkMatchesGoldenFile) {
  net t;
  rete::condition ignored(L"#p", L"ignored", L"x", 0);
  t.add(
      L"unsigned tool",
      {pos(L"#p", L"path", L"a.exe"), pos(L"#p", L"name", field(rete::SharedIequal(), L"CMD.EXE")),
       neg(L"#p", L"signed", L"yes"), ignored,
       ncc({pos(L"#p", L"vendor", L"x"),
            pos(L"#p", L"size",
                field(system_audit::ioc::builtin::SharedGreaterThanOrEqual(), L"10"))}),
       pos(L"#p", L"port", std::int64_t{-80}),
       pos(L"#p", L"owner", rete::value(rete::item(std::make_shared<named_item>())))});
  t.add(L"wildcard",
        {pos(L"*", L"cmd", field(VELTA::BL::Filter::SharedWildcardMatch(false), L"*it's*"))});
  facts fs{fact(L"*", L"path", L"a.exe"), fact(L"*", L"cmd", L"it's")};
  t.n.add_facts(fs);
  // Dumped while both facts are still inside.
  EXPECT_EQ(rete::network::dump(L"CustomInclude", t.n), golden("network.dump.txt"));
  t.n.remove_facts(fs);
}

TEST(Dump, ConditionListMatchesGoldenFile) {
  const conditions cs{pos(L"#p", L"path", L"a.exe"),
                      neg(L"#p", L"signed", field(rete::SharedIequal(), L"yes")),
                      ncc({pos(L"#p", L"x", L"y")})};
  EXPECT_EQ(rete::network::dump(cs), golden("conditions.dump.txt"));
}

// The name follows the object's class, not the accessor: SharedLessThanMatch hands out a
// less_than_or_equal.
TEST(Dump, PredicateClassNamesAreUnqualified) {
  const struct {
    const rete::equality* predicate;
    const wchar_t* name;
  } cases[] = {
      {rete::SharedIequal().get(), L"iequal"},
      {VELTA::BL::Filter::SharedPathWildcardMatch(true).get(), L"PathWildcardMatch"},
      {system_audit::ioc::builtin::SharedLessThanMatch().get(), L"less_than_or_equal"},
  };
  for (const auto& c : cases) EXPECT_EQ(rete::predicate_class_name(*c.predicate), c.name);
}

}  // namespace
