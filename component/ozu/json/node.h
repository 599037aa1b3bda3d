// The tree of a framework JSON document.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ozu::json {

enum class NodeKind { kScalar, kArray, kObject };

// An empty slot (null) is a null pointer wherever a node may stand.
struct Node {
  NodeKind kind = NodeKind::kScalar;
  std::string text;                             // scalar value text
  bool quoted = false;                          // scalar came from (or is written as) a JSON string
  std::vector<std::unique_ptr<Node>> elements;  // array
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> members;  // object, in insertion order

  static std::unique_ptr<Node> Scalar(std::string text, bool quoted) {
    auto node = std::make_unique<Node>();
    node->text = std::move(text);
    node->quoted = quoted;
    return node;
  }
  static std::unique_ptr<Node> Container(NodeKind kind) {
    auto node = std::make_unique<Node>();
    node->kind = kind;
    return node;
  }
};

}  // namespace ozu::json
