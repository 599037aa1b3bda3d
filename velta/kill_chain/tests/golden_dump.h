// Golden rows of events.db: the JSON files under tests/data and the ESENT
// substitute's dump of the database, compared as JSON values.
#pragma once

#include <cpprest/json.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace VELTA::kill_chain::testing {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Rows compared as JSON values: the dump lists a row's columns by column id,
// which puts the fixed columns before the tagged ones.
inline web::json::value Json(const std::string& text) {
  return web::json::value::parse(text);
}

inline web::json::value GoldenRows(const char* file_name) {
  return Json(ReadFile(std::filesystem::path(KILL_CHAIN_TEST_DATA) / file_name));
}

}  // namespace VELTA::kill_chain::testing
