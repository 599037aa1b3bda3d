#include "tool/http/analyzer.h"

#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "tool/http/body_store.h"
#include "tool/http/grammar.h"
#include "tool/http/message.h"
#include "tool/web/io_data.h"
#include "tool/web/passthrough.h"

namespace http {

namespace {

constexpr std::string_view kBasicMethods[] = {"OPTIONS", "GET",   "HEAD",    "POST", "PUT",
                                              "DELETE",  "TRACE", "CONNECT", "PATCH"};

bool is_basic_method_prefix(const char* start, const char* end) {
  const auto n = static_cast<std::size_t>(end - start);
  for (std::string_view method : kBasicMethods) {
    if (n < method.size() && header_name_equal(std::string_view(start, n), method.substr(0, n)))
      return true;
  }
  return false;
}

int classify_request(const request_data& d, const parse_result& r, const char* start,
                     const char* end) {
  if (r.matched) return header_complete;
  if (!d.method.set() && is_basic_method_prefix(start, end)) return undecided;
  if (r.stop == start || !d.method.set()) return not_http;
  if (!d.uri.set() && r.stop < end) {
    const char* p = match_blanks(r.stop, end);
    if (!p) return not_http;
    const char* stop = nullptr;
    if (p < end && !match_uri_and_blanks(p, end, &stop) && stop < end) return not_http;
  }
  if (r.stop < end && !d.version.set() && d.protocol.set()) {
    const char* stop = nullptr;
    if (!match_protocol_version(r.stop, end, d.protocol.view(), &stop) && stop < end)
      return not_http;
  }
  if (d.uri.set() && !d.version.set() && !d.protocol.set() && r.stop < end &&
      (*r.stop == '\r' || *r.stop == '\n'))
    return not_http;
  return undecided;
}

int classify_response(const response_data& d, const parse_result& r, const char* start,
                      const char* end) {
  if (r.matched) return header_complete;
  if (r.stop == start) return not_http;
  if (d.version.set() || (r.stop - start < 6 && r.stop == end)) return undecided;
  return not_http;
}

// Content-Length: blanks skipped, digits up to the first other byte,
// saturating at 4294967295.
std::uint32_t length_value(std::string_view text) {
  std::size_t p = 0;
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
  std::uint64_t value = 0;
  for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p) {
    value = value * 10 + static_cast<unsigned>(text[p] - '0');
    if (value >= kUnknownLength) return kUnknownLength;
  }
  return static_cast<std::uint32_t>(value);
}

bool contains_ignoring_case(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (header_name_equal(text.substr(i, part.size()), part)) return true;
  }
  return false;
}

bool is_chunked(const header_map& headers) {
  const range* coding = find_header(headers, "Transfer-Encoding");
  return coding && header_name_equal(coding->view(), "chunked");
}

// The fields of the message's header text: the framer's own parse of the
// same bytes when there is one, else a parse of the text. A parse that
// matched a whole header looked at no byte past the header's end, so
// parsing the copy again would give these very fields.
template <class Data, class Parse>
Data fields_of_text(Data* parsed, const char* first, const std::vector<char>& text, Parse parse) {
  Data data;
  if (parsed) {
    data = std::move(*parsed);
    move_ranges(data, first, text.data());
  } else {
    parse(text.data(), text.data() + text.size(), data);
  }
  return data;
}

// The message for the header bytes [first, end); `parsed_request` or
// `parsed_response` (or neither) is a whole-header match of these bytes by
// the grammar of the message's type, whose headers made `parsed_chunked`.
std::shared_ptr<message> create_message(int type, std::uint32_t length, const char* first,
                                        const char* end, std::uint32_t method,
                                        request_data* parsed_request,
                                        response_data* parsed_response, bool parsed_chunked) {
  std::vector<char> text(first, end);
  std::shared_ptr<generic_message> created;
  bool chunked = false;
  if (type == message::kRequest) {
    const bool parsed = parsed_request != nullptr;
    request_data data = fields_of_text(parsed_request, first, text, parse_request);
    chunked = parsed ? parsed_chunked : is_chunked(data.headers);
    // A chunked body has no announced length, whatever the headers said.
    auto store = make_body_store(chunked ? kUnknownLength : length);
    created = std::make_shared<request_message>(std::move(data), std::move(text), std::move(store),
                                                length);
  } else if (type == message::kResponse) {
    const bool parsed = parsed_response != nullptr;
    response_data data = fields_of_text(parsed_response, first, text, parse_response);
    chunked = parsed ? parsed_chunked : is_chunked(data.headers);
    auto store = make_body_store(chunked ? kUnknownLength : length);
    created = std::make_shared<response_message>(std::move(data), std::move(text), std::move(store),
                                                 length, method);
  } else {
    throw std::runtime_error("http message type is undefined");
  }
  if (chunked) return std::make_shared<chunked_message>(std::move(created));
  return created;
}

}  // namespace

void stream_error::passthough_stream::operator()(const char* first, const char* end) const {
  if (processor) processor->send_unprocessed(direction, first, end);
}

int classify_request_at(const char* start, const char* end) {
  request_data data;
  const parse_result r = parse_request(start, end, data);
  return classify_request(data, r, start, end);
}

int classify_response_at(const char* start, const char* end) {
  response_data data;
  const parse_result r = parse_response(start, end, data);
  return classify_response(data, r, start, end);
}

namespace {

// Whether a request can start with this byte: the first letter of a method
// name (exact case), or of a basic method in any case (a prefix of one).
bool may_start_request(unsigned char c) {
  switch (c) {
    case 'G':
    case 'O':
    case 'H':
    case 'P':
    case 'D':
    case 'T':
    case 'C':
    case 'B':
    case 'L':
    case 'M':
    case 'N':
    case 'S':
    case 'U':
    case 'X':
    case 'V':
    case 'R':
    case 'g':
    case 'o':
    case 'h':
    case 'p':
    case 'd':
    case 't':
    case 'c':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::size_t resync_distance(const char* first, const char* end) {
  for (const char* p = first; p < end; ++p) {
    if (!may_start_request(static_cast<unsigned char>(*p))) continue;  // never plausible
    if (classify_request_at(p, end) != not_http)
      return static_cast<std::size_t>((end - p < 2 ? end : p) - first);
  }
  for (const char* p = first; p < end; ++p) {
    if (*p == 'H' && classify_response_at(p, end) != not_http)
      return static_cast<std::size_t>(p - first);
  }
  return static_cast<std::size_t>(end - first);
}

analyzer::analyzer() : buffer_(kBufferSize), passthrough_(stream_error::nothing_todo()) {}

analyzer::analyzer(support_persistent* pairing, std::uint32_t direction,
                   web::passthrough* processor)
    : buffer_(kBufferSize),
      pairing_(pairing),
      passthrough_(stream_error::passthough_stream{direction, processor}) {}

analyzer::~analyzer() = default;

std::unique_ptr<analyzer> analyzer::clone() const {
  std::lock_guard lock(lock_);
  auto copy = std::make_unique<analyzer>();
  copy->pairing_ = pairing_;
  return copy;
}

support_persistent* analyzer::set_pairing(support_persistent* pairing) {
  std::lock_guard lock(lock_);
  return std::exchange(pairing_, pairing);
}

void analyzer::append(const char* first, const char* end) {
  std::lock_guard lock(lock_);
  if (offered_) keep_offered();
  // The bytes framed since the last append leave the buffer now, in one move.
  if (framed_ > 0) {
    buffer_.eraise(buffer_.begin(), buffer_.begin() + framed_);
    framed_ = 0;
  }
  buffer_.append(first, end);
}

void analyzer::offer(const char* first, const char* end) {
  std::lock_guard lock(lock_);
  if (offered_) keep_offered();
  if (buffer_.size() > framed_ || first == end) {
    // Bytes already buffered come first: the new ones join them.
    append(first, end);
    return;
  }
  buffer_.clear();
  framed_ = 0;
  offered_ = first;
  offered_end_ = end;
}

void analyzer::keep_offered() {
  std::lock_guard lock(lock_);
  if (!offered_) return;
  const char* first = std::exchange(offered_, nullptr);
  const char* end = std::exchange(offered_end_, nullptr);
  // The buffer is empty while bytes are offered.
  buffer_.append(first, end);
}

std::size_t analyzer::buffered() const {
  std::lock_guard lock(lock_);
  if (offered_) return static_cast<std::size_t>(offered_end_ - offered_);
  return buffer_.size() - framed_;
}

int analyzer::detect(const char* first, const char* end) const {
  const char* start = match_empty_lines(first, end);
  if (!start) start = first;
  int verdict = classify_request_at(start, end);
  if (verdict == not_http) {
    request_data generic;
    if (parse_generic_request(start, end, generic).matched &&
        method_code(generic.method.view()) != 0)
      verdict = header_complete;
  }
  return verdict;
}

void analyzer::continue_message(message& current) {
  frame(&current, false);
}

std::shared_ptr<message> analyzer::next_message(bool end_of_stream) {
  return frame(nullptr, end_of_stream);
}

std::shared_ptr<message> analyzer::frame(message* current, bool end_of_stream) {
  std::lock_guard lock(lock_);
  std::shared_ptr<message> created;
  // Offered bytes are framed where they lie; the buffer is empty then.
  const char* position = offered_ ? offered_ : buffer_.begin() + framed_;
  const char* const end = offered_ ? offered_end_ : buffer_.end();
  if (position == end) return created;
  message* feeding = current;
  bool complete = feeding && feeding->complete();
  bool stop = false;
  while (!complete && !stop) {
    if (feeding) {
      const std::uint32_t n = feeding->append_body(position, end);
      position += n;
      complete = feeding->complete();
      if (n == 0) break;  // the body takes nothing more now
    } else {
      step_result result = step(position, end, end_of_stream);
      if (result.created) {
        position += result.consumed;
        created = std::move(result.created);
        feeding = created.get();
        complete = feeding->complete();
      } else {
        stop = result.consumed == 0;
        position += result.consumed;
      }
    }
    if (position == end) break;
  }
  if (offered_) {
    offered_ = position;
    return created;
  }
  // Consumed bytes are removed: at once when nothing is left behind them,
  // else by the next append, so that a buffer holding several messages is
  // not moved down once per message.
  if (position == buffer_.end()) {
    buffer_.clear();
    framed_ = 0;
  } else {
    framed_ = static_cast<std::size_t>(position - buffer_.begin());
  }
  return created;
}

analyzer::step_result analyzer::step(const char* first, const char* end, bool end_of_stream) {
  step_result result;
  const char* start = match_empty_lines(first, end);
  if (!start) start = first;
  const auto empty_lines = static_cast<std::size_t>(start - first);

  int type = 0;
  std::uint32_t method = 0;
  const char* header_end = nullptr;
  const header_map* headers = nullptr;
  std::int32_t status = 0;
  std::string_view reason;

  request_data request;
  response_data response;
  // The parse a message can take over (see create_message).
  request_data* matched_request = nullptr;
  response_data* matched_response = nullptr;
  const parse_result by_request = parse_request(start, end, request);
  const int c = classify_request(request, by_request, start, end);
  if (c == header_complete) {
    type = message::kRequest;
    method = method_code(request.method.view());
    header_end = by_request.stop;
    headers = &request.headers;
    matched_request = &request;
  } else {
    const parse_result by_response = parse_response(start, end, response);
    const int g = classify_response(response, by_response, start, end);
    if (g == header_complete || (g == undecided && end_of_stream && !response.headers.empty())) {
      type = message::kResponse;
      header_end = by_response.stop;
      headers = &response.headers;
      status = response.status_code;
      reason = response.reason.view();
      if (by_response.matched) matched_response = &response;
    } else if (g == not_http && c == not_http) {
      request_data generic;
      const parse_result by_generic = parse_generic_request(start, end, generic);
      if (by_generic.matched) {
        type = message::kRequest;
        method = method_code(generic.method.view());
        header_end = by_generic.stop;
        request = std::move(generic);
        headers = &request.headers;
      } else {
        const std::size_t n = resync_distance(first, end);
        result.consumed = n;
        if (n > 0) {
          result.skipped = true;
          passthrough_(first, first + n);
        }
        return result;
      }
    }
  }
  if (type == 0) {
    result.consumed = empty_lines;
    return result;
  }

  if (pairing_) {
    if (type == message::kRequest) {
      pairing_->push_request(method);
    } else {
      method = pairing_->pop_request(status);
    }
  }

  std::uint32_t length = 0;
  bool given = false;
  const range* content_length = find_header(*headers, "Content-Length");
  const range* coding = find_header(*headers, "Transfer-Encoding");
  if (content_length && !coding) {
    length = length_value(content_length->view());
    given = true;
  }
  if (type == message::kResponse) {
    if (method == 3) {  // HEAD
      length = 0;
      given = true;
    }
    if (length == 0 && !given) {
      if ((status < 100 || status > 199) && status != 204 && status != 304) length = kUnknownLength;
      if (status == 200 && contains_ignoring_case(reason, "connection established")) length = 0;
    }
  }

  result.created =
      create_message(type, length, start, header_end, method, matched_request, matched_response,
                     coding && header_name_equal(coding->view(), "chunked"));
  std::size_t body = 0;
  const auto available = static_cast<std::uint64_t>(end - header_end);
  const auto k = static_cast<std::size_t>(available < length ? available : length);
  if (k > 0) body = result.created->append_body(header_end, header_end + k);
  result.consumed = empty_lines + static_cast<std::size_t>(header_end - start) + body;
  return result;
}

}  // namespace http
