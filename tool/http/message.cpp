#include "tool/http/message.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <typeinfo>

#include "platform/base/process_info.h"
#include "tool/http/body_store.h"
#include "tool/http/http_log.h"
#include "tool/http/segmented_store.h"
#include "tool/web/io_data.h"
#include "tool/web/io_memory.h"

namespace http {

namespace {

constexpr std::uint32_t kPiece = 4096;
constexpr std::string_view kContentLength = "Content-Length";

struct name_less {
  bool operator()(const std::string& a, const std::string& b) const {
    return header_name_less()(range{a.data(), static_cast<std::uint32_t>(a.size())},
                              range{b.data(), static_cast<std::uint32_t>(b.size())});
  }
};
using field_map = std::map<std::string, std::string, name_less>;

field_map fields_of(const header_map& headers) {
  field_map fields;
  for (const auto& [name, value] : headers) fields.emplace(name.str(), value.str());
  return fields;
}

std::vector<std::pair<std::string, std::string>> ordered(const field_map& fields) {
  return {fields.begin(), fields.end()};
}

void put(std::vector<char>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

void put_fields(std::vector<char>& out,
                const std::vector<std::pair<std::string, std::string>>& fields) {
  for (const auto& [name, value] : fields) {
    put(out, name);
    put(out, ": ");
    put(out, value);
    put(out, "\r\n");
  }
  put(out, "\r\n");
}

std::vector<char> terminated(std::string_view text) {
  std::vector<char> out(text.begin(), text.end());
  out.push_back('\0');
  return out;
}

// A decimal number saturating at 4294967295; `p` moves past it.
bool read_number(std::string_view text, std::size_t& p, std::uint32_t& out) {
  while (p < text.size() && (text[p] == ' ' || (text[p] >= '\t' && text[p] <= '\r'))) ++p;
  const std::size_t start = p;
  std::uint64_t value = 0;
  while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
    value = value * 10 + static_cast<unsigned>(text[p] - '0');
    if (value > 0xFFFFFFFFu) value = 0xFFFFFFFFu + std::uint64_t{1};
    ++p;
  }
  if (p == start) return false;
  out = value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
  return true;
}

}  // namespace

// ---- generic message ---------------------------------------------------------------------------

generic_message::generic_message(std::vector<char> header_text, std::unique_ptr<web::io_data> body,
                                 std::uint32_t content_length)
    : header_text_(std::move(header_text)),
      content_length_(content_length),
      created_(static_cast<std::clock_t>(platform::ProcessClockMs())),
      body_(std::move(body)) {}

generic_message::~generic_message() = default;

bool generic_message::complete() {
  return body_->size() == content_length_;
}

std::uint32_t generic_message::body_size() {
  return body_->size();
}

std::uint64_t generic_message::total_size() {
  return header_text_.size() + body_->size();
}

std::uint32_t generic_message::append_body(const char* first, const char* end) {
  std::lock_guard lock(lock_);
  // One size query: a file store answers it with a system call.
  const std::uint32_t size = body_->size();
  if (size == content_length_) return 0;
  const auto available = static_cast<std::uint64_t>(end - first);
  const std::uint32_t wanted = content_length_ - size;
  const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(available, wanted));
  if (n == 0) return 0;
  return body_->append(first, n);
}

std::uint32_t generic_message::append_body_if_room(const char* first, const char* end,
                                                   const std::shared_ptr<const void>& owner) {
  std::lock_guard lock(lock_);
  const std::uint32_t size = body_->size();
  const auto count = static_cast<std::uint64_t>(end - first);
  if (count == 0 || size >= content_length_ || count > content_length_ - size) return 0;
  const auto n = static_cast<std::uint32_t>(count);
  if (owner && shared_ && shared_->append_shared(owner, first, n)) return n;
  return body_->append(first, n);
}

bool generic_message::share_body() {
  std::lock_guard lock(lock_);
  if (shared_) return true;
  const web::io_data& body = *body_;
  if (typeid(body) != typeid(web::io_memory)) return false;
  // A new-expression allocates before it evaluates its arguments: when the
  // allocation fails, the memory store has not left the body yet.
  auto* shared = new segmented_store(
      std::unique_ptr<web::io_memory>(static_cast<web::io_memory*>(body_.release())));
  body_.reset(shared);
  shared_ = shared;
  return true;
}

void generic_message::read_pieces(read_range* range, read_parts& parts) {
  std::lock_guard lock(lock_);
  const auto header_size = static_cast<std::uint32_t>(header_text_.size());
  const std::uint32_t body_size = body_->size();
  const auto read_body = [&](std::uint32_t from, std::uint32_t count) {
    parts.body.resize(count);
    std::uint32_t done = 0;
    while (done < count) {
      const std::uint32_t piece = std::min(kPiece, count - done);
      const std::uint32_t got = body_->read(from + done, parts.body.data() + done, piece);
      if (got == 0) break;
      done += got;
    }
    parts.body.resize(done);
    return done;
  };
  if (!range) {
    parts.header = header_text_;
    read_body(0, body_size);
    parts.body_to_end = true;
    parts.at_empty_body = body_size == 0;
    return;
  }
  std::uint64_t position = range->offset;
  const std::uint32_t limit = range->length;
  if (position < header_size) {
    const auto n =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(header_size - position, limit));
    parts.header.assign(header_text_.begin() + static_cast<std::ptrdiff_t>(position),
                        header_text_.begin() + static_cast<std::ptrdiff_t>(position + n));
    position += n;
  }
  if (position >= header_size) {
    const std::uint64_t in_body = position - header_size;
    if (in_body < body_size) {
      const auto n =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, body_size - in_body));
      const std::uint32_t got = read_body(static_cast<std::uint32_t>(in_body), n);
      position += got;
      parts.body_to_end = got > 0 && in_body + got == body_size;
    } else if (body_size == 0 && in_body == 0) {
      parts.at_empty_body = true;
    }
  }
  range->offset = static_cast<std::uint32_t>(std::min<std::uint64_t>(position, 0xFFFFFFFFu));
}

bool generic_message::read_out(read_range* range, std::vector<char>& out) {
  out.clear();
  read_parts parts;
  read_pieces(range, parts);
  out = std::move(parts.header);
  out.insert(out.end(), parts.body.begin(), parts.body.end());
  return !out.empty();
}

void generic_message::set_body(std::unique_ptr<web::io_data> body) {
  std::lock_guard lock(lock_);
  body_ = std::move(body);
  shared_ = nullptr;
  if (find_header(header_fields(), kContentLength)) update_content_length();
}

void generic_message::update_content_length() {
  std::lock_guard lock(lock_);
  if (!find_header(header_fields(), kContentLength)) return;
  const std::uint32_t size = body_->size();
  headers().set(kContentLength, std::to_string(size));
  content_length_ = size;
}

void generic_message::set_attachment(std::shared_ptr<void> attachment) {
  std::lock_guard lock(lock_);
  attachment_ = std::move(attachment);
}

std::shared_ptr<void> generic_message::attachment() {
  std::lock_guard lock(lock_);
  return attachment_;
}

std::optional<std::string_view> generic_message::header_value(std::string_view name) {
  std::lock_guard lock(lock_);
  const range* value = find_header(header_fields(), name);
  if (!value) return std::nullopt;
  return value->view();
}

std::vector<char> generic_message::content_subtype() {
  const range* type = find_header(header_fields(), "Content-Type");
  if (!type) return terminated("");
  const std::string_view value = type->view();
  const std::size_t slash = value.find('/');
  return terminated(slash == std::string_view::npos ? std::string_view() : value.substr(slash + 1));
}

// ---- headers -----------------------------------------------------------------------------------

template <class M, class K>
bool message_headers_impl<M, K>::add(std::string_view name, std::string_view value) {
  std::lock_guard lock(self().lock());
  field_map fields = fields_of(self().header_fields());
  if (!fields.emplace(std::string(name), std::string(value)).second) return false;
  self().rebuild(ordered(fields));
  return true;
}

template <class M, class K>
std::optional<std::vector<char>> message_headers_impl<M, K>::get(std::string_view name) {
  std::lock_guard lock(self().lock());
  const range* value = find_header(self().header_fields(), name);
  if (!value) return std::nullopt;
  return std::vector<char>(value->view().begin(), value->view().end());
}

template <class M, class K>
bool message_headers_impl<M, K>::remove(std::string_view name) {
  std::lock_guard lock(self().lock());
  field_map fields = fields_of(self().header_fields());
  if (fields.erase(std::string(name)) == 0) return false;
  self().rebuild(ordered(fields));
  return true;
}

template <class M, class K>
void message_headers_impl<M, K>::set(std::string_view name, std::string_view value) {
  std::lock_guard lock(self().lock());
  field_map fields = fields_of(self().header_fields());
  fields.erase(std::string(name));
  fields.emplace(std::string(name), std::string(value));
  self().rebuild(ordered(fields));
}

template <class M, class K>
void message_headers_impl<M, K>::replace(std::string_view old_name, std::string_view new_name,
                                         std::string_view value) {
  std::lock_guard lock(self().lock());
  field_map fields = fields_of(self().header_fields());
  bool changed = fields.erase(std::string(old_name)) > 0;
  changed = fields.emplace(std::string(new_name), std::string(value)).second || changed;
  if (changed) self().rebuild(ordered(fields));
}

template <class M, class K>
std::unique_ptr<fields_enumerator> message_headers_impl<M, K>::enumerate() {
  return std::make_unique<fields_enumerators_impl<M, K>>(self().header_fields());
}

template class message_headers_impl<request_message, request>;
template class message_headers_impl<response_message, response>;

// ---- request -----------------------------------------------------------------------------------

request_message::request_message(request_data data, std::vector<char> header_text,
                                 std::unique_ptr<web::io_data> body, std::uint32_t content_length)
    : generic_message(std::move(header_text), std::move(body), content_length),
      data_(std::move(data)) {}

void request_message::accept(message_visitor& visitor) {
  static_cast<action<request_message>&>(visitor).handle(*this);
}

std::vector<char> request_message::method() const {
  return terminated(data_.method.view());
}
std::uint32_t request_message::method_code() const {
  return http::method_code(data_.method.view());
}
std::vector<char> request_message::uri() const {
  return terminated(data_.uri.view());
}

std::vector<char> request_message::host() const {
  const range* value = find_header(data_.headers, "Host");
  return terminated(value ? value->view() : std::string_view());
}

void request_message::rebuild(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<char> text;
  put(text, data_.method.view());
  put(text, " ");
  put(text, data_.uri.view());
  put(text, " HTTP/");
  put(text, data_.version.view());
  put(text, "\r\n");
  put_fields(text, fields);
  request_data fresh;
  if (!parse_request(text.data(), text.data() + text.size(), fresh).matched)
    throw std::runtime_error("header_traits<http::request_data>::assemble: failed");
  swap_header_text(text);
  data_ = std::move(fresh);
}

// ---- response ----------------------------------------------------------------------------------

response_message::response_message(response_data data, std::vector<char> header_text,
                                   std::unique_ptr<web::io_data> body, std::uint32_t content_length,
                                   std::uint32_t request_method_code)
    : generic_message(std::move(header_text), std::move(body), content_length),
      request_method(request_method_code),
      data_(std::move(data)) {}

void response_message::accept(message_visitor& visitor) {
  static_cast<action<response_message>&>(visitor).handle(*this);
}

std::uint32_t response_message::content_type() {
  const range* type = find_header(data_.headers, "Content-Type");
  if (!type) return content_none;
  const std::string_view value = type->view();
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return content_none;
  static constexpr std::pair<std::string_view, content_class> kClasses[] = {
      {"application", content_application},
      {"audio", content_audio},
      {"image", content_image},
      {"message", content_message},
      {"model", content_model},
      {"multipart", content_multipart},
      {"text", content_text},
      {"video", content_video}};
  for (const auto& [name, code] : kClasses) {
    if (header_name_equal(name, value.substr(0, slash))) return code;
  }
  return content_none;
}

std::uint32_t response_message::content_coding() {
  const range* coding = find_header(data_.headers, "Content-Encoding");
  if (!coding) return coding_none;
  const std::string_view value = coding->view();
  if (value == "x-gzip" || value == "gzip") return coding_gzip;
  if (value == "x-compress" || value == "compress") return coding_compress;
  if (value == "deflate") return coding_deflate;
  return coding_none;
}

content_range_value response_message::content_range() {
  const range* header = find_header(data_.headers, "Content-Range");
  if (!header) return {};
  // "bytes %u-%u/%u"
  const std::string_view text = header->view();
  if (text.substr(0, 5) != "bytes") return {};
  std::size_t p = 5;
  content_range_value value;
  if (!read_number(text, p, value.first) || p >= text.size() || text[p++] != '-' ||
      !read_number(text, p, value.last) || p >= text.size() || text[p++] != '/' ||
      !read_number(text, p, value.total))
    return {};
  return value;
}

void response_message::rebuild(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<char> text;
  put(text, "HTTP/");
  put(text, data_.version.view());
  put(text, " ");
  put(text, std::to_string(data_.status_code));
  put(text, " ");
  put(text, data_.reason.view());
  put(text, "\r\n");
  put_fields(text, fields);
  response_data fresh;
  if (!parse_response(text.data(), text.data() + text.size(), fresh).matched)
    throw std::runtime_error("header_traits<http::response_data>::assemble: failed");
  swap_header_text(text);
  data_ = std::move(fresh);
}

// ---- chunked -----------------------------------------------------------------------------------

chunked_message::chunked_message(std::shared_ptr<generic_message> inner)
    : inner_(std::move(inner)) {
  inner_->set_content_length(kUnknownLength);
  inner_->set_chunked(true);
}

bool chunked_message::complete() {
  std::lock_guard lock(lock_);
  return last_chunk_;
}

void chunked_message::set_complete(bool complete) {
  std::lock_guard lock(lock_);
  last_chunk_ = complete;
}

void chunked_message::set_attachment(std::shared_ptr<void> attachment) {
  std::lock_guard lock(lock_);
  attachment_ = std::move(attachment);
}

std::shared_ptr<void> chunked_message::attachment() {
  std::lock_guard lock(lock_);
  return attachment_;
}

std::uint32_t chunked_message::take_chunk_data(const char* first, const char* end) {
  chunk& current = chunks_.back();
  const auto wanted = current.size - current.received;
  const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(end - first, wanted));
  const std::uint32_t taken = n ? inner_->append_body(first, first + n) : 0;
  current.received += taken;
  return taken;
}

std::uint32_t chunked_message::append_body(const char* first, const char* end) {
  std::lock_guard lock(lock_);
  if (first == end || last_chunk_) return 0;
  if (!chunks_.empty() && chunks_.back().received < chunks_.back().size)
    return take_chunk_data(first, end);

  const std::size_t before = chunk_header_.size();
  const auto count = static_cast<std::size_t>(end - first);
  if (before + count > kMaxChunkHeader) {
    // A stream that never forms a chunk line: end the message here and give
    // this call's bytes back to the framer, which looks for the next message.
    last_chunk_ = true;
    chunk_header_.clear();
    HTTP_LOG(500) << "tag(" << static_cast<const void*>(this)
                  << ") chunked message ended: no chunk line in " << before + count
                  << " bytes, msgId=0x" << std::hex << inner_->id();
    return 0;
  }
  chunk_header_.insert(chunk_header_.end(), first, end);
  const char* begin = chunk_header_.data();
  const char* stop = begin + chunk_header_.size();
  const char* start = match_empty_lines(begin, stop);
  if (!start) start = begin;

  bool recognised = false;
  std::uint32_t size = 0;
  const char* header_end = nullptr;
  chunk_data last;
  const parse_result end_chunk = parse_last_chunk(start, stop, last);
  if (end_chunk.matched) {
    recognised = true;
    header_end = end_chunk.stop;
    if (!last.trailers.empty()) {
      trailer_text_.clear();
      put_fields(trailer_text_, ordered(fields_of(last.trailers)));
    }
  } else if (end_chunk.stop != stop && !end_chunk.reached_end) {
    chunk_data line;
    const parse_result size_line = parse_chunk_size(start, stop, line);
    if (size_line.matched) {
      recognised = true;
      size = line.size;
      header_end = size_line.stop;
    }
  }
  if (!recognised) return static_cast<std::uint32_t>(count);  // they wait in the buffer

  const char* call_start = begin + before;
  if (header_end < call_start) {
    // The line ended inside bytes an earlier call already took (a line end
    // the grammar reads differently once more bytes arrive). What follows it
    // there is body data of this chunk, or after a last chunk is handed back
    // together with this call's bytes.
    const std::vector<char> again(header_end, stop);
    const auto leftover = static_cast<std::size_t>(call_start - header_end);
    chunk_header_.clear();
    if (size == 0) {
      last_chunk_ = true;
      return 0;
    }
    chunks_.push_back(chunk{size, 0, 0});
    std::size_t done = 0;
    while (done < again.size() && !last_chunk_) {
      const std::uint32_t n = append_body(again.data() + done, again.data() + again.size());
      if (n == 0) break;
      done += n;
    }
    return done > leftover ? static_cast<std::uint32_t>(done - leftover) : 0;
  }
  const auto consumed = static_cast<std::uint32_t>(header_end - call_start);
  chunk_header_.clear();
  if (size == 0) {
    last_chunk_ = true;
    return consumed;
  }
  chunks_.push_back(chunk{size, 0, 0});
  return consumed + take_chunk_data(first + consumed, end);
}

std::uint32_t chunked_message::write_body(const char* first, const char* end) {
  std::lock_guard lock(lock_);
  const auto n = static_cast<std::uint32_t>(end - first);
  chunks_.push_back(chunk{n, n, 0});
  inner_->body().append(first, n);
  return n;
}

bool chunked_message::read_out(read_range* range, std::vector<char>& out) {
  std::lock_guard lock(lock_);
  out.clear();
  generic_message::read_parts parts;
  inner_->read_pieces(range, parts);
  const bool produced = !parts.header.empty() || !parts.body.empty();
  out = std::move(parts.header);
  if (!parts.body.empty()) {
    char size[16];
    std::snprintf(size, sizeof(size), "%x\r\n", static_cast<unsigned>(parts.body.size()));
    put(out, size);
    out.insert(out.end(), parts.body.begin(), parts.body.end());
    put(out, "\r\n");
  }
  // A ranged read that produced nothing adds no last chunk either: it was
  // written by the read that reached the end.
  const bool last =
      !range || (produced && last_chunk_ && (parts.body_to_end || parts.at_empty_body));
  if (last) {
    put(out, "0\r\n");
    if (trailer_text_.empty()) {
      put(out, "\r\n");
    } else {
      out.insert(out.end(), trailer_text_.begin(), trailer_text_.end());
    }
  }
  return !out.empty();
}

}  // namespace http
