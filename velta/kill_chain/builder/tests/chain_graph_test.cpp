/*
 * Checks the two parts of the graph that shape the written text: how `GraphText` repairs and
 * shortens strings, and how ChainGraph chooses nodes and edges when `Serialize` may keep only
 * some. The graph test renders one graph several times at different sizes, so it also shows that
 * rendering leaves the graph unchanged.
 */
#include "velta/kill_chain/builder/chain_graph.h"

#include <cpprest/json.h>
#include <gtest/gtest.h>

#include <string>

namespace VELTA::kill_chain {
namespace {

TEST(GraphText, InvalidSequencesAreReplacedAndLongTextsCutAtACharacter) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  // The limit counts output bytes. The replacement takes three, so "ab" plus one bad byte needs 5:
  // at 4 it is dropped whole. The split literals stop the hex escape from taking the following "b"
  // as another digit.
  const Case cases[] = {
      {"plain", 100, "plain"},
      {"a\xff"
       "b",
       100,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", 100, "\xEF\xBF\xBD"},          // cut sequence
      {"\xED\xA0\x80", 100, "\xEF\xBF\xBD"},  // surrogate
      {"\xC3\xA9\xC3\xA9", 3, "\xC3\xA9"},    // no half character at the cut
      {"", 10, ""},
      {"abcdef", 4, "abcd"},                  // a run of ASCII cut at the limit
      {"abcd", 4, "abcd"},
      {"ab\xff", 4, "ab"},                    // no room for the replacement
      {"ab\xff", 5, "ab\xEF\xBF\xBD"},
      {"\xC0\xAF/", 100, "\xEF\xBF\xBD/"},   // an overlong form is not kept
      {"x\xF0\x9F\x98\x80y", 100, "x\xF0\x9F\x98\x80y"},
      {"x\xF0\x9F\x98\x80y", 4, "x"},        // a 4-byte character does not fit
      {"\xE2\x82\xAC\xE2\x82", 100, "\xE2\x82\xAC\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(GraphText(c.in, c.max), c.out) << c.in;
}

TEST(ChainGraph, TheFarthestNodesAndTheirEdgesGoFirst) {
  ChainGraph graph;
  web::json::value far = web::json::value::object();
  far["size"] = web::json::value::number(7);
  web::json::value root = web::json::value::object();
  root["name"] = web::json::value::string("root.exe");
  // Added farthest first, so the order in the output can only come from the distance argument, not
  // from insertion.
  EXPECT_TRUE(graph.AddNode("far", "far", "file", 2, far));
  EXPECT_TRUE(graph.AddNode("root", "root", "process", 0, root));
  EXPECT_TRUE(graph.AddNode("near", "near", "process", 1, web::json::value::object()));
  // A known id is refused and its new label ignored; the size below stays at 3.
  EXPECT_FALSE(graph.AddNode("near", "again", "process", 1, web::json::value::object()));
  graph.AddEdge("root", "near", "parent", "started");
  graph.AddEdge("root", "near", "parent", "started");  // not repeated
  graph.AddEdge("near", "far", "created", "created");
  graph.AddEdge("near", "unknown", "created", "created");  // no such node
  EXPECT_EQ(graph.size(), 3u);

  const auto all = web::json::value::parse(graph.Serialize(3, web::json::value::object()));
  EXPECT_EQ(all.at("graph").at("nodes").size(), 3u);
  // Four edges were offered; the repeated one and the one to an unknown node are missing.
  EXPECT_EQ(all.at("graph").at("edges").size(), 2u);

  // The node metadata lent to a document is back for the next one.
  const std::string text = graph.Serialize(3, web::json::value::object());
  EXPECT_EQ(graph.Serialize(3, web::json::value::object()), text);

  // Keeping two leaves distances 0 and 1; "far", at distance 2, goes and takes the edge from
  // "near" with it.
  const auto two = web::json::value::parse(graph.Serialize(2, web::json::value::object()));
  const auto& nodes = two.at("graph").at("nodes");
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes.at(0).at("id").as_string(), "root");
  EXPECT_EQ(nodes.at(1).at("id").as_string(), "near");
  ASSERT_EQ(two.at("graph").at("edges").size(), 1u);
  EXPECT_EQ(two.at("graph").at("edges").at(0).at("target").as_string(), "near");
  EXPECT_EQ(nodes.at(0).at("metadata"), root);
  // Repeated after the shorter document, to show that leaving "far" out did not lose its metadata.
  EXPECT_EQ(graph.Serialize(3, web::json::value::object()), text);
  // "far" was added first but comes last, with its own metadata still attached.
  EXPECT_EQ(all.at("graph").at("nodes").at(2).at("metadata"), far);
}

}  // namespace
}  // namespace VELTA::kill_chain
