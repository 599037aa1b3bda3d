// Parsing and writing of framework JSON text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "component/ozu/json/node.h"
#include "component/ozu/result_code.h"

namespace ozu::json {

// Deeper values are rejected with 0x80000059.
inline constexpr std::size_t kMaxDepth = 3000;

struct WriteOptions {
  std::int32_t indent = 4;       // negative: everything on one line
  std::int32_t spacing = 2;      // negative: no blanks around separators
  bool arrow_separator = false;  // " => " instead of ": "
};

// Parses one value (surrounded by optional white space). A null top value
// gives a null *root. Errors: 0x80000059 syntax and nesting, 0x80000040
// malformed \u escapes, 0x80000041 memory.
result_t Parse(std::string_view text, std::unique_ptr<Node>* root) noexcept;

// Writes the tree; a null node writes "null".
void Write(const Node* node, const WriteOptions& options, std::string& out);

}  // namespace ozu::json
