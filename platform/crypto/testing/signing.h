// Test support: a small PKI made with the openssl command, PE images built
// from the PE/COFF layout, images signed by osslsigncode and catalogs signed
// by openssl cms.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace platform::crypto::signing_testing {

using Bytes = std::vector<std::uint8_t>;

// A one-section PE32 or PE32+ image of 0x400 bytes; `fill` sets its code bytes.
Bytes BuildPe(bool pe32plus, std::uint8_t fill);
void WriteFile(const std::filesystem::path& path, const Bytes& bytes);
Bytes ReadFile(const std::filesystem::path& path);
Bytes FlatDigest(const Bytes& data, const char* algorithm);

// Runs a shell command; fails the current test when it exits non-zero.
std::string Run(const std::string& command);

class Pki {
 public:
  // A root CA and a code-signing leaf under it, in `folder`.
  explicit Pki(std::filesystem::path folder);

  Bytes RootDer() const;
  Bytes LeafDer() const;
  // Signs with osslsigncode ("sha1" / "sha256"); program name and URL set;
  // the root travels in the signature too. `extra` is added to the command.
  Bytes SignPe(const Bytes& image, const std::string& digest, const std::string& extra = "") const;
  // The digest osslsigncode computes for a signed image (upper-case hex).
  std::string PeerDigest(const Bytes& signed_image) const;
  // A trust list of UTF-16LE member tags, signed as PKCS #7 with the
  // catalog content type.
  Bytes SignCatalog(const std::vector<std::wstring>& tags) const;

  // A time-stamping certificate (critical time-stamping usage) issued by the
  // root, or self-signed by a stranger: "tsa-chain.pem" (the certificate,
  // then the root when issued by it) and "tsa.key" in the folder.
  void MakeTimeStampingCertificate(bool under_root) const;
  std::filesystem::path TimeStampingChain() const { return folder_ / "tsa-chain.pem"; }
  std::filesystem::path TimeStampingKey() const { return folder_ / "tsa.key"; }

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace platform::crypto::signing_testing
