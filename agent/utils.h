// Operations that serve more than one command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/options.h"
#include "platform/base/handle.h"
#include "platform/crypto/cert_store.h"

namespace agent::utils {

// "yes" or "enable" in any mix of letter case.
bool IsEnableValue(const std::wstring& value);
// A "<no>" option switches the flag off; "yes" or "enable" is an invalid value
// of the option (the library's validation error); absent changes nothing.
void ApplyNoSwitch(bool& flag, const po::variables_map& vm, const char* name);
// Whether the certificate chains, for server authentication, to an acceptable
// root (any root when `allow_untrusted_root`); an offline revocation server
// does not count against it. A chain that cannot be built or judged is not
// accepted. A null context raises error::win32exception 87.
bool CheckCertificateTrust(platform::crypto::PCCERT_CONTEXT certificate, bool allow_untrusted_root);
// The largest file the readers below take unless told otherwise.
inline constexpr std::uint64_t kWholeFileLimit = 0xFFFFFFFE;
// The whole file, or an empty buffer after a logged failure (a file larger
// than `limit` bytes among them).
std::vector<std::uint8_t> ReadFileToBuffer(const std::wstring& path,
                                           std::uint64_t limit = kWholeFileLimit);
// The whole of an open file, `name` in its log records, or an empty buffer
// after a logged failure (a file larger than `limit` bytes among them); the
// handle stays open.
std::vector<std::uint8_t> ReadOpenFile(HANDLE file, const std::string& name,
                                       std::uint64_t limit = kWholeFileLimit);

}  // namespace agent::utils
