#include "tool/tls/testing/openssl_peer.h"

#include <fstream>

#include "platform/crypto/string_encoding.h"

namespace tls::testing {

namespace {

std::vector<std::string> WithProgram(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/openssl");
  return args;
}

}  // namespace

OpensslPeer::OpensslPeer(std::vector<std::string> args)
    : child_(WithProgram(std::move(args)), true) {}

OpensslPeer::~OpensslPeer() {
  child_.Kill();
  child_.Stop();
}

std::optional<std::string> OpensslPeer::WaitFor(const std::string& text,
                                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = child_.ReadLine(left);
    if (!line) return std::nullopt;
    log_ += *line + "\n";
    if (line->find(text) != std::string::npos) return line;
  }
}

std::uint16_t OpensslPeer::AcceptedPort() {
  const auto line = WaitFor("ACCEPT");
  if (!line) return 0;
  return static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
}

void WritePem(platform::crypto::PCCERT_CONTEXT certificate, const std::string& path) {
  namespace pc = platform::crypto;
  DWORD size = 0;
  pc::CryptBinaryToStringA(certificate->pbCertEncoded, certificate->cbCertEncoded,
                           pc::CRYPT_STRING_BASE64, nullptr, &size);
  std::string text(size, '\0');
  pc::CryptBinaryToStringA(certificate->pbCertEncoded, certificate->cbCertEncoded,
                           pc::CRYPT_STRING_BASE64, text.data(), &size);
  text.resize(size);
  std::ofstream(path) << "-----BEGIN CERTIFICATE-----\n" << text << "-----END CERTIFICATE-----\n";
}

bool MakeSelfSignedPem(const std::string& certificate_path, const std::string& key_path) {
  platform::testing::ChildProcess req({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048",
                                       "-nodes", "-keyout", key_path, "-out", certificate_path,
                                       "-days", "2", "-subj", "/CN=localhost"},
                                      true);
  return req.Stop() == 0;
}

}  // namespace tls::testing
