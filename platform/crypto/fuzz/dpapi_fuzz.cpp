// Protected blobs are read back from files and the registry, where anyone with
// write access can change them: any bytes must be refused or opened, never
// read out of bounds. A blob only gets past its key check when it names this
// machine's key, which is made fresh in the fuzzer's own host root, so the
// harness writes that key's id into the input (first byte even) before opening
// it. A second pass protects the input under input-derived description and
// entropy, flips one byte chosen by the input and opens the result.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/crypto/dpapi.h"

namespace {

constexpr std::size_t kKeyIdAt = 12;
constexpr std::size_t kKeyIdSize = 8;

const std::vector<BYTE>& MachineKeyId() {
  static platform::testing::ScopedHostRoot root;
  static const std::vector<BYTE> id = [] {
    std::vector<BYTE> blob;
    platform::crypto::CryptProtectData({1, 2, 3}, L"", nullptr, 0, &blob);
    return std::vector<BYTE>(blob.begin() + kKeyIdAt, blob.begin() + kKeyIdAt + kKeyIdSize);
  }();
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<BYTE>& key_id = MachineKeyId();
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  std::vector<BYTE> blob(data + 1, data + size);
  if (!(control & 1) && blob.size() >= kKeyIdAt + kKeyIdSize) {
    std::copy(key_id.begin(), key_id.end(), blob.begin() + kKeyIdAt);
  }
  const std::vector<BYTE> entropy(blob.begin(),
                                  blob.begin() + std::min<std::size_t>(blob.size(), control >> 4));
  std::wstring description;
  std::vector<BYTE> plain;
  platform::crypto::CryptUnprotectData(blob, &description, nullptr, 0, &plain);
  platform::crypto::CryptUnprotectData(blob, nullptr, &entropy, 0, &plain);

  std::wstring chosen;
  for (std::size_t i = 0; i < blob.size() && i < 16; ++i)
    chosen.push_back(static_cast<wchar_t>(blob[i]));
  std::vector<BYTE> sealed;
  if (!platform::crypto::CryptProtectData(blob, chosen, &entropy,
                                          platform::crypto::CRYPTPROTECT_LOCAL_MACHINE, &sealed)) {
    return 0;
  }
  if (!platform::crypto::CryptUnprotectData(sealed, &description, &entropy, 0, &plain) ||
      plain != blob) {
    __builtin_trap();  // what we seal must open
  }
  if (control & 2) {
    sealed[(static_cast<std::size_t>(control) * 131 + blob.size()) % sealed.size()] ^= 0x40;
    if (platform::crypto::CryptUnprotectData(sealed, &description, &entropy, 0, &plain)) {
      __builtin_trap();  // a changed blob must not open
    }
  }
  return 0;
}
