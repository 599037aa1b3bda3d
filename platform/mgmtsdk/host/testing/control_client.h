// A client of nodrel-host's control socket for tests: one request line out,
// one answer line back.
#pragma once

#include <filesystem>
#include <string>

#include "platform/mgmtsdk/host/json_document.h"

namespace nodrel::host::testing {

class ControlClient {
 public:
  // Connects; connected() tells whether it did.
  explicit ControlClient(const std::filesystem::path& socket);
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends the text and a newline, reads one answer line; empty when the host
  // closed the connection.
  std::string Line(const std::string& text);
  // The answer of {"object", "op", "args"} as a document (null when none came).
  Json Request(const std::string& object, const std::string& op, const std::string& args = "{}");

 private:
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace nodrel::host::testing
