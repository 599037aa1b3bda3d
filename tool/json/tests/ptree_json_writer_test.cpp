#include "tool/json/ptree_json_writer.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace VELTA::Messages::Json {
namespace {

using boost::property_tree::ptree;

std::string PtreeGolden(const char* name) {
  std::ifstream in(std::string(std::getenv("VELTA_TEST_DATA")) + "/" + name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Compact(const ptree& tree) {
  std::ostringstream out;
  write_json(out, tree, false);
  return out.str();
}

TEST(PtreeJsonWriter, PrettyTextMatchesTheGoldenDocument) {
  ptree tree;
  tree.put("event", "\"start\"");
  tree.put("pid", "42");
  tree.put("ok", "true");
  ptree list;
  list.push_back({"", ptree("1")});
  list.push_back({"", ptree("\"two\"")});
  tree.add_child("list", list);
  tree.put("nested.name", "\"a\"b\"");
  tree.put("nested.path", "\"C:\\x/y\"");
  EXPECT_EQ(to_json_string(tree), PtreeGolden("tree_pretty.json"));
  EXPECT_EQ(Compact(tree),
            "{\"event\":\"start\",\"pid\":42,\"ok\":true,\"list\":[1,\"two\"],\"nested\":{\"name\":"
            "\"a\\\"b\","
            "\"path\":\"C:\\\\x\\/y\"}}\n");
}

TEST(PtreeJsonWriter, ValueEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"\"abc\"", "\"abc\""},
      {"42", "42"},
      {"abc", "abc"},
      {"\"a\"b\"", "\"a\\\"b\""},
      {"\"", "\""},
      {"caf\xc3\xa9", "caf\\u00C3\\u00A9"},
      {std::string("\x01\x0b\x7f", 3), "\\u0001\\u000B\x7f"},
      {"\b\f\n\r\t/\\", "\\b\\f\\n\\r\\t\\/\\\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::create_escapes(c.in), c.out) << c.in;
}

TEST(PtreeJsonWriter, EmptyTreesAndRootForms) {
  ptree empty;
  EXPECT_EQ(Compact(empty), "{}\n");
  EXPECT_EQ(to_json_string(empty), "{\n}\n");
  ptree root_array;
  root_array.push_back({"", ptree("1")});
  root_array.push_back({"", ptree("2")});
  EXPECT_EQ(Compact(root_array), "{\"\":1,\"\":2}\n");
  ptree keys;
  keys.put("k\xc3\xa9y\"/", "1");  // keys are escaped as Boost escapes them
  EXPECT_EQ(Compact(keys), "{\"k\xc3\xa9y\\\"\\/\":1}\n");
}

TEST(PtreeJsonWriter, UnrepresentableTreesWriteNothing) {
  ptree with_data("root data");
  ptree mixed;
  mixed.put("a", "1");
  mixed.get_child("a").put("b", "2");
  for (const ptree* tree : {&with_data, &mixed}) {
    std::ostringstream out;
    try {
      write_json(out, *tree, true);
      FAIL() << "no exception";
    } catch (const boost::property_tree::json_parser::json_parser_error& e) {
      EXPECT_EQ(e.message(), "ptree contains data that cannot be represented in JSON format");
      EXPECT_EQ(e.line(), 0u);
      EXPECT_EQ(e.filename(), "");
    }
    EXPECT_EQ(out.str(), "");
  }
  std::ostringstream failed;
  failed.setstate(std::ios::badbit);
  try {
    detail::write_json_internal(failed, ptree(), "out.json", false);
    FAIL() << "no exception";
  } catch (const boost::property_tree::json_parser::json_parser_error& e) {
    EXPECT_EQ(e.message(), "write error");
    EXPECT_EQ(e.filename(), "out.json");
  }
}

}  // namespace
}  // namespace VELTA::Messages::Json
