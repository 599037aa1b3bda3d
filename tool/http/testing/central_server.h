// Test support: the fake central server (peers/central_server) over HTTPS
// on a loopback port with the test's certificate, optionally demanding a
// client certificate of a given authority, and its plain-HTTP control
// listener; gone with the object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform::testing {
class ChildProcess;
}

namespace http::testing {

// What the shell command wrote to its standard output.
std::string Shell(const std::string& command);
// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Writes into the folder a test authority ("ca.pem", "ca.key"), a client
// certificate it issued ("client.pem", "client.key") and that certificate
// with its key as PKCS #12 without a password ("client.p12") and with the
// password "secret" ("secret.p12").
void MakeClientAuthority(const std::string& folder);

class CentralServer {
 public:
  // Once made, both ports are known (0 when the server did not start). The
  // HTTPS listener is on `host`, the control listener on 127.0.0.1.
  CentralServer(const std::string& script, const std::string& cert, const std::string& key,
                const std::string& client_ca = {}, const std::string& host = "127.0.0.1");
  ~CentralServer();
  CentralServer(const CentralServer&) = delete;
  CentralServer& operator=(const CentralServer&) = delete;

  std::uint32_t https_port() const { return https_; }
  int control_port() const { return control_; }
  // POSTs the JSON to the control listener (GET when empty) and answers its
  // reply; empty when the call failed.
  std::string Control(const std::string& path, const std::string& json = "") const;

 private:
  std::unique_ptr<platform::testing::ChildProcess> process_;
  std::uint32_t https_ = 0;
  int control_ = 0;
};

}  // namespace http::testing
