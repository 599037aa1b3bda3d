// Directed graphs as JSON values in the JSON Graph Format layout:
// {"graph": {"edges": [...], "metadata": ..., "nodes": [...]}}.
#pragma once

#include <string>

namespace web::json {
class value;
}

namespace json_graph {

// Text arguments are UTF-8; invalid UTF-8 fails with the JSON library's conversion error.
web::json::value make_node(std::string id, std::string label, std::string type,
                           web::json::value metadata);
web::json::value make_edge(std::string source, std::string target, std::string relation,
                           std::string label, bool directed);
web::json::value make_edge(std::string source, std::string target, std::string relation,
                           std::string label, bool directed, web::json::value metadata);
// "nodes" and "edges" appear only when their arrays are not empty; a non-array
// argument fails with web::json::json_exception.
web::json::value make_graph(web::json::value nodes, web::json::value edges,
                            web::json::value metadata);

// The node's "id" text and "metadata" member; web::json::json_exception when missing.
const std::string& node_id(const web::json::value& node);
const web::json::value& node_metadata(const web::json::value& node);

}  // namespace json_graph
