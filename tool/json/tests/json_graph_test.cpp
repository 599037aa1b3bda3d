#include "tool/json/json_graph.h"

#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace json_graph {
namespace {

namespace json = web::json;

std::string Golden(const char* name) {
  std::ifstream in(std::string(std::getenv("VELTA_TEST_DATA")) + "/" + name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(JsonGraph, WholeGraphMatchesTheGoldenDocument) {
  json::value meta1 = json::value::object();
  json::value meta2 = json::value::object();
  meta2[_XPLATSTR("pid")] = json::value::number(42);
  json::value nodes = json::value::array();
  nodes[0] = make_node("p1", "explorer.exe", "process", meta1);
  nodes[1] = make_node("p2", "caf\xc3\xa9.exe", "process", meta2);
  json::value edge_meta = json::value::object();
  edge_meta[_XPLATSTR("time")] = json::value::number(5);
  json::value edges = json::value::array();
  edges[0] = make_edge("p1", "p2", "parent", "started", true, edge_meta);
  edges[1] = make_edge("p2", "f1", "wrote", "", false);
  json::value metadata = json::value::object();
  metadata[_XPLATSTR("detect")] = json::value::string(_XPLATSTR("x"));
  json::value graph = make_graph(nodes, edges, metadata);
  // Members come out sorted by name, and the text parses back to the same value.
  EXPECT_EQ(graph, json::value::parse(Golden("graph.json")));
  std::string text = graph.serialize();
  EXPECT_LT(text.find("\"directed\""), text.find("\"label\""));
  EXPECT_LT(text.find("\"edges\""), text.find("\"metadata\":{\"detect\""));
  EXPECT_EQ(node_id(graph.at(_XPLATSTR("graph")).at(_XPLATSTR("nodes")).at(1)), "p2");
  EXPECT_EQ(node_metadata(nodes.at(1)).at(_XPLATSTR("pid")).as_integer(), 42);
}

TEST(JsonGraph, EmptyArraysAreLeftOut) {
  json::value metadata = json::value::object();
  EXPECT_EQ(make_graph(json::value::array(), json::value::array(), metadata).serialize(),
            "{\"graph\":{\"metadata\":{}}}");
  json::value nodes = json::value::array();
  nodes[0] = make_node("a", "b", "c", json::value::null());
  json::value graph = make_graph(nodes, json::value::array(), json::value::null());
  EXPECT_TRUE(graph.at(_XPLATSTR("graph")).has_field(_XPLATSTR("nodes")));
  EXPECT_FALSE(graph.at(_XPLATSTR("graph")).has_field(_XPLATSTR("edges")));
  json::value edge = make_edge("s", "t", "r", "l", true);
  EXPECT_EQ(edge.as_object().size(), 5u);
  EXPECT_FALSE(edge.has_field(_XPLATSTR("metadata")));
}

TEST(JsonGraph, Failures) {
  EXPECT_THROW(make_graph(json::value::object(), json::value::array(), json::value::null()),
               json::json_exception);
  EXPECT_THROW(make_graph(json::value::array(), json::value::number(1), json::value::null()),
               json::json_exception);
  json::value no_id = json::value::object();
  EXPECT_THROW(node_id(no_id), json::json_exception);
  EXPECT_THROW(node_metadata(no_id), json::json_exception);
  no_id[_XPLATSTR("id")] = json::value::number(1);
  EXPECT_THROW(node_id(no_id), json::json_exception);
  EXPECT_ANY_THROW(make_node("\xff\xfe", "l", "t", json::value::null()));
}

}  // namespace
}  // namespace json_graph
