// What a socket asks of the security channel that wraps its bytes: one
// record per piece of plaintext out, the plaintext of the records that came
// in, and the socket it runs on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace web {
class io_data;
class socket;
}  // namespace web

namespace tls {

class security_channel {
 public:
  // One encrypted record, inside the channel's own send buffer.
  struct record {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
  };

  virtual ~security_channel() = default;
  // Encrypts [begin, end) (at most one record's worth) into `out`.
  virtual void encrypt(record& out, const std::uint8_t* begin, const std::uint8_t* end) = 0;
  // Appends the ciphertext [begin, end) to what the channel keeps and
  // decrypts at most one record into `out`; true when it produced data (the
  // caller then calls again with no input until it answers false).
  virtual bool decrypt(const std::uint8_t* begin, const std::uint8_t* end, web::io_data& out) = 0;
  // The socket the channel runs on.
  virtual void bind(web::socket* socket) = 0;
};

}  // namespace tls
