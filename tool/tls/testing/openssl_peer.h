// Test support for the secure channel and its users: openssl s_server or
// s_client as a child process read line by line, PEM files of our
// certificates for it, and a self-signed server certificate of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/testing/child_process.h"
#include "platform/crypto/cert_store.h"

namespace tls::testing {

class OpensslPeer {
 public:
  // "/usr/bin/openssl" with these arguments; its errors join its output.
  explicit OpensslPeer(std::vector<std::string> args);
  ~OpensslPeer();
  OpensslPeer(const OpensslPeer&) = delete;
  OpensslPeer& operator=(const OpensslPeer&) = delete;

  // The first line holding the text (every line read is kept in log()), or
  // nullopt at the time-out or the end of its output.
  std::optional<std::string> WaitFor(const std::string& text,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void Type(const std::string& line) { child_.Send(line); }
  const std::string& log() const { return log_; }
  // The port of s_server's "ACCEPT 127.0.0.1:PORT" line, 0 when none came.
  std::uint16_t AcceptedPort();

 private:
  platform::testing::ChildProcess child_;
  std::string log_;
};

// The certificate as a PEM file openssl reads (-CAfile, -cert).
void WritePem(platform::crypto::PCCERT_CONTEXT certificate, const std::string& path);
// A self-signed certificate for CN=localhost and its key, made by openssl;
// true when both files were written.
bool MakeSelfSignedPem(const std::string& certificate_path, const std::string& key_path);

}  // namespace tls::testing
