// A client of the local RPC runtime that speaks the frames itself, for tests
// that send what our client never would.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "platform/rpc/marshal.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/wire.h"

namespace platform::rpc::testing {

// Forged contexts, wrong auth fields, truncated frames, calls pipelined on one
// connection.
class RawPeer {
 public:
  explicit RawPeer(const wchar_t* endpoint) { EXPECT_EQ(wire::Connect(endpoint, &fd_), RPC_S_OK); }
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

  void Send(std::uint8_t type, const std::vector<std::uint8_t>& body) {
    EXPECT_EQ(wire::WriteFrame(fd_, type, body), ERROR_SUCCESS);
  }
  void SendBytes(const std::vector<std::uint8_t>& bytes) {
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // The next frame; nullopt when the server closed the connection.
  std::optional<wire::Frame> Read() {
    pollfd p{fd_, POLLIN, 0};
    if (!reader_.Buffered()) {
      EXPECT_EQ(::poll(&p, 1, 10'000), 1) << "no answer";
    }
    wire::Frame frame;
    if (reader_.Read(fd_, &frame) != ERROR_SUCCESS) return std::nullopt;
    return frame;
  }
  bool ClosedByServer() { return !Read().has_value(); }

  static std::vector<std::uint8_t> BindBody(const InterfaceId& id, const GUID& object,
                                            const ContextHandle& association, std::uint32_t service,
                                            std::uint8_t level, std::wstring_view principal = L"") {
    auto uuid = GuidToBytes(id.uuid);
    auto object_bytes = GuidToBytes(object);
    Writer w;
    w.Raw(uuid.data(), 16).U16(id.major).U16(id.minor).Raw(object_bytes.data(), 16);
    w.Raw(association.data(), 16).U32(service).U8(level).U8(3).WideString(principal);
    return w.take();
  }
  static std::vector<std::uint8_t> RequestBody(std::uint32_t call_id, std::uint16_t procedure,
                                               const ContextHandle& context,
                                               const std::vector<std::uint8_t>& in = {}) {
    Writer w;
    w.U32(call_id).U16(procedure).Raw(context.data(), 16).U8(0).Raw(in.data(), in.size());
    return w.take();
  }
  // RESPONSE: call id, status, context.
  struct Response {
    std::uint32_t call_id = 0;
    std::uint32_t status = 0;
    ContextHandle context{};
    std::vector<std::uint8_t> result;
  };
  std::optional<Response> ReadResponse() {
    auto frame = Read();
    if (!frame || frame->type != wire::kResponse) return std::nullopt;
    Reader r(frame->body);
    Response response;
    if (!r.U32(&response.call_id) || !r.U32(&response.status) ||
        !r.Raw(response.context.data(), 16))
      return std::nullopt;
    response.result.assign(frame->body.begin() + 24, frame->body.end());
    return response;
  }

 private:
  int fd_ = -1;
  wire::FrameReader reader_;
};

}  // namespace platform::rpc::testing
