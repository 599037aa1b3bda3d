// A chunked body is outside input: any bytes, cut into any pieces, must give
// a de-chunked body, a complete message or bytes handed back, and read out
// again as chunks, never crash. The first byte chooses the piece size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tool/http/analyzer.h"
#include "tool/http/fuzz/fuzz_root.h"
#include "tool/http/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::fuzzing::UseOwnHostRoot("http-chunked-fuzz");
  if (size == 0) return 0;
  static const std::string header =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n";
  http::analyzer framer;
  framer.append(header.data(), header.data() + header.size());
  auto m = framer.next_message(false);
  if (!m || !dynamic_cast<http::chunked_message*>(m.get())) __builtin_trap();

  const std::size_t piece = 1 + data[0] % 61 * 7;
  const char* p = reinterpret_cast<const char*>(data) + 1;
  const char* end = reinterpret_cast<const char*>(data) + size;
  std::uint64_t taken = 0;
  while (p < end && !m->complete()) {
    const char* stop = end - p > static_cast<std::ptrdiff_t>(piece) ? p + piece : end;
    const char* at = p;
    while (at < stop) {
      const std::uint32_t n = m->append_body(at, stop);
      if (n == 0) break;
      if (n > static_cast<std::size_t>(stop - at)) __builtin_trap();
      at += n;
      taken += n;
    }
    if (at < stop && !m->complete()) __builtin_trap();  // bytes refused while still open
    p = stop;
  }
  if (m->body_size() > taken) __builtin_trap();
  std::vector<char> out;
  m->read_out(nullptr, out);
  http::read_range range{113, 0};
  for (int i = 0; i < 8 && m->read_out(&range, out); ++i) {
  }
  return 0;
}
