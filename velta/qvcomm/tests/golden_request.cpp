#include "velta/qvcomm/tests/golden_request.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace qvcomm::testing {

GoldenRequest LoadGoldenRequest(int kind) {
  std::ifstream file(std::string(QVCOMM_TEST_DATA) + "/request_kind" + std::to_string(kind) +
                     ".txt");
  if (!file) throw std::runtime_error("golden request file missing");
  GoldenRequest golden;
  std::vector<std::uint8_t>* target = nullptr;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "size") {
      std::size_t size = 0;
      in >> size;
      golden.form64.assign(size, 0);
      golden.form32.assign(size, 0);
    } else if (word == "data") {
      std::size_t from = 0, to = 0;
      in >> from >> to;
      for (std::size_t i = from; i < to; ++i) {
        golden.form64[i] = golden.form32[i] = static_cast<std::uint8_t>(i & 0xFF);
      }
    } else if (word == "[64]") {
      target = &golden.form64;
    } else if (word == "[32]") {
      target = &golden.form32;
    } else {
      const std::size_t offset = std::stoul(word);
      int width = 0;
      std::string value;
      in >> width >> value;
      const std::uint64_t v = std::stoull(value, nullptr, 0);
      for (int i = 0; i < width; ++i) {
        target->at(offset + i) = static_cast<std::uint8_t>(v >> (8 * i));
      }
    }
  }
  return golden;
}

std::vector<std::uint8_t> FromHex(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::map<std::string, std::vector<std::uint8_t>> LoadCommandTable(const std::string& file_name) {
  std::ifstream file(std::string(QVCOMM_TEST_DATA) + "/" + file_name);
  if (!file) throw std::runtime_error("command table missing: " + file_name);
  std::map<std::string, std::vector<std::uint8_t>> golden;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string name, rest;
    in >> name;
    std::getline(in, rest);
    golden[name] = FromHex(rest);
  }
  return golden;
}

}  // namespace qvcomm::testing
