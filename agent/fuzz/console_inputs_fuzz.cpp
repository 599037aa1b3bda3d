// What the console utility reads from an administrator's files and from the
// service before it changes settings or submits a sample: a server
// certificate to pin (DER, or Base64 text with or without PEM header lines),
// a client certificate as PKCS #12 with its password, a server list of the
// command line, the service's sandbox configuration (the virtual machine a
// sample goes to) and the multitask package it reads back before submitting.
// Every input must be taken or refused with the error the command prints.
//
// Input: a selector byte (0 certificate file, 1 PKCS #12 under the password
// "secret", 2 server list, 3 sandbox configuration, else package), then the
// contents.
#include <cpprest/json.h>

#include <boost/lexical_cast.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "agent/certificate_inputs.h"
#include "agent/sandbox_package.h"
#include "agent/server_list.h"
#include "platform/base/testing/process_host_root.h"
#include "platform/fs/file.h"

namespace {

void Certificate(const std::vector<std::uint8_t>& bytes) {
  if (platform::fs::WriteFileBytes(L"C:\\server.cer", bytes.data(), bytes.size()) != ERROR_SUCCESS)
    return;
  try {
    const auto pin = agent::AcceptPinnedCertificate(L"C:\\server.cer");
    if (pin.empty()) std::abort();
  } catch (const std::exception&) {
    // Refused with its message.
  }
}

void Pkcs12(const std::vector<std::uint8_t>& bytes) {
  try {
    agent::ValidateClientCertificate(bytes, L"secret");
  } catch (const std::exception&) {
  }
  try {
    agent::ValidateCertificateOpenSsl(bytes, L"secret");
  } catch (const std::exception&) {
  }
}

void Servers(const std::vector<std::uint8_t>& bytes) {
  try {
    (void)agent::ParseServerList(std::string(bytes.begin(), bytes.end()));
  } catch (const boost::bad_lexical_cast&) {
    // A port that is no number.
  }
}

void SandboxConfiguration(const std::vector<std::uint8_t>& bytes) {
  try {
    (void)sandboxlib::first_vm_id(bytes);
  } catch (const web::json::json_exception&) {
    // The submission ends with the library's error.
  }
}

void Package(const std::vector<std::uint8_t>& bytes) {
  if (platform::fs::WriteFileBytes(L"C:\\package.tar", bytes.data(), bytes.size()) !=
      ERROR_SUCCESS)
    return;
  try {
    for (const auto& [name, digests] : sandboxlib::read_multitask(L"C:\\package.tar"))
      if (digests.first.size() != 16 || digests.second.size() != 32) std::abort();
  } catch (const std::exception&) {
    // A package that does not read is not submitted.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool root = (platform::testing::UseProcessHostRoot("console-inputs-fuzz-"), true);
  (void)root;
  if (size == 0) return 0;
  const std::vector<std::uint8_t> bytes(data + 1, data + size);
  switch (data[0] % 5) {
    case 0:
      Certificate(bytes);
      break;
    case 1:
      Pkcs12(bytes);
      break;
    case 2:
      Servers(bytes);
      break;
    case 3:
      SandboxConfiguration(bytes);
      break;
    default:
      Package(bytes);
      break;
  }
  return 0;
}
