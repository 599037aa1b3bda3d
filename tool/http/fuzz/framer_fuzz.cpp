// Captured traffic is outside input: any byte stream, cut into any pieces,
// must frame into messages or pass through, never crash or read outside its
// buffers. The first byte chooses the piece size.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <vector>

#include "tool/http/analyzer.h"
#include "tool/http/fuzz/fuzz_root.h"
#include "tool/http/message.h"
#include "tool/http/transmitter.h"
#include "tool/web/passthrough.h"

namespace {

class Pairing : public http::support_persistent {
 public:
  void push_request(std::uint32_t method) override {
    if (methods_.size() < 64) methods_.push_back(method);
  }
  std::uint32_t pop_request(std::int32_t) override {
    if (methods_.empty()) return 0;
    const std::uint32_t m = methods_.front();
    methods_.pop_front();
    return m;
  }

 private:
  std::deque<std::uint32_t> methods_;
};

class Passthrough : public web::passthrough {
 public:
  void send_unprocessed(std::uint32_t, const char* first, const char* end) override {
    if (first > end) __builtin_trap();
  }
};

// Reads the message back whole and by a small range, as a transmitter would.
void ReadBack(http::message& m) {
  std::vector<char> out;
  m.read_out(nullptr, out);
  http::read_range range{97, 0};
  for (int i = 0; i < 8 && m.read_out(&range, out); ++i) {
  }
  (void)http::skip_application(m).skip();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::fuzzing::UseOwnHostRoot("http-framer-fuzz");
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 97 * 13;
  const char* p = reinterpret_cast<const char*>(data) + 1;
  const char* end = reinterpret_cast<const char*>(data) + size;

  http::analyzer detector;
  (void)detector.detect(p, end);

  Pairing pairing;
  Passthrough passthrough;
  auto framer = std::make_unique<http::analyzer>(&pairing, 1, &passthrough);
  std::shared_ptr<http::message> current;
  int messages = 0;
  while (p < end || framer->buffered() > 0) {
    const bool last = p == end;
    if (!last) {
      const char* stop = end - p > static_cast<std::ptrdiff_t>(piece) ? p + piece : end;
      try {
        framer->append(p, stop);
        p = stop;
      } catch (const std::out_of_range&) {
        // A full buffer with no message to take it: drop what waits, as a
        // processor that gives up on the stream does.
        if (!current) framer = std::make_unique<http::analyzer>(&pairing, 1, &passthrough);
      }
    }
    bool progressed = false;
    for (;;) {
      if (current && !current->complete()) {
        const std::size_t before = framer->buffered();
        framer->continue_message(*current);
        progressed |= framer->buffered() != before;
        if (!current->complete()) break;
      }
      if (current) ReadBack(*current);
      current = framer->next_message(last);
      if (!current) break;
      progressed = true;
      if (++messages > 10000) return 0;
    }
    if (last && !progressed) break;
  }
  if (current) ReadBack(*current);
  return 0;
}
