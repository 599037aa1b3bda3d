// HTTP messages: one object per framed request or response, holding the
// header text as received, the parsed first line and header map (ranges into
// that text) and the body in a store. A chunked body is held by a wrapper
// that removes the chunk framing on the way in and puts it back on the way
// out. Header changes rebuild the text and parse it again, so text and parsed
// fields always agree.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool/http/grammar.h"
#include "tool/web/io_data.h"

namespace http {

class message;
class segmented_store;
class request_message;
class response_message;
class message_headers;

template <class T>
class action {
 public:
  virtual void handle(T& m) = 0;

 protected:
  ~action() = default;
};

template <class... T>
class action_hierarchy : public action<T>... {
 protected:
  ~action_hierarchy() = default;
};

using message_visitor = action_hierarchy<message, request_message, response_message>;

inline constexpr std::uint32_t kNoLimit = 0xFFFFFFFFu;

// Which part of a message `read_out` produces: at most `length` bytes
// (kNoLimit: no limit) from `offset` on; the offset moves past what was read.
struct read_range {
  std::uint32_t length = kNoLimit;
  std::uint32_t offset = 0;
};

struct content_range_value {
  std::uint32_t first = kNoLimit;
  std::uint32_t last = kNoLimit;
  std::uint32_t total = kNoLimit;
};

// Content-type classes (the main type).
enum content_class : std::uint32_t {
  content_none = 0,
  content_application = 4,
  content_audio = 5,
  content_image = 6,
  content_message = 7,
  content_model = 8,
  content_multipart = 9,
  content_text = 10,
  content_video = 11,
};
// Content codings (the whole "Content-Encoding" value).
enum content_coding_value : std::uint32_t {
  coding_none = 0,
  coding_gzip = 1,
  coding_compress = 2,
  coding_deflate = 3,
};

class message {
 public:
  static constexpr int kRequest = 1;
  static constexpr int kResponse = 2;

  virtual void set_id(std::uint32_t id) = 0;
  virtual std::uint32_t id() const = 0;
  virtual int type() const = 0;
  virtual bool complete() = 0;
  virtual std::uint32_t content_type() = 0;
  virtual std::uint32_t content_coding() = 0;
  virtual content_range_value content_range() = 0;
  virtual web::io_data& body() = 0;
  virtual const std::vector<char>& header_text() const = 0;
  // Empties `out`, then fills it (Algorithms of the model); true when not empty.
  virtual bool read_out(read_range* range, std::vector<char>& out) = 0;
  virtual void set_body(std::unique_ptr<web::io_data> body) = 0;
  // Clock ticks at construction as the Windows C runtime counts them:
  // milliseconds since the process started (a monotonic clock, no system call).
  virtual std::clock_t created() const = 0;
  virtual void accept(message_visitor& visitor) = 0;
  virtual std::uint32_t body_size() = 0;
  virtual std::uint64_t total_size() = 0;
  virtual std::uint32_t append_body(const char* first, const char* end) = 0;
  virtual message_headers& headers() = 0;
  virtual bool marked() const = 0;
  virtual void set_marked(bool marked) = 0;
  virtual void update_content_length() = 0;
  virtual void set_attachment(std::shared_ptr<void> attachment) = 0;
  virtual std::shared_ptr<void> attachment() = 0;
  virtual ~message() = default;
};

class message2 {
 public:
  virtual std::uint32_t write_body(const char* first, const char* end) = 0;
  virtual void set_complete(bool complete) = 0;
  virtual ~message2() = default;
};

class fields_enumerator {
 public:
  virtual bool at_end() const = 0;
  virtual bool next() = 0;
  virtual std::pair<std::string, std::string> current() const = 0;
  virtual ~fields_enumerator() = default;
};

class message_headers {
 public:
  virtual bool add(std::string_view name, std::string_view value) = 0;
  virtual std::optional<std::vector<char>> get(std::string_view name) = 0;
  virtual bool remove(std::string_view name) = 0;
  virtual void set(std::string_view name, std::string_view value) = 0;
  virtual void replace(std::string_view old_name, std::string_view new_name,
                       std::string_view value) = 0;
  // Reads the map without the lock: no header changes while it is in use.
  virtual std::unique_ptr<fields_enumerator> enumerate() = 0;
  virtual ~message_headers() = default;
};

class generic_message : public message, public message2 {
 public:
  generic_message(std::vector<char> header_text, std::unique_ptr<web::io_data> body,
                  std::uint32_t content_length);
  ~generic_message() override;
  generic_message(const generic_message&) = delete;
  generic_message& operator=(const generic_message&) = delete;

  void set_id(std::uint32_t id) override { id_ = id; }
  std::uint32_t id() const override { return id_; }
  bool complete() override;
  web::io_data& body() override { return *body_; }
  const std::vector<char>& header_text() const override { return header_text_; }
  bool read_out(read_range* range, std::vector<char>& out) override;
  void set_body(std::unique_ptr<web::io_data> body) override;
  std::clock_t created() const override { return created_; }
  std::uint32_t body_size() override;
  std::uint64_t total_size() override;
  std::uint32_t append_body(const char* first, const char* end) override;
  bool marked() const override { return marked_; }
  void set_marked(bool marked) override { marked_ = marked; }
  void update_content_length() override;
  void set_attachment(std::shared_ptr<void> attachment) override;
  std::shared_ptr<void> attachment() override;

  std::uint32_t write_body(const char* first, const char* end) override {
    return append_body(first, end);
  }
  // Appends all the bytes when the body has room for them before its
  // content length, as `append_body` would; 0, taking none, when it has
  // not. Returns what the store took. With `owner`, which keeps the bytes
  // alive and unchanged, a shared body keeps them where they are instead
  // of copying them.
  std::uint32_t append_body_if_room(const char* first, const char* end,
                                    const std::shared_ptr<const void>& owner = nullptr);
  // Lets the body keep appended ranges where they are (append_body_if_room
  // with an owner): a memory store gives way to a segmented store that
  // holds its bytes; other stores stay as they are. The body becomes
  // another object, so only before anything else holds it: a framing
  // thread's message that was not handed on yet. True when the body is
  // shared.
  bool share_body();
  void set_complete(bool) override {}

  // kUnknownLength: the body lasts until the connection ends.
  std::uint32_t content_length() const { return content_length_; }
  void set_content_length(std::uint32_t length) { content_length_ = length; }
  bool chunked() const { return chunked_; }
  void set_chunked(bool chunked) { chunked_ = chunked; }
  std::recursive_mutex& lock() const { return lock_; }
  // Everything after the first "/" of "Content-Type", parameters included;
  // NUL-terminated, empty without one.
  std::vector<char> content_subtype();
  // A header's value as it stands in the header text, none without the
  // header; valid until the headers change.
  std::optional<std::string_view> header_value(std::string_view name);

  // What one ranged or whole read produces, before any framing.
  struct read_parts {
    std::vector<char> header;
    std::vector<char> body;
    bool body_to_end = false;    // the read produced the body up to its end
    bool at_empty_body = false;  // it reached the start of a body still empty
  };
  void read_pieces(read_range* range, read_parts& parts);

 protected:
  virtual const header_map& header_fields() const = 0;
  // The header text rebuilt from the first line and these fields, parsed
  // again and taken when it parses; throws std::runtime_error otherwise.
  virtual void rebuild(const std::vector<std::pair<std::string, std::string>>& fields) = 0;
  void swap_header_text(std::vector<char>& text) { header_text_.swap(text); }

  template <class M, class K>
  friend class message_headers_impl;

 private:
  std::uint32_t id_ = 0;
  std::vector<char> header_text_;
  std::uint32_t content_length_;
  std::clock_t created_;
  std::unique_ptr<web::io_data> body_;
  // The body when it is shared (share_body), until set_body replaces it.
  segmented_store* shared_ = nullptr;
  mutable std::recursive_mutex lock_;
  bool marked_ = false;
  bool chunked_ = false;
  std::shared_ptr<void> attachment_;
};

// The traits of the two header kinds.
struct request {
  using data = request_data;
};
struct response {
  using data = response_data;
};

template <class M, class K>
class message_headers_impl : public message_headers {
 public:
  bool add(std::string_view name, std::string_view value) override;
  std::optional<std::vector<char>> get(std::string_view name) override;
  bool remove(std::string_view name) override;
  void set(std::string_view name, std::string_view value) override;
  void replace(std::string_view old_name, std::string_view new_name,
               std::string_view value) override;
  std::unique_ptr<fields_enumerator> enumerate() override;

 protected:
  ~message_headers_impl() override = default;

 private:
  M& self() { return static_cast<M&>(*this); }
};

template <class M, class K>
class fields_enumerators_impl : public fields_enumerator {
 public:
  explicit fields_enumerators_impl(const header_map& map) : it_(map.begin()), end_(map.end()) {}
  bool at_end() const override { return it_ == end_; }
  bool next() override {
    if (it_ == end_) return false;
    ++it_;
    return true;
  }
  std::pair<std::string, std::string> current() const override {
    if (it_ == end_) return {};
    return {it_->first.str(), it_->second.str()};
  }

 private:
  header_map::const_iterator it_;
  header_map::const_iterator end_;
};

class request_message : public generic_message,
                        public message_headers_impl<request_message, request> {
 public:
  request_message(request_data data, std::vector<char> header_text,
                  std::unique_ptr<web::io_data> body, std::uint32_t content_length);

  int type() const override { return kRequest; }
  std::uint32_t content_type() override { return content_none; }
  std::uint32_t content_coding() override { return coding_none; }
  content_range_value content_range() override { return {}; }
  void accept(message_visitor& visitor) override;
  message_headers& headers() override { return *this; }

  // NUL-terminated copies.
  std::vector<char> method() const;
  std::uint32_t method_code() const;
  std::vector<char> uri() const;
  std::vector<char> host() const;
  const request_data& data() const { return data_; }

 protected:
  const header_map& header_fields() const override { return data_.headers; }
  void rebuild(const std::vector<std::pair<std::string, std::string>>& fields) override;

 private:
  friend class message_headers_impl<request_message, request>;
  request_data data_;
};

class response_message : public generic_message,
                         public message_headers_impl<response_message, response> {
 public:
  response_message(response_data data, std::vector<char> header_text,
                   std::unique_ptr<web::io_data> body, std::uint32_t content_length,
                   std::uint32_t request_method);

  int type() const override { return kResponse; }
  std::uint32_t content_type() override;
  std::uint32_t content_coding() override;
  content_range_value content_range() override;
  void accept(message_visitor& visitor) override;
  message_headers& headers() override { return *this; }

  std::int32_t status_code() const { return data_.status_code; }
  const response_data& data() const { return data_; }
  // The method code of the request this response answers (0: unknown).
  std::uint32_t request_method = 0;

 protected:
  const header_map& header_fields() const override { return data_.headers; }
  void rebuild(const std::vector<std::pair<std::string, std::string>>& fields) override;

 private:
  friend class message_headers_impl<response_message, response>;
  response_data data_;
};

// The wrapper of a message whose body comes in chunks.
class chunked_message : public message, public message2 {
 public:
  // At most this many bytes wait for a chunk line; more ends the message.
  static constexpr std::size_t kMaxChunkHeader = 16640;

  explicit chunked_message(std::shared_ptr<generic_message> inner);
  chunked_message(const chunked_message&) = delete;
  chunked_message& operator=(const chunked_message&) = delete;

  void set_id(std::uint32_t id) override { inner_->set_id(id); }
  std::uint32_t id() const override { return inner_->id(); }
  int type() const override { return inner_->type(); }
  bool complete() override;
  std::uint32_t content_type() override { return inner_->content_type(); }
  std::uint32_t content_coding() override { return inner_->content_coding(); }
  content_range_value content_range() override { return inner_->content_range(); }
  web::io_data& body() override { return inner_->body(); }
  const std::vector<char>& header_text() const override { return inner_->header_text(); }
  bool read_out(read_range* range, std::vector<char>& out) override;
  void set_body(std::unique_ptr<web::io_data> body) override { inner_->set_body(std::move(body)); }
  std::clock_t created() const override { return inner_->created(); }
  void accept(message_visitor& visitor) override { inner_->accept(visitor); }
  std::uint32_t body_size() override { return inner_->body_size(); }
  std::uint64_t total_size() override { return inner_->total_size(); }
  std::uint32_t append_body(const char* first, const char* end) override;
  message_headers& headers() override { return inner_->headers(); }
  bool marked() const override { return marked_; }
  void set_marked(bool marked) override { marked_ = marked; }
  void update_content_length() override {}
  void set_attachment(std::shared_ptr<void> attachment) override;
  std::shared_ptr<void> attachment() override;

  std::uint32_t write_body(const char* first, const char* end) override;
  void set_complete(bool complete) override;

  const std::shared_ptr<generic_message>& inner() const { return inner_; }
  const std::vector<char>& trailer_text() const { return trailer_text_; }

  struct chunk {
    std::uint32_t size = 0;
    std::uint32_t received = 0;
    std::uint8_t flags = 0;
  };
  const std::vector<chunk>& chunks() const { return chunks_; }

 private:
  std::uint32_t take_chunk_data(const char* first, const char* end);

  std::shared_ptr<generic_message> inner_;
  std::vector<char> chunk_header_;
  mutable std::recursive_mutex lock_;
  bool last_chunk_ = false;
  bool marked_ = false;
  std::vector<char> trailer_text_;
  std::vector<chunk> chunks_;
  std::shared_ptr<void> attachment_;
};

}  // namespace http
