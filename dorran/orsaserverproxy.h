// The central-server client of the server agent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tool/crypt/secure_buffer.h"

namespace web::json {
class value;
}  // namespace web::json

namespace platform::crypto {
struct CERT_CONTEXT;
}  // namespace platform::crypto

namespace tool::crypt {
class key_handle;
}  // namespace tool::crypt

namespace VELTA::Agents {

class HostDescription;
struct LocalTaskState;
struct LocalSettingsState;

class OrsaServerProxy {
 public:
  // {"agent": the host object, key: value}: every request body's envelope.
  static web::json::value WriteHostDescription(const HostDescription& description,
                                               const std::string& key,
                                               const web::json::value& value);
  // The task synchronisation body ("tasks") and one of its elements.
  static web::json::value WriteTasksArray(const HostDescription& description,
                                          const std::vector<LocalTaskState>& tasks);
  static web::json::value WriteTaskStateEntry(const LocalTaskState& task);
  // The settings synchronisation body ("settings") and one of its elements.
  static web::json::value WriteSettingsArray(const HostDescription& description,
                                             const std::vector<LocalSettingsState>& settings);
  static web::json::value WriteSettingsStateEntry(const LocalSettingsState& state);

  // The compact UTF-8 text of a server reply for the log, every string value
  // of a "password" member (at any depth) replaced by "*".
  static std::string MaskPasswords(const web::json::value& reply);

  // Wire names of the task states and of the settings states.
  static const wchar_t* TaskStateName(std::int32_t state);
  static const wchar_t* SettingsStateName(std::uint32_t state);
};

// The secret helpers of the proxy.
//
// The product's private settings key, fetched for one use over the control
// interface (trusted registration, procedure 1), unprotected and imported into
// an ephemeral context; the unprotected blob is wiped on every path.
tool::crypt::key_handle LoadProductPrivateKey();
// A value the main service encrypted under its settings key; empty for an
// empty input (no call made) and when any step fails (one error line).
tool::secure_buffer DecryptByProductKey(const std::vector<std::uint8_t>& encrypted);
// SHA-1 of the certificate's SubjectPublicKeyInfo; error::win32exception on failure.
std::vector<std::uint8_t> HashPublicKey(const platform::crypto::CERT_CONTEXT* certificate);
// The deleter of certificate store handles: a failed close is logged.
void CloseCertificateStore(void* store);

}  // namespace VELTA::Agents
