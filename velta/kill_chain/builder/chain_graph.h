// The nodes and edges of one kill chain as the walk finds them, each node
// with its distance from the detected object, so that a chain too large for
// the console can lose its farthest nodes first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <set>
#include <tuple>
#include <vector>

namespace web::json {
class value;
}

namespace VELTA::kill_chain {

// A text of a monitored program made fit for the graph: invalid UTF-8
// sequences become U+FFFD and a text longer than `max_bytes` is cut at a
// character boundary.
std::string GraphText(std::string_view text, std::size_t max_bytes = 4096);

// GraphText(text) as a JSON string, and a JSON number.
web::json::value GraphString(std::string_view text);
web::json::value GraphNumber(std::uint64_t number);

class ChainGraph {
 public:
  ChainGraph();
  ~ChainGraph();
  ChainGraph(ChainGraph&&) noexcept;
  ChainGraph& operator=(ChainGraph&&) noexcept;

  bool Has(std::string_view id) const { return index_.count(id) != 0; }
  std::size_t size() const { return nodes_.size(); }
  // Adds the node unless its id is known (false then). Texts go through
  // GraphText; `metadata` must be a JSON object.
  bool AddNode(const std::string& id, std::string_view label, const std::string& type,
               std::uint32_t depth, web::json::value metadata);
  // An edge between two known nodes; one already there is not repeated.
  void AddEdge(const std::string& source, const std::string& target, const std::string& relation,
               std::string_view label);

  // The graph document with the nodes nearest to the detected object only:
  // the first `keep` nodes in order of distance (then of discovery) and the
  // edges between them.
  // A failure while the document is made (invalid UTF-8 in a node's text,
  // which AddNode never lets in) may leave that node without its metadata.
  std::string Serialize(std::size_t keep, const web::json::value& metadata) const;

 private:
  struct Node;
  struct Edge {
    std::size_t source;
    std::size_t target;
    std::string relation;
    std::string label;
  };
  // The node of a text id, cleaned as AddNode cleans it; end() when none.
  std::unordered_map<std::string_view, std::size_t>::const_iterator Find(
      const std::string& id) const;

  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<Edge> edges_;
  // By the id each node holds (nodes stay where they are).
  std::unordered_map<std::string_view, std::size_t> index_;
  std::set<std::tuple<std::size_t, std::size_t, std::string>> edge_keys_;
};

}  // namespace VELTA::kill_chain
