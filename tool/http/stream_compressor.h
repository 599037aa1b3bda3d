// A gzip stream of whatever an input stream holds, written to an output
// stream while the input is read in chunks of a given size. The central
// server's event bodies, and the server agent's reports and synchronisation,
// are compressed this way before they are sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>

namespace http {

struct compression_counts {
  std::uint64_t input = 0;   // bytes read
  std::uint64_t output = 0;  // bytes written
};

struct gzip_options {
  int level = 5;
  int memory_level = 8;
  std::size_t chunk_size = 4096;
};

// Reads `in` to its end and writes the complete gzip stream (deflate method,
// default strategy) to `out`. Throws std::runtime_error when zlib refuses
// the options or a stream fails; `out` then holds an incomplete stream.
compression_counts gzip_compress(std::istream& in, std::ostream& out,
                                 const gzip_options& options = {});

}  // namespace http
