/*
 * Builds ZIP archives byte by byte and parses them back, with zlib doing the compression and
 * checksums. BuildArchive appends local headers and data to one buffer while collecting the
 * central directory in a second, then joins them and closes with the end record. ParseArchive goes
 * the other way: from the end record to the central directory, and from each central record to its
 * local header and data. Both rest on the same little-endian helpers and share no state between
 * calls.
 */
#include "tool/zip/tests/zip_bytes.h"

#include <zlib.h>

#include <stdexcept>

namespace zip::testing {

namespace {

// Low byte first, as ZIP stores its numbers; bits above the low 16 are dropped.
void Put16(std::string* out, std::uint32_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string* out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
// Needs o + 1 inside `b`, since operator[] does no range check. The unsigned char casts keep bytes
// from 0x80 up from sign-extending into the high bits.
std::uint32_t Get16(const std::string& b, std::size_t o) {
  return static_cast<unsigned char>(b[o]) | (static_cast<unsigned char>(b[o + 1]) << 8);
}
std::uint32_t Get32(const std::string& b, std::size_t o) {
  return Get16(b, o) | (Get16(b, o + 2) << 16);
}

// Written low byte first, 0x04034b50 comes out as 50 4b 03 04, "PK" and two marker bytes.
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;

}  // namespace

std::uint32_t Crc32(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string Deflate(const std::string& data, int level) {
  z_stream z{};
  // Negative window bits give a bare deflate stream without zlib's header and trailer, which is
  // the form ZIP entries hold.
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // deflateBound makes room for the worst case, so a single deflate call with Z_FINISH can
  // complete the stream.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&z, Z_FINISH);
  // Ends the stream before the result is looked at, so zlib's state is released on the throwing
  // path too.
  deflateEnd(&z);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  return out;
}

// `expected_size` is the room given to the output: a stream that inflates to more throws, one that
// ends earlier is cut to its real length.
std::string Inflate(const std::string& raw, std::size_t expected_size) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2");
  std::string out(expected_size, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  if (result != Z_STREAM_END) throw std::runtime_error("inflate");
  out.resize(z.total_out);
  return out;
}

std::string BuildArchive(const std::vector<Entry>& entries,
                         std::optional<std::uint16_t> declared_count) {
  std::string out;
  std::string central;
  for (const Entry& e : entries) {
    // A raw entry skips Deflate, so a test can label arbitrary bytes as deflated. Its CRC and both
    // sizes then describe those bytes as given, not what they would inflate to.
    const std::string stored = e.method == kDeflated && !e.raw ? Deflate(e.data) : e.data;
    const std::uint32_t crc = Crc32(e.data);
    // Taken before the local header is appended, because the central record must point at the
    // header's first byte.
    const auto offset = static_cast<std::uint32_t>(out.size());
    Put32(&out, kLocalSignature);
    Put16(&out, 20);  // version needed
    Put16(&out, e.flags);
    Put16(&out, e.method);
    Put16(&out, e.dos_time);
    Put16(&out, e.dos_date);
    Put32(&out, crc);
    Put32(&out, static_cast<std::uint32_t>(stored.size()));
    Put32(&out, static_cast<std::uint32_t>(e.data.size()));
    Put16(&out, static_cast<std::uint32_t>(e.name.size()));
    Put16(&out, 0);  // extra field
    out += e.name;
    out += stored;

    Put32(&central, kCentralSignature);
    Put16(&central, 20);  // made by
    Put16(&central, 20);  // needed
    Put16(&central, e.flags);
    Put16(&central, e.method);
    Put16(&central, e.dos_time);
    Put16(&central, e.dos_date);
    Put32(&central, crc);
    Put32(&central, static_cast<std::uint32_t>(stored.size()));
    Put32(&central, static_cast<std::uint32_t>(e.data.size()));
    Put16(&central, static_cast<std::uint32_t>(e.name.size()));
    Put16(&central, 0);  // extra
    Put16(&central, 0);  // comment
    Put16(&central, 0);  // disk
    Put16(&central, 0);  // internal attributes
    // Only a trailing '/' marks a folder: "docs/" gets 0x10, "docs" 0x20. The empty test comes
    // first since back() needs a character.
    const bool folder = !e.name.empty() && e.name.back() == '/';
    Put32(&central, folder ? 0x10 : 0x20);  // external: MS-DOS directory or archive
    Put32(&central, offset);
    central += e.name;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  // A declared count changes only these two fields (entries on this disk and in total); the
  // records written stay the same.
  const std::uint16_t count = declared_count.value_or(static_cast<std::uint16_t>(entries.size()));
  Put32(&out, kEndSignature);
  Put16(&out, 0);
  Put16(&out, 0);
  Put16(&out, count);
  Put16(&out, count);
  Put32(&out, static_cast<std::uint32_t>(central.size()));
  Put32(&out, central_offset);
  // Zero comment length keeps the end record at 22 bytes, the size ParseArchive counts back from
  // the end.
  Put16(&out, 0);
  return out;
}

std::vector<ParsedEntry> ParseArchive(const std::string& b, std::string* error) {
  // An archive without entries also yields an empty vector, so callers tell failure by `error`,
  // which is left untouched on success.
  auto fail = [&](const std::string& what) {
    *error = what;
    return std::vector<ParsedEntry>();
  };
  if (b.size() < 22) return fail("shorter than an end record");
  const std::size_t end = b.size() - 22;  // the writer adds no comment
  if (Get32(b, end) != kEndSignature) return fail("no end record at the end");
  const std::uint32_t count = Get16(b, end + 10);
  const std::uint32_t central_size = Get32(b, end + 12);
  std::size_t at = Get32(b, end + 16);
  // One stored entry "a" with 3 data bytes puts the directory at 30 + 1 + 3 = 34 with size 46 + 1
  // = 47, so the end record must start at 81.
  if (at + central_size != end) return fail("central directory does not end at the end record");
  std::vector<ParsedEntry> entries;
  for (std::uint32_t i = 0; i < count; ++i) {
    // A count above the records present fails here, once `at` reaches the end record.
    if (at + 46 > end || Get32(b, at) != kCentralSignature) return fail("bad central record");
    ParsedEntry e;
    e.flags = static_cast<std::uint16_t>(Get16(b, at + 8));
    e.method = static_cast<std::uint16_t>(Get16(b, at + 10));
    e.dos_time = static_cast<std::uint16_t>(Get16(b, at + 12));
    e.dos_date = static_cast<std::uint16_t>(Get16(b, at + 14));
    e.crc = Get32(b, at + 16);
    e.compressed_size = Get32(b, at + 20);
    e.size = Get32(b, at + 24);
    const std::uint32_t name_length = Get16(b, at + 28);
    const std::uint32_t extra_length = Get16(b, at + 30);
    const std::uint32_t comment_length = Get16(b, at + 32);
    const std::uint32_t local = Get32(b, at + 42);
    e.name = b.substr(at + 46, name_length);
    at += 46 + name_length + extra_length + comment_length;

    if (local + 30 > b.size() || Get32(b, local) != kLocalSignature)
      return fail("bad local header of " + e.name);
    if (Get16(b, local + 8) != e.method)
      return fail("local and central methods differ for " + e.name);
    const std::uint32_t local_name = Get16(b, local + 26);
    const std::uint32_t local_extra = Get16(b, local + 28);
    if (b.substr(local + 30, local_name) != e.name)
      return fail("local and central names differ for " + e.name);
    // Uses the local header's own lengths, as its extra field may differ in size from the central
    // one.
    const std::size_t data_at = local + 30 + local_name + local_extra;
    if (data_at + e.compressed_size > b.size())
      return fail("data beyond the archive for " + e.name);
    const std::string raw = b.substr(data_at, e.compressed_size);
    e.data = e.method == kDeflated ? Inflate(raw, e.size) : raw;
    if (Crc32(e.data) != e.crc) return fail("crc of " + e.name);
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace zip::testing
