// The TLS library's side of an agent's certificates, for systems older than
// Windows 6.0, where the TLS library itself takes the client certificate out
// of the PKCS #12 blob of the settings and decides on the server's
// certificate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

struct x509_st;

namespace agent::utils {

// A system error carrying a code and exactly the given text.
class TextSystemError : public std::system_error {
 public:
  TextSystemError(int code, std::string text)
      : std::system_error(code, std::generic_category()), text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// The first queued OpenSSL error as code and text (at most 128 characters);
// the queue is emptied.
class OpenSslError : public TextSystemError {
 public:
  OpenSslError();

 private:
  explicit OpenSslError(std::pair<unsigned long, std::string> taken);
};

using X509Ptr = std::shared_ptr<x509_st>;

// Throws OpenSslError when the text holds no certificate.
X509Ptr LoadX509FromPem(const std::string& pem);

}  // namespace agent::utils

namespace certificates {

// The code every failure of the client certificate's set-up carries: a
// connect reports the agent's certificate as refused.
inline constexpr int kClientCertificateRefused = 401;

// A client certificate and its private key as DER bytes (the key wiped when
// it goes), for systems that take them from the settings without CryptoAPI.
struct DerKeyPair {
  std::vector<std::uint8_t> certificate;
  std::vector<std::uint8_t> private_key;
  DerKeyPair() = default;
  DerKeyPair(const DerKeyPair&) = default;
  DerKeyPair& operator=(const DerKeyPair&) = default;
  ~DerKeyPair();
};

// Base64 decoded group by group of four characters: "=" and characters of
// 0x80 or above are skipped, other characters outside the alphabet count as
// 0, bits left at the end of a group are dropped.
std::vector<std::uint8_t> DecodeBase64Leniently(std::string_view text);

// The private key and certificate of a PKCS #12 blob as DER. Every failure
// is a TextSystemError of code kClientCertificateRefused.
DerKeyPair ParsePkcs12(const std::vector<std::uint8_t>& blob, const std::string& password);

// The pinned certificate as the TLS library holds it, from DER or Base64
// text; throws OpenSslError, or a TextSystemError of code 87 (invalid
// parameter) when it cannot be decoded at all.
agent::utils::X509Ptr PinnedX509(const std::vector<std::uint8_t>& pinned);

// The verification of these systems with a pin: only the pinned certificate
// is taken for the server's (an empty DER: none was presented). Each answer
// is reported as (level, text).
bool VerifyPinnedX509(const agent::utils::X509Ptr& pinned,
                      const std::vector<std::uint8_t>& server_der,
                      const std::function<void(int, const std::string&)>& log);

}  // namespace certificates
