// Test helpers: hand-written hex files and an image decoder written from the
// image layout table, independent of the library's reader.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace cctool::testing {

// Reads bytes from a text file in the folder named by VELTA_TEST_DATA, or in tests/data if that is
// unset. White space is dropped and lines starting with # are skipped, so "0A ff" gives 0x0A and
// 0xFF.
inline std::vector<std::uint8_t> ReadHexFile(const std::string& name) {
  const char* dir = std::getenv("VELTA_TEST_DATA");
  std::ifstream in(std::string(dir ? dir : "tests/data") + "/" + name);
  if (!in) throw std::runtime_error("missing test data " + name);
  std::vector<std::uint8_t> bytes;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '#') continue;
    std::string digits;
    for (char c : line)
      if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    // Pairs are formed within one line, so the two digits of a byte must not be split across
    // lines.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
      bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Renders an image as text: {id:kind=value,...}, arrays as [kind=value,...].
class IndependentDecoder {
 public:
  explicit IndependentDecoder(const std::vector<std::uint8_t>& image) : b_(image) {}
  // pos_ is not rewound, so a decoder serves for one call.
  std::string Decode() {
    std::string text = Container();
    return text;
  }

 private:
  // Reads size bytes, most significant first, and moves pos_ past them: 01 02 gives 258. The
  // length is checked before the first byte is taken, so a short image throws. Eight bytes are the
  // most that v can hold.
  std::uint64_t Int(int size) {
    if (pos_ + size > b_.size()) throw std::runtime_error("truncated");
    std::uint64_t v = 0;
    for (int i = 0; i < size; ++i) v = (v << 8) | b_[pos_++];
    return v;
  }
  // An eight-byte count comes first, then for each item a four-byte id, a four-byte type and the
  // body. Body calls back here for a nested container, and both share pos_, so reading resumes
  // right behind it.
  std::string Container() {
    const std::uint64_t count = Int(8);
    std::string text = "{";
    for (std::uint64_t i = 0; i < count; ++i) {
      if (i) text += ",";
      // Both reads move pos_, so they stand in separate statements to keep the id before the type.
      const std::uint64_t id = Int(4);
      const auto type = static_cast<std::uint32_t>(Int(4));
      text += std::to_string(id) + ":" + Body(type);
    }
    return text + "}";
  }
  // The type fixes the width and the sign. Signed values are read unsigned and then cast, so FF FE
  // as type 3 gives -2. An unknown type must throw, because without its width the next item cannot
  // be found.
  std::string Body(std::uint32_t type) {
    std::ostringstream out;
    switch (type) {
      case 1:
        out << "char=" << Int(1);
        break;
      case 2:
        out << "u8=" << Int(1);
        break;
      case 3:
        out << "i16=" << static_cast<std::int16_t>(Int(2));
        break;
      case 4:
        out << "u16=" << Int(2);
        break;
      case 5:
        out << "i32=" << static_cast<std::int32_t>(Int(4));
        break;
      case 6:
        out << "u32=" << Int(4);
        break;
      case 7:
        out << "i64=" << static_cast<std::int64_t>(Int(8));
        break;
      case 8:
        out << "u64=" << Int(8);
        break;
      case 9:
      case 12: {
        const std::uint64_t n = Int(8);
        // The length counts bytes here and two-byte units for the wide string. Each is written in
        // hex with a dot, so bytes 41 00 show as "41.0.".
        out << (type == 9 ? "str=" : "bin=") << std::hex;
        for (std::uint64_t i = 0; i < n; ++i) out << Int(1) << ".";
        break;
      }
      case 10: {
        const std::uint64_t n = Int(8);
        out << "wstr=" << std::hex;
        for (std::uint64_t i = 0; i < n; ++i) out << Int(2) << ".";
        break;
      }
      case 11:
        out << "bool=" << Int(1);
        break;
      case 13: {
        const std::uint64_t n = Int(8);
        out << "[";
        for (std::uint64_t i = 0; i < n; ++i) {
          if (i) out << ",";
          // An array item carries its own type but no id, so one array may mix kinds.
          out << Body(static_cast<std::uint32_t>(Int(4)));
        }
        out << "]";
        break;
      }
      case 14:
        out << Container();
        break;
      default:
        throw std::runtime_error("bad type");
    }
    return out.str();
  }
  // A reference, not a copy: the image must outlive the decoder.
  const std::vector<std::uint8_t>& b_;
  std::size_t pos_ = 0;
};

}  // namespace cctool::testing
