#include "tool/http/transmitter.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "tool/http/analyzer.h"
#include "tool/http/grammar.h"
#include "tool/http/http_log.h"
#include "tool/system/error.h"
#include "tool/web/io_memory.h"

namespace http {

namespace {

// Whether the message's content subtype (content_subtype: after the first
// "/" of "Content-Type", parameters included, up to a NUL byte) is one of
// the lower-case names, ignoring case; read where it stands in the header.
bool subtype_one_of(generic_message& m, std::initializer_list<std::string_view> names) {
  const std::optional<std::string_view> type = m.header_value("Content-Type");
  std::string_view subtype;
  if (type) {
    const std::size_t slash = type->find('/');
    if (slash != std::string_view::npos) subtype = type->substr(slash + 1);
  }
  subtype = subtype.substr(0, subtype.find('\0'));
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view name) { return header_name_equal(subtype, name); });
}

constexpr std::string_view kCannedHeader =
    "HTTP/1.1 502 Bad Gateway\r\nServer: zrlw/10.0\r\nContent-Type: text/html\r\n"
    "Content-Length: 0\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n";

}  // namespace

transmitter::transmitter(sink* out, std::atomic<long>* pending, std::uint64_t connection_key,
                         read_range* progress)
    : sink_(out), pending_(pending), key_(connection_key), progress_(progress), partial_(progress) {
  if (pending_) ++*pending_;
}

transmitter::~transmitter() {
  if (pending_) --*pending_;
}

void transmitter::transmit(message& m) {
  if (!m.complete() && !partial_) {
    HTTP_LOG(200) << log_tag(key_) << " transmit failed: message is incomplet, msgId=0x" << std::hex
                  << m.id();
    throw std::runtime_error("message is incomplete");
  }
  if (!sink_) return;
  const std::uint32_t direction = m.type() == message::kRequest ? 0 : 1;
  const char* const to = direction ? "client" : "server";
  std::vector<char> output;
  output.reserve(4096);
  read_range range = progress_ ? *progress_ : read_range{kNoLimit, 0};
  const std::uint32_t old_offset = range.offset;
  while (m.read_out(&range, output)) {
    const auto count = static_cast<std::uint32_t>(output.size());
    HTTP_LOG(500) << log_tag(key_) << " send block of " << count << " bytes to " << to
                  << ", msgId=0x" << std::hex << m.id();
    const std::uint32_t sent =
        sink_->send(direction, output.data(), output.data() + output.size(), 1);
    if (sent != count) {
      const DWORD error = platform::GetLastError();
      HTTP_LOG(200) << log_tag(key_)
                    << " size of sended data less then size of packet, size=" << count
                    << ", error=0x" << std::hex << error << ":\r\n"
                    << hex_dump(output.data(), output.data() + output.size());
      error::throw_win32_error(error, "tool\\http\\transmitter", 63, "");
    }
    output.clear();
  }
  if (progress_) {
    HTTP_LOG(500) << log_tag(key_) << " incomplete data was transmitted [" << old_offset << ", "
                  << range.offset << "] bytes to " << to << ", msgId=0x" << std::hex << m.id();
    *progress_ = range;
  }
}

async_request::async_request(std::shared_ptr<http::message> m, std::shared_ptr<transmitter> sender)
    : message_(std::move(m)), transmitter_(std::move(sender)) {}

void async_request::respond(int, std::string_view text) {
  const std::shared_ptr<http::message> canned = make_canned_response(text);
  transmitter_->transmit(*canned);
}

skip_application::skip_application(http::message& m) {
  m.accept(*this);
}

void skip_application::handle(request_message& m) {
  if (m.header_value("Icy-MetaData")) {
    skip_ = true;
    return;
  }
  skip_ = subtype_one_of(m, {"x-rtsp-tunnelled", "x-vvtk-tunnelled"});
}

void skip_application::handle(response_message& m) {
  if (m.content_length() == kNoLimit && !m.chunked()) {
    skip_ = true;
    return;
  }
  skip_ = subtype_one_of(m, {"vnd.ms.wms-hdr.asfv1", "x-mms-framed", "x-ms-asf", "x-rtsp-tunnelled",
                             "x-vvtk-tunnelled", "mp2t", "vnd.apple.mpegurl", "x-mpegurl", "rpc",
                             "event-stream", "x-mixed-replace"});
}

std::shared_ptr<message> make_canned_response(std::string_view text) {
  analyzer framer;
  framer.append(kCannedHeader.data(), kCannedHeader.data() + kCannedHeader.size());
  std::shared_ptr<message> response = framer.next_message(false);
  if (!response) throw std::runtime_error("http message type is undefined");
  auto body = std::make_unique<web::io_memory>(static_cast<std::uint32_t>(text.size()));
  body->append(text.data(), static_cast<std::uint32_t>(text.size()));
  response->set_body(std::move(body));
  return response;
}

}  // namespace http
