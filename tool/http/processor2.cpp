#include "tool/http/processor2.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "tool/http/analyzer.h"
#include "tool/http/heap.h"
#include "tool/http/http_log.h"
#include "tool/http/inmemory_cache.h"
#include "tool/http/transmitter.h"

namespace http {

namespace {

// Ids of framed messages, shared by every processor of the process.
std::atomic<std::uint32_t> g_message_ids{0};

std::int64_t steady_nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Leading blanks skipped, digits up to the first other character, no digits 0;
// saturates instead of wrapping.
std::uint64_t parse_content_length(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  std::uint64_t n = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(value[i] - '0');
    n = n > (kMax - digit) / 10 ? kMax : n * 10 + digit;
  }
  return n;
}

// The message itself when it is a plain one (a request or a response, not
// a chunked wrapper). The framer's two plain kinds are told by their type,
// without the search of a cross-cast through the message's two bases.
generic_message* plain_message(message* m) {
  const std::type_info& type = typeid(*m);
  if (type == typeid(request_message)) return static_cast<request_message*>(m);
  if (type == typeid(response_message)) return static_cast<response_message*>(m);
  return dynamic_cast<generic_message*>(m);
}

std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
  return text;
}

// Chunks of one size from the private heap, kept for the next use once
// freed: the caller's thread takes a block's chunk and the framing worker
// gives it back. Each thread keeps a few in hand and trades them with the
// shared list in batches, so the two threads seldom meet on a lock (through
// the general allocator they would meet on its arena lock for every block).
class chunk_pool {
 public:
  static constexpr std::size_t kKept = 256;
  static constexpr std::size_t kBatch = 32;

  explicit chunk_pool(std::size_t size) : size_(size) {}
  void* take(std::vector<void*>& hand) {
    if (hand.empty()) {
      std::lock_guard lock(mutex_);
      const std::size_t n = std::min(kBatch, free_.size());
      hand.insert(hand.end(), free_.end() - static_cast<std::ptrdiff_t>(n), free_.end());
      free_.resize(free_.size() - n);
    }
    if (!hand.empty()) {
      void* chunk = hand.back();
      hand.pop_back();
      return chunk;
    }
    void* chunk = memory::process_heap()->allocate(size_);
    if (!chunk) throw std::bad_alloc();
    return chunk;
  }
  void give(std::vector<void*>& hand, void* chunk) {
    hand.push_back(chunk);
    if (hand.size() < 2 * kBatch) return;
    give_back(hand, kBatch);
  }
  // Moves `count` chunks of the hand to the shared list (or the heap).
  void give_back(std::vector<void*>& hand, std::size_t count) {
    std::vector<void*> surplus;
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < count && !hand.empty(); ++i) {
        (free_.size() < kKept ? free_ : surplus).push_back(hand.back());
        hand.pop_back();
      }
    }
    for (void* chunk : surplus) memory::process_heap()->free(chunk);
  }

 private:
  const std::size_t size_;
  std::mutex mutex_;
  std::vector<void*> free_;
};

template <std::size_t Size>
chunk_pool& chunks() {
  // Never destroyed: chunks may come back from workers that end late.
  static chunk_pool* pool = new chunk_pool(Size);
  return *pool;
}

// The chunks a thread holds; they go back to the shared list when it ends.
template <std::size_t Size>
struct chunk_hand {
  std::vector<void*> chunks;
  ~chunk_hand() { http::chunks<Size>().give_back(this->chunks, this->chunks.size()); }
};

template <std::size_t Size>
std::vector<void*>& hand() {
  thread_local chunk_hand<Size> held;
  return held.chunks;
}

// A queued block and its shared count in one pooled chunk.
template <class U>
struct block_allocator {
  using value_type = U;
  block_allocator() = default;
  template <class V>
  block_allocator(const block_allocator<V>&) {}
  U* allocate(std::size_t n) {
    if (n != 1) return std::allocator<U>().allocate(n);
    return static_cast<U*>(chunks<sizeof(U)>().take(hand<sizeof(U)>()));
  }
  void deallocate(U* p, std::size_t n) {
    if (n != 1) return std::allocator<U>().deallocate(p, n);
    chunks<sizeof(U)>().give(hand<sizeof(U)>(), p);
  }
  template <class V>
  bool operator==(const block_allocator<V>&) const {
    return true;
  }
};

}  // namespace

processor2::buffer::buffer(const char* first, std::size_t size) {
  static_assert(kBlockSize <= UINT16_MAX, "block ends are 16-bit");
  if (size == 0 || !append(first, size))
    throw std::length_error("processor2::buffer: block empty or too large");
}

bool processor2::buffer::append(const char* first, std::size_t size) {
  if (blocks_ == kMaxBlocks || size > kBlockSize - size_) return false;
  std::memcpy(bytes_ + size_, first, size);
  size_ += static_cast<std::uint32_t>(size);
  ends_[blocks_++] = static_cast<std::uint16_t>(size_);
  return true;
}

std::shared_ptr<processor2::buffer> processor2::buffer::make(const char* first, std::size_t size) {
  return std::allocate_shared<buffer>(block_allocator<buffer>(), first, size);
}

processor2::processor2(std::uint64_t key, sink* out, support_persistent* pairing,
                       std::uint32_t direction, clock now)
    : framer_(std::make_unique<analyzer>(pairing, direction, this)),
      sink_(out),
      now_(now ? std::move(now) : clock(&steady_nanoseconds)),
      last_activity_(now_()),
      key_(key),
      direction_(direction) {
  blocks_.start([this](const std::shared_ptr<buffer>& blocks) { process_buffer(blocks); }, 0x10);
}

processor2::~processor2() {
  try {
    blocks_.stop(true);
    HTTP_LOG(500) << tag() << " processor2::~processor2() destroyed";
    detection_.reset();
    framer_.reset();
    current_.reset();
  } catch (...) {
    HTTP_LOG(200) << tag() << " processor2::~processor2() exception occured";
  }
}

std::string processor2::tag() const {
  return log_tag(key_);
}

std::string processor2::label() const {
  return current_ ? "msgId=0x" + hex(current_->id()) : std::string("new message");
}

const char* processor2::direction_label() const {
  return direction_ == 1 ? "server response" : "client request";
}

void processor2::set_application(application_process2* application) {
  std::lock_guard lock(processing_lock_);
  application_ = application;
}

std::int64_t processor2::idle_time() {
  return (now_() - last_activity_.load()) / 1000000;
}

bool processor2::busy() {
  return pending_.load() != 0;
}

int processor2::detect(const char* first, const char* end) {
  if (!detection_) detection_ = std::make_unique<inmemory_cache>(kDetectionCacheSize);
  detection_->append(first, end);
  switch (framer_->detect(detection_->begin(), detection_->end())) {
    case not_http:
      HTTP_LOG(500) << tag() << " unsupported protocol was detected (cache was reset):\r\n";
      detection_.reset();
      return 3;
    case header_complete:
      detection_.reset();
      HTTP_LOG(500) << tag() << " exactly http protocol was detected (cache reset):\r\n";
      return 1;
    default:
      HTTP_LOG(500) << tag() << " probably http protocol was detected:\r\n";
      return 0;
  }
}

void processor2::push_data(const char* first, const char* end) {
  while (first < end) {
    const std::size_t size =
        static_cast<std::size_t>(end - first) < kBlockSize ? end - first : kBlockSize;
    // A block that joins the last waiting buffer is counted by that buffer,
    // which stays pending until its last block was framed.
    if (!blocks_.join_last([&](buffer& last) { return last.append(first, size); })) {
      ++pending_;
      try {
        if (blocks_.push(buffer::make(first, size)) == 0) --pending_;
      } catch (...) {
        --pending_;
        throw;
      }
    }
    first += size;
  }
}

void processor2::process_buffer(const std::shared_ptr<buffer>& blocks) {
  struct release {
    std::atomic<long>& pending;
    ~release() { --pending; }
  } done{pending_};
  const char* bytes = blocks->bytes();
  // What keeps the bytes of body blocks alive in a shared body.
  const std::shared_ptr<const void> owner = blocks;
  // One lock for all blocks of the buffer: set_application waits at most for
  // the buffer, and the blocks are still framed one by one.
  std::lock_guard lock(processing_lock_);
  bool quick = false;
  for (std::size_t i = 0; i < blocks->blocks();) {
    // The processor's end discards what is left.
    if (i > 0 && blocks_.dropping()) return;
    if (const std::size_t run = extend_shared_body(*blocks, i, owner, quick)) {
      i += run;
      quick = true;
      continue;
    }
    quick =
        process_block(bytes + blocks->block_begin(i), bytes + blocks->block_end(i), owner, quick);
    ++i;
  }
}

std::size_t processor2::extend_shared_body(const buffer& blocks, std::size_t first,
                                           const std::shared_ptr<const void>& owner,
                                           bool began_with_last) {
  // Framed one by one, each of these blocks would add its bytes to the
  // body and stop there: no message is made, completed or handed on, and
  // only the log lines of level 500 tell the blocks apart. Without them the
  // run goes into the body at once, one range of the buffer.
  const bool logged = logging::log_manager::enabled() && http_log().enabled(500);
  if (!body_shared_ || skip_ || !current_ || logged) return 0;
  if (!framer_empty_) {
    if (framer_->buffered() != 0) return 0;
    framer_empty_ = true;
  }
  const std::uint32_t length = plain_->content_length();
  const std::uint32_t size = plain_->body_size();
  if (size >= length) return 0;
  // Up to the block that would complete the message, which is framed on
  // its own.
  const std::size_t begin = blocks.block_begin(first);
  std::size_t end = first;
  while (end < blocks.blocks() && blocks.block_end(end) - begin < length - size) ++end;
  if (end - first < 2) return 0;
  if (!began_with_last) last_activity_.store(now_());
  const char* bytes = blocks.bytes();
  try {
    if (plain_->append_body_if_room(bytes + begin, bytes + blocks.block_end(end - 1), owner) == 0)
      return 0;
  } catch (const std::exception&) {
    // Nothing was taken: the blocks are framed one by one, which reports it.
    return 0;
  }
  return end - first;
}

bool processor2::append_to_body(const char* first, const char* end,
                                const std::shared_ptr<const void>& owner) {
  // The framer moves a block into the message being framed when it holds
  // nothing else and the body has room for all of it: the block goes there
  // straight, without passing through the framer's buffer, and a shared
  // body keeps it in its buffer.
  if (!plain_) return false;
  if (!framer_empty_) {
    if (framer_->buffered() != 0) return false;
    framer_empty_ = true;
  }
  const std::uint32_t taken = plain_->append_body_if_room(first, end, owner);
  if (taken == 0) return false;
  // A store that took less keeps the rest in the framer, which offers it again.
  if (first + taken < end) append_to_framer(first + taken, end);
  return true;
}

void processor2::append_to_framer(const char* first, const char* end) {
  framer_empty_ = false;
  framer_->append(first, end);
}

bool processor2::process_block(const char* first, const char* end,
                               const std::shared_ptr<const void>& owner, bool began_with_last) {
  if (!began_with_last) last_activity_.store(now_());
  try {
    const bool moved = append_to_body(first, end, owner);
    if (!moved) append_to_framer(first, end);
    const bool kept = moved && body_shared_;
    do_process();
    // The block only added a range to a body that is still being framed
    // and handed nothing on: it took some nanoseconds, a clock reading
    // would cost as much, and the next block begins at this one's time.
    return kept && current_ && !skip_;
  } catch (const std::exception& e) {
    HTTP_LOG(200) << tag() << " processor2::process() failed: " << e.what();
  }
  return false;
}

void processor2::do_process() {
  try {
    // current_ itself: the message stays current until complete_processing,
    // and the request made for the application holds it from then on.
    const std::shared_ptr<message>& m = take_message();
    if (m && should_be_processed(m)) {
      HTTP_LOG(500) << tag() << " Process  message type=" << m->type() << ", " << label();
      if (m->type() != message::kRequest && m->type() != message::kResponse)
        throw std::runtime_error("bad request");
      auto sender = std::make_shared<transmitter>(sink_, &pending_, key_, nullptr);
      pass_date_to_processing_asynchronously(std::make_shared<async_request>(m, sender));
      complete_processing();
    }
  } catch (const std::exception& e) {
    HTTP_LOG(200) << tag() << " processor2::do_process() failed: " << e.what();
    throw;
  }
}

const std::shared_ptr<message>& processor2::take_message() {
  // Feeding the message leaves it current: no count of its own is needed.
  message* current = current_.get();
  HTTP_LOG(500) << tag() << " Begin processing: " << direction_label() << ", " << label();
  if (current) {
    // A framer without bytes has nothing to feed into the message.
    if (!framer_empty_) framer_->continue_message(*current);
  } else if (std::shared_ptr<message> framed = framer_->next_message(false)) {
    framed->set_id(++g_message_ids);
    register_message(framed);
  } else {
    HTTP_LOG(500) << tag() << " Begin processing: " << direction_label() << ", empty";
  }
  return current_;
}

void processor2::register_message(const std::shared_ptr<message>& m) {
  current_ = m;
  plain_ = plain_message(m.get());
  // The body blocks of a body kept in memory stay in the buffers they came
  // in, where the caller's thread wrote them: this thread does not read
  // them, and nobody copies them. Small bodies are copied, so that a few
  // bytes do not keep a whole buffer alive as long as the message lives.
  body_shared_ = plain_ && plain_->content_length() >= kBlockSize && plain_->share_body();
  if (http_log().enabled(500)) {
    const std::vector<char>& text = m->header_text();
    HTTP_LOG(500) << tag() << " Created message: " << direction_label() << ", " << label()
                  << ":\r\n"
                  << std::string(text.begin(), text.end());
  }
  skip_application rules(*m);
  if (rules.skip()) {
    HTTP_LOG(500) << tag() << " Skip message: " << direction_label() << ", " << label();
    skip_ = true;
  }
  // A plain message shows the value where it stands; a chunked one's
  // headers give a copy.
  std::optional<std::vector<char>> copy;
  std::optional<std::string_view> value;
  if (plain_) {
    value = plain_->header_value("Content-Length");
  } else if ((copy = m->headers().get("Content-Length"))) {
    value = std::string_view(copy->data(), copy->size());
  }
  if (value) {
    const std::uint64_t length = parse_content_length(*value);
    if (length >= 4294967296ull || length > size_limit_) {
      HTTP_LOG(500) << tag() << " Skip message: " << direction_label() << ", " << label()
                    << ": content length=" << length << " exceed limit=" << size_limit_;
      skip_ = true;
    }
  }
}

bool processor2::should_be_processed(const std::shared_ptr<message>& m) {
  if (!skip_ && m->body_size() > size_limit_) {
    HTTP_LOG(500) << tag() << " Skip message: " << direction_label() << ", " << label()
                  << ": content size=" << m->body_size() << " exceed limit=" << size_limit_;
    skip_ = true;
  }
  if (!skip_) {
    const bool complete = m->complete();
    HTTP_LOG(500) << tag() << " Should be processed: " << complete << ", mesId=0x" << hex(m->id());
    return complete;
  }
  auto sender = std::make_shared<transmitter>(sink_, &pending_, key_, &skip_progress_);
  skip_date_to_processing(std::make_shared<async_request>(m, sender));
  if (m->complete()) complete_processing();
  return false;
}

void processor2::complete_processing() {
  HTTP_LOG(500) << tag() << " Complete processing: " << direction_label() << ", " << label();
  current_.reset();
  plain_ = nullptr;
  body_shared_ = false;
  skip_progress_ = read_range{};
  skip_ = false;
}

void processor2::pass_date_to_processing_asynchronously(std::shared_ptr<async_request> request) {
  if (!application_)
    throw std::runtime_error(
        "pass_date_to_processing_asynchronously: application process not initialized");
  application_->handle_processed_async(std::move(request));
}

void processor2::skip_date_to_processing(std::shared_ptr<async_request> request) {
  if (!application_)
    throw std::runtime_error("skip_date_to_processing: application process not initialized");
  application_->handle_skipped(std::move(request));
}

void processor2::send_unprocessed(std::uint32_t direction, const char* first, const char* end) {
  if (!sink_) return;
  const std::uint32_t sent = sink_->send(direction, first, end, 1);
  HTTP_LOG(500) << tag() << " send unprocessed block of " << (end - first) << " bytes to "
                << (direction != 0 ? "client" : "server") << ", sz=" << sent << ":\r\n"
                << hex_dump(first, end);
}

}  // namespace http
