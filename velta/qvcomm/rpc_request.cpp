#include "velta/qvcomm/rpc_request.h"

#include <cstring>
#include <vector>

namespace qvcomm {

namespace {

// One member: its 64-bit position, its 32-bit position and how many bytes
// move (the low part of a pointer-sized member).
struct Move {
  std::uint16_t from;
  std::uint16_t to;
  std::uint8_t width;
  bool offset;  // a 64-bit offset whose high half must be zero
};

// A reference of the 32-bit form: where its count and offset stand, the count's
// width and the bytes per counted unit.
struct Reference {
  std::uint16_t count_at;
  std::uint8_t count_width;
  std::uint16_t offset_at;
  std::uint8_t unit;
};

constexpr std::uint8_t kText = 2;
constexpr std::uint8_t kBytes = 1;

// Counted references i = first.. of the table rows: count at base64 + 16 i,
// offset 8 bytes later; in the 32-bit form at base32 + 8 i and 4 bytes later.
void AddReferences(std::vector<Move>* moves, int count, int base64, int base32) {
  for (int i = 0; i < count; ++i) {
    moves->push_back({static_cast<std::uint16_t>(base64 + 16 * i),
                      static_cast<std::uint16_t>(base32 + 8 * i), 2, false});
    moves->push_back({static_cast<std::uint16_t>(base64 + 16 * i + 8),
                      static_cast<std::uint16_t>(base32 + 8 * i + 4), 4, true});
  }
}

std::vector<Move> MovesOf(std::uint32_t kind) {
  std::vector<Move> m{{0, 0, 32, false}};
  switch (kind) {
    case 0:
      AddReferences(&m, 6, 32, 32);
      m.insert(m.end(), {{128, 80, 8, false},
                         {136, 88, 8, false},
                         {144, 96, 4, false},
                         {148, 100, 4, false},
                         {152, 104, 4, false},
                         {160, 108, 4, true},
                         {168, 112, 4, false},
                         {176, 120, 8, false},
                         {184, 128, 4, false},
                         {192, 136, 8, false},
                         {200, 144, 2, false},
                         {208, 148, 4, true},
                         {216, 152, 4, false},
                         {220, 156, 4, false},
                         {224, 160, 4, true},
                         {232, 164, 2, false},
                         {234, 166, 2, false},
                         {236, 168, 2, false},
                         {240, 172, 4, false}});
      AddReferences(&m, 9, 248, 176);
      m.insert(m.end(), {{392, 248, 8, false}, {400, 256, 8, false}});
      break;
    case 1:
      AddReferences(&m, 8, 32, 32);
      m.insert(m.end(), {{160, 96, 8, false},
                         {168, 104, 8, false},
                         {176, 112, 4, false},
                         {180, 116, 4, false},
                         {184, 120, 2, false},
                         {192, 124, 4, true},
                         {200, 128, 4, false},
                         {208, 136, 8, false},
                         {216, 144, 2, false},
                         {224, 148, 4, true}});
      break;
    case 2:
      AddReferences(&m, 5, 32, 32);
      m.insert(m.end(), {{112, 72, 4, false},
                         {116, 76, 2, false},
                         {120, 80, 4, true},
                         {128, 84, 4, false},
                         {136, 88, 8, false}});
      break;
    default:
      m.clear();
  }
  return m;
}

std::vector<Reference> ReferencesOf(std::uint32_t kind) {
  std::vector<Reference> r;
  auto counted = [&r](int base, std::initializer_list<std::uint8_t> units) {
    int i = 0;
    for (std::uint8_t unit : units) {
      const auto at = static_cast<std::uint16_t>(base + 8 * i++);
      r.push_back({at, 2, static_cast<std::uint16_t>(at + 4), unit});
    }
  };
  switch (kind) {
    case 0:
      // Image, command line, directory, SID, MD5, SHA-256; the privileges and
      // the second PE result have a u32 length beside a bare offset.
      counted(32, {kText, kText, kText, kBytes, kBytes, kBytes});
      r.push_back({104, 4, 108, kBytes});
      r.push_back({144, 2, 148, kText});
      r.push_back({156, 4, 160, kBytes});
      counted(176, {kText, kText, kText, kText, kText, kText, kText, kText, kText});
      break;
    case 1:
      // Image, command line, file, SID, MD5, SHA-256 and two that stay empty
      // (checked as text, the wider unit).
      counted(32, {kText, kText, kText, kBytes, kBytes, kBytes, kText, kText});
      r.push_back({120, 2, 124, kBytes});
      r.push_back({144, 2, 148, kText});
      break;
    case 2:
      counted(32, {kText, kText, kBytes, kBytes, kText});
      r.push_back({76, 2, 80, kBytes});
      break;
    default:
      break;
  }
  return r;
}

std::uint64_t ReadLe(const std::uint8_t* p, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

bool ConvertRequestPayloadTo32(std::uint32_t kind, std::uint8_t* payload, std::size_t size) {
  if (kind >= kRequestKindCount || !payload || size < kRequestFixed64[kind]) return false;
  const std::vector<Move> moves = MovesOf(kind);
  for (const Move& m : moves) {
    if (m.offset && ReadLe(payload + m.from + 4, 4) != 0) return false;
  }
  std::uint8_t converted[kRequestFixed64[0]] = {};
  for (const Move& m : moves) std::memcpy(converted + m.to, payload + m.from, m.width);
  std::memcpy(payload, converted, kRequestFixed64[kind]);
  return true;
}

bool RequestReferencesInside(std::uint32_t kind, const std::uint8_t* payload, std::size_t size) {
  if (kind >= kRequestKindCount || !payload || size < kRequestFixed32[kind]) return false;
  for (const Reference& r : ReferencesOf(kind)) {
    const std::uint64_t count = ReadLe(payload + r.count_at, r.count_width);
    const std::uint64_t offset = ReadLe(payload + r.offset_at, 4);
    if (offset > size || count * r.unit > size - offset) return false;
  }
  return true;
}

}  // namespace qvcomm
