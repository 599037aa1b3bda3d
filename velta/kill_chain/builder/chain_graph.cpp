#include "velta/kill_chain/builder/chain_graph.h"

#include <cpprest/json.h>

#include <algorithm>
#include <numeric>
#include <optional>

#include "platform/base/text.h"
#include "tool/json/json_graph.h"

namespace VELTA::kill_chain {

std::string GraphText(std::string_view text, std::size_t max_bytes) {
  // Runs of ASCII and valid sequences are copied as they stand (a valid
  // sequence decodes to the code point whose UTF-8 form it is); only an
  // invalid one is written anew, as U+FFFD.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
    if (end > i) {
      const std::size_t room = max_bytes - out.size();
      if (end - i > room) {
        out.append(text.substr(i, room));
        break;
      }
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    const std::size_t at = i;
    char32_t code_point = 0;
    const bool valid = platform::DecodeUtf8At(text, i, code_point);
    if (i == at) ++i;
    const std::string_view piece = valid ? text.substr(at, i - at) : kReplacement;
    if (out.size() + piece.size() > max_bytes) break;
    out.append(piece);
  }
  return out;
}

web::json::value GraphString(std::string_view text) {
  return web::json::value::string(GraphText(text));
}

web::json::value GraphNumber(std::uint64_t number) {
  return web::json::value::number(number);
}

struct ChainGraph::Node {
  std::string id;
  std::string label;
  std::string type;
  std::uint32_t depth;
  // Lent to the document while Serialize writes it.
  web::json::value metadata;
};

ChainGraph::ChainGraph() = default;
ChainGraph::~ChainGraph() = default;
ChainGraph::ChainGraph(ChainGraph&&) noexcept = default;
ChainGraph& ChainGraph::operator=(ChainGraph&&) noexcept = default;

bool ChainGraph::AddNode(const std::string& id, std::string_view label, const std::string& type,
                         std::uint32_t depth, web::json::value metadata) {
  std::string clean_id = GraphText(id, 1024);
  if (index_.count(clean_id) != 0) return false;
  nodes_.push_back(std::make_unique<Node>(
      Node{std::move(clean_id), GraphText(label), type, depth, std::move(metadata)}));
  index_.emplace(nodes_.back()->id, nodes_.size() - 1);
  return true;
}

std::unordered_map<std::string_view, std::size_t>::const_iterator ChainGraph::Find(
    const std::string& id) const {
  // An id found as it stands is one GraphText leaves as it is (every id
  // held is valid UTF-8 of at most 1024 bytes).
  const auto found = index_.find(id);
  if (found != index_.end()) return found;
  return index_.find(GraphText(id, 1024));
}

void ChainGraph::AddEdge(const std::string& source, const std::string& target,
                         const std::string& relation, std::string_view label) {
  const auto from = Find(source);
  const auto to = Find(target);
  if (from == index_.end() || to == index_.end()) return;
  if (!edge_keys_.emplace(from->second, to->second, relation).second) return;
  edges_.push_back(Edge{from->second, to->second, relation, GraphText(label)});
}

std::string ChainGraph::Serialize(std::size_t keep, const web::json::value& metadata) const {
  std::vector<std::size_t> order(nodes_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return nodes_[a]->depth < nodes_[b]->depth;
  });
  keep = std::min(keep, order.size());
  std::vector<bool> kept(nodes_.size(), false);
  // Each kept node's metadata is lent to the document instead of copied, and
  // taken back once the text is written, on every way out, so the graph is
  // as it was for the next call (a size cut asks again).
  web::json::value nodes = web::json::value::array();
  std::optional<web::json::value> graph;
  struct GiveBack {
    const ChainGraph& owner;
    const std::vector<std::size_t>& order;
    web::json::value& nodes;
    std::optional<web::json::value>& graph;
    std::size_t lent = 0;
    bool handed_on = false;  // `nodes` went into the graph
    ~GiveBack() {
      // A graph that failed to be made took the nodes with it.
      if (lent == 0 || (handed_on && !graph)) return;
      web::json::value& held = graph ? graph->at("graph").at("nodes") : nodes;
      for (std::size_t i = 0; i < lent; ++i)
        owner.nodes_[order[i]]->metadata = std::move(held.at(i).at("metadata"));
    }
  } give_back{*this, order, nodes, graph, 0, false};
  for (std::size_t i = 0; i < keep; ++i) {
    Node& node = *nodes_[order[i]];
    kept[order[i]] = true;
    nodes[i] = json_graph::make_node(node.id, node.label, node.type, std::move(node.metadata));
    give_back.lent = i + 1;
  }
  web::json::value edges = web::json::value::array();
  std::size_t count = 0;
  for (const Edge& edge : edges_) {
    if (!kept[edge.source] || !kept[edge.target]) continue;
    edges[count++] = json_graph::make_edge(nodes_[edge.source]->id, nodes_[edge.target]->id,
                                           edge.relation, edge.label, true);
  }
  give_back.handed_on = true;
  graph = json_graph::make_graph(std::move(nodes), std::move(edges), metadata);
  return graph->serialize();
}

}  // namespace VELTA::kill_chain
