#include "tool/http/stream_compressor.h"

#include <zlib.h>

#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace http {

namespace {

// zlib's window bits for a gzip header and trailer around the deflate data.
constexpr int kGzipWindowBits = 15 + 16;

class deflater {
 public:
  explicit deflater(const gzip_options& options) {
    const int result = deflateInit2(&stream_, options.level, Z_DEFLATED, kGzipWindowBits,
                                    options.memory_level, Z_DEFAULT_STRATEGY);
    if (result != Z_OK)
      throw std::runtime_error("gzip compressor cannot start: zlib error " +
                               std::to_string(result));
  }
  ~deflater() { deflateEnd(&stream_); }
  deflater(const deflater&) = delete;
  deflater& operator=(const deflater&) = delete;

  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
};

}  // namespace

compression_counts gzip_compress(std::istream& in, std::ostream& out, const gzip_options& options) {
  if (options.chunk_size == 0) throw std::runtime_error("gzip compressor: chunk size 0");
  deflater zlib(options);
  z_stream& stream = zlib.stream();
  std::vector<char> input(options.chunk_size);
  std::vector<unsigned char> output(options.chunk_size);
  compression_counts counts;
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    in.read(input.data(), static_cast<std::streamsize>(input.size()));
    const std::streamsize got = in.gcount();
    if (in.bad()) throw std::runtime_error("gzip compressor: the input stream failed");
    counts.input += static_cast<std::uint64_t>(got);
    flush = in.eof() ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = reinterpret_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(got);
    do {
      stream.next_out = output.data();
      stream.avail_out = static_cast<uInt>(output.size());
      const int result = deflate(&stream, flush);
      if (result == Z_STREAM_ERROR) throw std::runtime_error("gzip compressor: zlib stream error");
      const std::size_t produced = output.size() - stream.avail_out;
      out.write(reinterpret_cast<const char*>(output.data()),
                static_cast<std::streamsize>(produced));
      if (!out) throw std::runtime_error("gzip compressor: the output stream failed");
      counts.output += produced;
    } while (stream.avail_out == 0);
  }
  return counts;
}

}  // namespace http
