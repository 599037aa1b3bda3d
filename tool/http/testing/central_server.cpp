#include "tool/http/testing/central_server.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/base/testing/child_process.h"
#include "platform/base/testing/command_output.h"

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

std::string CentralServer::Control(const std::string& path, const std::string& json) const {
  const std::string url = "http://127.0.0.1:" + std::to_string(control_) + path;
  if (json.empty()) {
    return Shell(
        "python3 -c \"import urllib.request,sys;sys.stdout.write(urllib.request.urlopen("
        "sys.argv[1],timeout=30).read().decode())\" '" +
        url + "'");
  }
  // The document goes through a file: a forced answer can be larger than one
  // argument of a command may be, and may hold any character.
  static std::atomic<unsigned> documents{0};
  const std::filesystem::path name =
      std::filesystem::temp_directory_path() /
      ("central_control_" + std::to_string(control_) + "_" + std::to_string(++documents));
  std::ofstream(name, std::ios::binary) << json;
  const std::string out = Shell(
      "python3 -c \"import urllib.request,sys;urllib.request.urlopen(urllib.request.Request("
      "sys.argv[1],data=sys.stdin.buffer.read()),timeout=30);sys.stdout.write('ok')\" '" +
      url + "' < '" + name.string() + "'");
  std::error_code ec;
  std::filesystem::remove(name, ec);
  return out;
}

}  // namespace http::testing
