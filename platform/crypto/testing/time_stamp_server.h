// Test support: a time-stamping authority on a loopback HTTP port, for signing
// with osslsigncode's "-t" (Authenticode time-stamp protocol: a base64 request
// answered by a base64 PKCS #7 whose signer info becomes the PKCS #9
// counter-signature) and "-ts" (RFC 3161: application/timestamp-query answered
// by a DER time-stamp response). Both are signed with the given certificate
// and key at the time set, so a test decides what the stamp says.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace platform::crypto::signing_testing {

class TimeStampServer {
 public:
  // `chain_pem`: the signing certificate first, then the ones to carry;
  // `key_pem`: its private key. Listens on 127.0.0.1 at a free port.
  TimeStampServer(const std::filesystem::path& chain_pem, const std::filesystem::path& key_pem);
  ~TimeStampServer();
  TimeStampServer(const TimeStampServer&) = delete;
  TimeStampServer& operator=(const TimeStampServer&) = delete;

  // The time the next stamps carry, in seconds since 1970.
  void SetTime(std::int64_t unix_seconds) { time_ = unix_seconds; }
  // Counter-signatures carry their signing time as an OCTET STRING, which no
  // reader can take for a time.
  void SetUndecodableSigningTime(bool on) { undecodable_time_ = on; }
  // Counter-signatures stamp other bytes than the signature they are put on,
  // as a forged or misplaced one would.
  void SetStampOtherData(bool on) { other_data_ = on; }
  std::string Url() const;
  // Requests answered with a stamp, of either kind.
  int Answered() const { return answered_.load(); }

 private:
  void Serve();
  void Answer(int client);

  std::filesystem::path chain_pem_, key_pem_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<std::int64_t> time_{0};
  std::atomic<bool> undecodable_time_{false};
  std::atomic<bool> other_data_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace platform::crypto::signing_testing
