// The HTTP framer: turns a byte stream into messages. It keeps the bytes not
// yet part of a message in a bounded buffer, recognises request and response
// headers, decides how long each body is, makes the message with its body
// store, moves body bytes into it, pairs responses with their requests and
// hands bytes it cannot make sense of to a callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "tool/http/inmemory_cache.h"

namespace web {
class passthrough;
}

namespace http {

class message;

// Pairs the requests and responses of one persistent connection.
class support_persistent {
 public:
  virtual void push_request(std::uint32_t method_code) = 0;
  // The method code of the request a response with this status answers (0: none).
  virtual std::uint32_t pop_request(std::int32_t status_code) = 0;
  virtual ~support_persistent() = default;
};

namespace stream_error {
// The bytes go to a processor's `send_unprocessed`.
struct passthough_stream {
  std::uint32_t direction;
  web::passthrough* processor;
  void operator()(const char* first, const char* end) const;
};
struct nothing_todo {
  void operator()(const char*, const char*) const {}
};
}  // namespace stream_error

// Verdicts on a header.
enum header_verdict : int { not_http = 1, header_complete = 2, undecided = 3 };

class analyzer {
 public:
  static constexpr std::size_t kBufferSize = 16640;
  using passthrough_callback = std::function<void(const char*, const char*)>;

  // Standalone: no pairing, unparsable bytes are dropped.
  analyzer();
  // A processor's framer: unparsable bytes go to its `send_unprocessed`.
  analyzer(support_persistent* pairing, std::uint32_t direction, web::passthrough* processor);
  virtual ~analyzer();
  analyzer(const analyzer&) = delete;
  analyzer& operator=(const analyzer&) = delete;

  // Whether the bytes look like the start of a request (responses never);
  // works on the given bytes only.
  virtual int detect(const char* first, const char* end) const;
  // Feeds buffered bytes into the body of the message being framed.
  virtual void continue_message(message& current);
  // At most one new message, with as much of its body as is buffered.
  virtual std::shared_ptr<message> next_message(bool end_of_stream);
  virtual std::unique_ptr<analyzer> clone() const;
  virtual support_persistent* set_pairing(support_persistent* pairing);

  // Throws std::out_of_range when the buffered bytes would exceed kBufferSize.
  void append(const char* first, const char* end);
  // Bytes framed where they lie: as `append`, except that when the buffer
  // holds nothing else the framing calls that follow read [first, end) in
  // place, and body bytes go from there straight into their message, until
  // `keep_offered` copies what they left into the buffer. The caller keeps
  // the bytes alive and unchanged until then, and calls `keep_offered`
  // before the next `append` or `offer` (which otherwise does it).
  void offer(const char* first, const char* end);
  // Throws std::out_of_range, keeping nothing, when the bytes left would
  // exceed kBufferSize.
  void keep_offered();
  std::size_t buffered() const;

 private:
  struct step_result {
    std::size_t consumed = 0;
    bool skipped = false;
    std::shared_ptr<message> created;
  };
  std::shared_ptr<message> frame(message* current, bool end_of_stream);
  step_result step(const char* first, const char* end, bool end_of_stream);

  inmemory_cache buffer_;
  // Bytes at the buffer's start already framed; they leave it on the next append.
  std::size_t framed_ = 0;
  // The offered bytes not framed yet, read in place while the buffer is
  // empty (null: none).
  const char* offered_ = nullptr;
  const char* offered_end_ = nullptr;
  support_persistent* pairing_ = nullptr;
  passthrough_callback passthrough_;
  mutable std::recursive_mutex lock_;
};

// Pieces of the framer, open for tests and benchmarks.
int classify_request_at(const char* start, const char* end);
int classify_response_at(const char* start, const char* end);
// How many bytes from `first` to hand on before a plausible message start.
std::size_t resync_distance(const char* first, const char* end);

}  // namespace http
