/*
 * Holds the option tests, the certificate check and the file readers that the agent's commands
 * share. ApplyNoSwitch relies on IsEnableValue to tell a refused value from one that clears the
 * flag. CheckCertificateTrust builds a chain, has the SSL policy judge it and then sets a few
 * verdicts aside. ReadFileToBuffer opens and closes the handle around ReadOpenFile, which does the
 * sizing and reading. The readers report a failure by a log record and an empty buffer, so the
 * result alone does not tell it from an empty file.
 */
#include "agent/utils.h"

#include <algorithm>
#include <new>

#include "agent/agent_log.h"
#include "platform/base/error.h"
#include "platform/base/handle.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/crypto/chain.h"
#include "platform/crypto/wintrust.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "tool/system/error.h"

namespace agent::utils {

namespace fs = platform::fs;

bool IsEnableValue(const std::wstring& value) {
  return platform::EqualsNoCase(value, L"yes") || platform::EqualsNoCase(value, L"enable");
}

void ApplyNoSwitch(bool& flag, const po::variables_map& vm, const char* name) {
  if (vm.count(name) == 0) return;
  const std::wstring value = vm[name].as<std::wstring>();
  if (IsEnableValue(value)) {
    po::invalid_option_value error(platform::WideToAnsi(value));
    // Gives the library the name for its message, which then reads like "the argument ('Yes') for
    // option 'process' is invalid".
    error.set_option_name(name);
    throw error;
  }
  flag = false;
}

namespace {

namespace crypto = platform::crypto;

constexpr const char* kSource = "agent\\utils";
// Chain flags of the check; the chain engine here accepts and ignores them.
constexpr DWORD kRevocationCheckChainExcludeRoot = 0x40000000;
constexpr DWORD kOptInWeakSignature = 0x00010000;

// The chain freed on every way out.
class Chain {
 public:
  Chain() = default;
  ~Chain() {
    if (chain_ != nullptr) crypto::CertFreeCertificateChain(chain_);
  }
  // A copy would hold the same context, and the two destructors would free it twice.
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;
  // Meant to be filled once: a second chain written through this pointer would replace the first
  // without freeing it.
  crypto::PCCERT_CHAIN_CONTEXT* out() { return &chain_; }
  crypto::PCCERT_CHAIN_CONTEXT get() const { return chain_; }

 private:
  crypto::PCCERT_CHAIN_CONTEXT chain_ = nullptr;
};

}  // namespace

bool CheckCertificateTrust(crypto::PCCERT_CONTEXT certificate, bool allow_untrusted_root) {
  // Raised outside the try block, so the handler below cannot turn it into a plain false.
  if (certificate == nullptr)
    error::throw_win32_error(87, kSource, __LINE__, "Certificate context is invalid");
  try {
    // Writable arrays, because the usage list takes char* and not const char*. The OR match
    // accepts a chain good for any one of the three usages, and the count set below must equal the
    // length of the list.
    char server_auth[] = "1.3.6.1.5.5.7.3.1";
    char server_gated[] = "1.3.6.1.4.1.311.10.3.3";
    char netscape_gated[] = "2.16.840.1.113730.4.1";
    char* usages[] = {server_auth, server_gated, netscape_gated};
    crypto::CERT_CHAIN_PARA para;
    para.RequestedUsage.dwType = crypto::USAGE_MATCH_TYPE_OR;
    para.RequestedUsage.Usage.cUsageIdentifier = 3;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    Chain chain;
    if (!crypto::CertGetCertificateChain(
            nullptr, certificate, nullptr, certificate->hCertStore, &para,
            kRevocationCheckChainExcludeRoot | kOptInWeakSignature, nullptr, chain.out())) {
      AGENT_LOG(200) << "CertGetCertificateChain() failed: error=0x"
                     << Hex(platform::GetLastError());
      return false;
    }
    // A server's certificate, judged as one (the chain already asked for the
    // server-authentication usages); no server name is checked.
    crypto::SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl;
    ssl.dwAuthType = crypto::AUTHTYPE_SERVER;
    crypto::CERT_CHAIN_POLICY_PARA policy;
    policy.pvExtraPolicyPara = &ssl;
    crypto::CERT_CHAIN_POLICY_STATUS status;
    // Success here means only that the policy was evaluated; its verdict is in status.dwError,
    // which the steps below read.
    if (!crypto::CertVerifyCertificateChainPolicy(crypto::CERT_CHAIN_POLICY_SSL, chain.get(),
                                                  &policy, &status)) {
      AGENT_LOG(200) << "CertVerifyCertificateChainPolicy() failed: error=0x"
                     << Hex(platform::GetLastError());
      return false;
    }
    // Each step below clears one exact code. With allow_untrusted_root, an untrusted root becomes
    // 0 and passes, while an expired certificate keeps its code and fails.
    auto code = static_cast<LONG>(status.dwError);
    if (code == crypto::CRYPT_E_REVOCATION_OFFLINE) code = 0;
    if (allow_untrusted_root && code == crypto::CERT_E_UNTRUSTEDROOT) code = 0;
    if (platform::GetOsIdentity().major_version < 6 && code == crypto::TRUST_E_CERT_SIGNATURE) {
      AGENT_LOG(300) << "CertVerifyCertificateChainPolicy() skip error TRUST_E_CERT_SIGNATURE "
                        "for Windows XP";
      code = 0;
    }
    AGENT_LOG(400) << "server certificate " << (code == 0 ? "is trusted" : "is not trusted")
                   << "', status=0x" << Hex(code);
    AGENT_LOG(400) << (code == 0 ? "trusted certificate" : "untrusted certificate");
    return code == 0;
  } catch (const std::exception& e) {
    AGENT_LOG(200) << "check certificate failed: " << e.what();
    return false;
  }
}

// Reads from the handle's current position, so the file pointer must be at the start. For a 3-byte
// file positioned at 1 only 2 bytes arrive, the count differs from the size and the result is
// empty.
std::vector<std::uint8_t> ReadOpenFile(HANDLE file, const std::string& name, std::uint64_t limit) {
  std::vector<std::uint8_t> buffer;
  std::int64_t full_size = 0;
  const bool sized = fs::GetFileSizeEx(file, &full_size) && full_size >= 0 &&
                     full_size <= std::int64_t{0xFFFFFFFE};
  // Meaningful only once sized is known to be true: the size then fits the 32-bit count that a
  // single ReadFile call takes.
  const auto size = static_cast<DWORD>(full_size);
  if (!sized) {
    AGENT_LOG(200) << "Unable to get file size '" << name << "': error=0x"
                   << Hex(platform::GetLastError());
    return buffer;
  }
  // The bound is inclusive: 3 bytes pass with a limit of 3 and are refused with a limit of 2.
  if (size > std::min(limit, kWholeFileLimit)) {
    AGENT_LOG(200) << "File '" << name << "' is too large: size=" << size << ", limit=" << limit;
    return buffer;
  }
  try {
    buffer.resize(size);
    DWORD read = 0;
    // An empty file skips the read and is no failure. A short read is one, so partial content is
    // never returned.
    if (size != 0 && (!fs::ReadFile(file, buffer.data(), size, &read, nullptr) || read != size)) {
      AGENT_LOG(200) << "Unable to read buffer from file '" << name << "': error=0x"
                     << Hex(platform::GetLastError());
      buffer.clear();
    }
  } catch (const std::bad_alloc& e) {
    // Running out of memory ends as an empty buffer like the other failures, so ReadFileToBuffer
    // still reaches its CloseHandle.
    AGENT_LOG(200) << "Unable to allocate buffer size=" << size << ": " << e.what();
    buffer.clear();
  }
  return buffer;
}

std::vector<std::uint8_t> ReadFileToBuffer(const std::wstring& path, std::uint64_t limit) {
  const std::string name = platform::WideToUtf8(path);
  HANDLE file = fs::CreateFileW(path, fs::GENERIC_READ, fs::FILE_SHARE_READ, nullptr,
                                fs::OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    AGENT_LOG(200) << "Unable to open file '" << name << "': error=0x"
                   << Hex(platform::GetLastError());
    return {};
  }
  std::vector<std::uint8_t> buffer = ReadOpenFile(file, name, limit);
  platform::CloseHandle(file);
  return buffer;
}

}  // namespace agent::utils
