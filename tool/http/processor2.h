// The per-connection front of the HTTP library: it tells whether a stream
// carries HTTP, queues the stream's bytes in blocks on the private heap, frames
// them on a thread-pool thread and hands every framed message to the
// application that was registered, whole when it is processed, piece by piece
// when it is skipped. It never touches the network.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "tool/http/message.h"
#include "tool/system/async_queue.h"
#include "tool/web/passthrough.h"

class inmemory_cache;

namespace web {

// A stream processor as the connection handler holds it.
class processor {
 public:
  // Milliseconds since the last block began to be processed (or construction).
  virtual std::int64_t idle_time() = 0;
  // Bytes queued or being framed, or messages being sent on.
  virtual bool busy() = 0;
  virtual void push_data(const char* first, const char* end) = 0;
  virtual std::uint32_t protocol() = 0;
  // 0 undecided, 1 HTTP, 3 not HTTP.
  virtual int detect(const char* first, const char* end) = 0;
  virtual std::uint64_t connection_key() = 0;
  virtual ~processor() = default;
};

}  // namespace web

namespace http {

class analyzer;
class async_request;
class sink;
class support_persistent;
class transmitter;

// Implemented by the library's user; the library calls only
// `handle_processed_async` and, through application_process2, `handle_skipped`.
class application_process {
 public:
  virtual void handle(std::shared_ptr<async_request> request) = 0;
  virtual void handle_processed(std::shared_ptr<async_request> request) = 0;
  virtual void handle_async(std::shared_ptr<async_request> request) = 0;
  virtual void handle_processed_async(std::shared_ptr<async_request> request) = 0;
  virtual ~application_process() = default;
};

class application_process2 : public application_process {
 public:
  // A piece of a skipped message; the request's transmitter reads the part
  // not yet handed on.
  virtual void handle_skipped(std::shared_ptr<async_request> request) = 0;
};

class processor2 : public web::passthrough, public web::processor {
 public:
  static constexpr std::size_t kDetectionCacheSize = 16640;
  static constexpr std::size_t kBlockSize = 16384;
  // Nanoseconds of a monotonic clock; tests give their own.
  using clock = std::function<std::int64_t()>;

  // Consecutive blocks of the stream, each at most kBlockSize and together
  // at most kBlockSize, held on the private heap. A block that arrives while
  // the last queued buffer has room and no drain has taken it yet joins that
  // buffer, so the small segments of a capture share one chunk and one queue
  // item; every block is still framed on its own. The body blocks a shared
  // body keeps in place hold the buffer until their message goes.
  class buffer {
   public:
    static constexpr std::size_t kMaxBlocks = 32;
    // The buffer and its shared count in one chunk of the private heap, kept
    // for the next buffer once freed; std::bad_alloc when the heap has no room.
    static std::shared_ptr<buffer> make(const char* first, std::size_t size);
    buffer(const char* first, std::size_t size);
    buffer(const buffer&) = delete;
    buffer& operator=(const buffer&) = delete;
    // Adds a block behind the others; false, leaving the buffer as it was,
    // when its bytes or its count would not fit.
    bool append(const char* first, std::size_t size);
    // Bytes of all blocks.
    std::size_t size() const { return size_; }
    const char* bytes() const { return bytes_; }
    std::size_t blocks() const { return blocks_; }
    // Where block `i` (below blocks()) begins and ends in bytes().
    std::size_t block_begin(std::size_t i) const { return i == 0 ? 0 : ends_[i - 1]; }
    std::size_t block_end(std::size_t i) const { return ends_[i]; }

   private:
    std::uint32_t size_ = 0;
    std::uint32_t blocks_ = 0;
    std::uint16_t ends_[kMaxBlocks];
    char bytes_[kBlockSize];
  };

  // `out` and `pairing` may be null; direction 0 is the client's stream, 1
  // the server's.
  processor2(std::uint64_t key, sink* out, support_persistent* pairing, std::uint32_t direction,
             clock now = {});
  ~processor2() override;
  processor2(const processor2&) = delete;
  processor2& operator=(const processor2&) = delete;

  // Before the first block is processed.
  void set_application(application_process2* application);

  std::int64_t idle_time() override;
  bool busy() override;
  void push_data(const char* first, const char* end) override;
  std::uint32_t protocol() override { return 1; }
  // Lets std::out_of_range through when more than kDetectionCacheSize bytes
  // were seen undecided. One caller thread at a time.
  int detect(const char* first, const char* end) override;
  std::uint64_t connection_key() override { return key_; }
  void send_unprocessed(std::uint32_t direction, const char* first, const char* end) override;

 private:
  // Every block of the buffer in order, until the processor ends; the
  // buffer's pending count is released after its last block.
  void process_buffer(const std::shared_ptr<buffer>& blocks);
  // Blocks of the buffer from `first` on that only extend the shared body
  // of the message being framed, added to it in one go as the framing of
  // each would add them, with the last-activity time of the first (unless
  // `began_with_last`); 0, doing nothing, unless two or more do.
  std::size_t extend_shared_body(const buffer& blocks, std::size_t first,
                                 const std::shared_ptr<const void>& owner, bool began_with_last);
  // Under the processing lock; `owner` keeps the block's bytes alive. The
  // last-activity time is set unless the block began when the last one did
  // (`began_with_last`, what the last one returned): true when the block
  // took next to no time.
  bool process_block(const char* first, const char* end, const std::shared_ptr<const void>& owner,
                     bool began_with_last);
  // Moves a block of body bytes into the message being framed as the framer
  // would, without its buffer (a shared body keeps it where it is, held by
  // `owner`); false, doing nothing, when the framer would not take all of
  // them into that body.
  bool append_to_body(const char* first, const char* end, const std::shared_ptr<const void>& owner);
  void append_to_framer(const char* first, const char* end);
  void do_process();
  // The current message after the block (none when there is none).
  const std::shared_ptr<message>& take_message();
  void register_message(const std::shared_ptr<message>& m);
  bool should_be_processed(const std::shared_ptr<message>& m);
  void complete_processing();
  void pass_date_to_processing_asynchronously(std::shared_ptr<async_request> request);
  void skip_date_to_processing(std::shared_ptr<async_request> request);
  std::string tag() const;
  std::string label() const;
  const char* direction_label() const;

  // The caller's thread and the framing thread both change the count and the
  // queue: each has cache lines of its own, apart from the framing state, so
  // that one side's writes do not slow the other side's reads.
  static constexpr std::size_t kCacheLine = 64;
  alignas(kCacheLine) std::atomic<long> pending_{0};
  alignas(kCacheLine) std::recursive_mutex processing_lock_;
  std::shared_ptr<message> current_;
  std::unique_ptr<analyzer> framer_;
  sink* sink_;
  application_process2* application_ = nullptr;
  alignas(kCacheLine) winapi::async_queue<buffer> blocks_;
  alignas(kCacheLine) clock now_;
  // Set by the framing thread at the start of a block (of the first of
  // blocks that take next to no time each), read by idle_time.
  std::atomic<std::int64_t> last_activity_;
  std::uint64_t key_;
  std::uint32_t direction_;
  bool skip_ = false;
  std::uint32_t size_limit_ = kNoLimit;
  read_range skip_progress_{};
  std::unique_ptr<inmemory_cache> detection_;
  // The message being framed when it is a plain one (its body not chunked).
  generic_message* plain_ = nullptr;
  // Its body keeps body blocks in their buffers (share_body).
  bool body_shared_ = false;
  // The framer was found without bytes and given none since: only the
  // framing thread changes what it holds.
  bool framer_empty_ = true;
};

}  // namespace http
