#include "tool/http/testing/central_server.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/base/testing/child_process.h"
#include "platform/base/testing/command_output.h"
#include "platform/base/testing/loopback_port.h"

namespace http::testing {

std::string Shell(const std::string& command) {
  return platform::testing::CommandOutput(command.c_str()).value_or("");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void MakeClientAuthority(const std::string& folder) {
  Shell("cd '" + folder +
        "'"
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem"
        " -subj /CN=test-ca -days 2 2>/dev/null"
        " && openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr"
        " -subj /CN=agent 2>/dev/null"
        " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out client.pem -days 2 2>/dev/null"
        " && openssl pkcs12 -export -in client.pem -inkey client.key -out client.p12"
        " -passout pass: 2>/dev/null"
        " && openssl pkcs12 -export -in client.pem -inkey client.key -out secret.p12"
        " -passout pass:secret 2>/dev/null");
}

CentralServer::CentralServer(const std::string& script, const std::string& cert,
                             const std::string& key, const std::string& client_ca,
                             const std::string& host) {
  std::vector<std::string> args{"/usr/bin/python3", script, "--cert", cert, "--key",
                                key, "--host", host, "--end-with-input"};
  if (!client_ca.empty()) args.insert(args.end(), {"--client-ca", client_ca});
  process_ = std::make_unique<platform::testing::ChildProcess>(std::move(args));
  // The first line names both ports once the server listens.
  const auto line = process_->ReadLine(std::chrono::seconds(60));
  int https = 0;
  if (line && std::sscanf(line->c_str(), "https=%d control=%d", &https, &control_) == 2)
    https_ = static_cast<std::uint32_t>(https);
  else
    control_ = 0;
}

CentralServer::~CentralServer() {
  process_->Kill();
  process_->Stop();
}

// Made in this process, not by a client program started for each call: a
// test makes hundreds of calls.
std::string CentralServer::Control(const std::string& path, const std::string& json) const {
  if (json.empty())
    return platform::testing::HttpExchange(control_, "GET", path, "").value_or("");
  return platform::testing::HttpExchange(control_, "POST", path, json) ? "ok" : "";
}

}  // namespace http::testing
