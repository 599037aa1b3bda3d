#include "tool/json/json_graph.h"

#include <cpprest/asyncrt_utils.h>
#include <cpprest/json.h>

namespace json_graph {

namespace {

// Stored as the JSON library's string type; checked as UTF-8 on the way in.
// The argument's storage is taken over where the string type is UTF-8 too.
utility::string_t Text(std::string&& utf8) {
  utility::conversions::utf8_to_utf16(utf8);  // throws std::range_error on invalid UTF-8
  return utility::conversions::to_string_t(std::move(utf8));
}

web::json::value Edge(std::string& source, std::string& target, std::string& relation,
                      std::string& label, bool directed) {
  web::json::value edge = web::json::value::object();
  edge[_XPLATSTR("directed")] = web::json::value::boolean(directed);
  edge[_XPLATSTR("label")] = web::json::value::string(Text(std::move(label)));
  edge[_XPLATSTR("relation")] = web::json::value::string(Text(std::move(relation)));
  edge[_XPLATSTR("source")] = web::json::value::string(Text(std::move(source)));
  edge[_XPLATSTR("target")] = web::json::value::string(Text(std::move(target)));
  return edge;
}

}  // namespace

web::json::value make_node(std::string id, std::string label, std::string type,
                           web::json::value metadata) {
  web::json::value node = web::json::value::object();
  node[_XPLATSTR("id")] = web::json::value::string(Text(std::move(id)));
  node[_XPLATSTR("label")] = web::json::value::string(Text(std::move(label)));
  node[_XPLATSTR("metadata")] = std::move(metadata);
  node[_XPLATSTR("type")] = web::json::value::string(Text(std::move(type)));
  return node;
}

web::json::value make_edge(std::string source, std::string target, std::string relation,
                           std::string label, bool directed) {
  return Edge(source, target, relation, label, directed);
}

web::json::value make_edge(std::string source, std::string target, std::string relation,
                           std::string label, bool directed, web::json::value metadata) {
  web::json::value edge = Edge(source, target, relation, label, directed);
  edge[_XPLATSTR("metadata")] = std::move(metadata);
  return edge;
}

web::json::value make_graph(web::json::value nodes, web::json::value edges,
                            web::json::value metadata) {
  web::json::value inner = web::json::value::object();
  if (nodes.as_array().size() > 0) inner[_XPLATSTR("nodes")] = std::move(nodes);
  if (edges.as_array().size() > 0) inner[_XPLATSTR("edges")] = std::move(edges);
  inner[_XPLATSTR("metadata")] = std::move(metadata);
  web::json::value graph = web::json::value::object();
  graph[_XPLATSTR("graph")] = std::move(inner);
  return graph;
}

const std::string& node_id(const web::json::value& node) {
  return node.at(_XPLATSTR("id")).as_string();
}

const web::json::value& node_metadata(const web::json::value& node) {
  return node.at(_XPLATSTR("metadata"));
}

}  // namespace json_graph
