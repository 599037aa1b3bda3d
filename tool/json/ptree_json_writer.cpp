#include "tool/json/ptree_json_writer.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <ostream>
#include <sstream>

namespace VELTA::Messages::Json {

namespace pt = boost::property_tree;

namespace detail {

namespace {

// Boost's check: the root holds no data and no node holds both data and children.
bool Verify(const pt::ptree& tree, int depth) {
  if (depth == 0 && !tree.data().empty()) return false;
  if (!tree.data().empty() && !tree.empty()) return false;
  for (const auto& child : tree) {
    if (!Verify(child.second, depth + 1)) return false;
  }
  return true;
}

}  // namespace

std::string create_escapes(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' && (i == 0 || i + 1 == text.size())) {
      out += '"';  // the quotes that make the text a JSON string
    } else if (c == 0x20 || c == 0x21 || (c >= 0x23 && c <= 0x2E) || (c >= 0x30 && c <= 0x5B) ||
               (c >= 0x5D && c <= 0x7F)) {
      out += static_cast<char>(c);
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '/') {
      out += "\\/";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

void write_json_helper(std::ostream& stream, const pt::ptree& tree, int indent, bool pretty) {
  if (indent > 0 && tree.empty()) {
    stream << create_escapes(tree.data());
    return;
  }
  bool array = indent > 0;
  for (const auto& child : tree) {
    if (!child.first.empty()) {
      array = false;
      break;
    }
  }
  const std::string inner(pretty ? 4 * static_cast<std::size_t>(indent + 1) : 0, ' ');
  const std::string outer(pretty ? 4 * static_cast<std::size_t>(indent) : 0, ' ');
  stream << (array ? '[' : '{');
  if (pretty) stream << '\n';
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    stream << inner;
    if (!array) {
      stream << '"' << pt::json_parser::create_escapes(it->first) << '"' << ':';
      if (pretty) stream << ' ';
    }
    write_json_helper(stream, it->second, indent + 1, pretty);
    if (std::next(it) != tree.end()) stream << ',';
    if (pretty) stream << '\n';
  }
  stream << outer << (array ? ']' : '}');
}

void write_json_internal(std::ostream& stream, const pt::ptree& tree, const std::string& filename,
                         bool pretty) {
  if (!Verify(tree, 0)) {
    BOOST_PROPERTY_TREE_THROW(pt::json_parser::json_parser_error(
        "ptree contains data that cannot be represented in JSON format", filename, 0));
  }
  write_json_helper(stream, tree, 0, pretty);
  stream << std::endl;
  if (!stream.good())
    BOOST_PROPERTY_TREE_THROW(pt::json_parser::json_parser_error("write error", filename, 0));
}

}  // namespace detail

std::string to_json_string(const pt::ptree& tree) {
  std::ostringstream stream;
  detail::write_json_internal(stream, tree, std::string(), true);
  return stream.str();
}

void write_json(std::ostream& stream, const pt::ptree& tree, bool pretty) {
  detail::write_json_internal(stream, tree, std::string(), pretty);
}

}  // namespace VELTA::Messages::Json
