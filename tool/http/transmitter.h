// What stands between a framed message and the application: the skip rules
// that pick out streams to hand on piece by piece, the transmitter that sends
// a message on through the processor's sink, and the request object the
// application receives, which can also answer with a canned 502 response.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "tool/http/message.h"

namespace http {

// The object that really sends bytes on (inside a proxy); none in this system.
class sink {
 public:
  // Answers the bytes sent; `flag` is always 1.
  virtual std::uint32_t send(std::uint32_t direction, const char* first, const char* end,
                             int flag) = 0;
  virtual ~sink() = default;
};

class transmitter {
 public:
  // `progress` (may be null) is where a skipped message's sending stands; it
  // allows sending a message that is not complete yet. The pending count is
  // held for the transmitter's life.
  transmitter(sink* out, std::atomic<long>* pending, std::uint64_t connection_key,
              read_range* progress);
  ~transmitter();
  transmitter(const transmitter&) = delete;
  transmitter& operator=(const transmitter&) = delete;

  // Throws std::runtime_error "message is incomplete" for an incomplete
  // message without progress record, error::win32exception on a short send.
  void transmit(message& m);
  std::uint64_t connection_key() const { return key_; }

 private:
  sink* sink_;
  std::atomic<long>* pending_;
  std::uint64_t key_;
  read_range* progress_;
  bool partial_;
};

class application_request {
 public:
  virtual std::shared_ptr<http::message> message() = 0;
  virtual void transmit(http::message& m) = 0;
  virtual void transmit_shared(const std::shared_ptr<http::message>& m) = 0;
  // Answers with the canned 502 response carrying `text` as its body.
  virtual void respond(int code, std::string_view text) = 0;
  virtual void respond_ref(const int& code, std::string_view text) = 0;
  virtual std::uint64_t connection_key() = 0;
  virtual ~application_request() = default;
};

class async_request : public application_request {
 public:
  async_request(std::shared_ptr<http::message> m, std::shared_ptr<transmitter> sender);

  std::shared_ptr<http::message> message() override { return message_; }
  void transmit(http::message& m) override { transmitter_->transmit(m); }
  void transmit_shared(const std::shared_ptr<http::message>& m) override { transmit(*m); }
  void respond(int code, std::string_view text) override;
  void respond_ref(const int& code, std::string_view text) override { respond(code, text); }
  std::uint64_t connection_key() override { return transmitter_->connection_key(); }

 private:
  std::shared_ptr<http::message> message_;
  std::shared_ptr<transmitter> transmitter_;
};

// The verdict on one framed message: is it a stream to hand on piece by piece?
class skip_application : public message_visitor {
 public:
  explicit skip_application(http::message& m);
  skip_application(const skip_application&) = delete;
  skip_application& operator=(const skip_application&) = delete;

  bool skip() const { return skip_; }

  void handle(http::message&) override {}
  void handle(request_message& m) override;
  void handle(response_message& m) override;

 private:
  bool skip_ = false;
};

// The "502 Bad Gateway" response with `text` as its body.
std::shared_ptr<message> make_canned_response(std::string_view text);

}  // namespace http
