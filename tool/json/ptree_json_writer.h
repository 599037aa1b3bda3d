// JSON text of a property tree whose leaf texts carry their own JSON form: a
// text in double quotes becomes a JSON string, any other text is written bare
// (numbers, true, false, null). Errors are
// boost::property_tree::json_parser::json_parser_error.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <iosfwd>
#include <string>

namespace VELTA::Messages::Json {

std::string to_json_string(const boost::property_tree::ptree& tree);
void write_json(std::ostream& stream, const boost::property_tree::ptree& tree, bool pretty);

namespace detail {
void write_json_internal(std::ostream& stream, const boost::property_tree::ptree& tree,
                         const std::string& filename, bool pretty);
void write_json_helper(std::ostream& stream, const boost::property_tree::ptree& tree, int indent,
                       bool pretty);
std::string create_escapes(const std::string& text);
}  // namespace detail

}  // namespace VELTA::Messages::Json
