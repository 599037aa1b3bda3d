// The signature component's service that hands out signature checkers, and the
// purpose under which managed-detection task lists are signed.
#pragma once

#include <array>
#include <cstdint>

#include "component/vxs/test_root_loader.h"

namespace crypto::vxs {

struct IVxsService : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x498B121Bu;
  // A new checker, referenced; the two arguments are the component's own
  // (callers pass 1, 1).
  virtual result_t CreateSignatureVerifier(std::uint32_t kind, std::uint32_t flags,
                                           ISignatureChecker** checker) = 0;

 protected:
  ~IVxsService() = default;
};

// DER content of the purpose 1.3.6.1.4.1.E.1800.1.2.3 of managed-detection
// task lists (E the product's private enterprise number).
inline constexpr std::array<std::uint8_t, 13> kMdrTaskPurpose = {
    0x2B,
    0x06,
    0x01,
    0x04,
    0x01,
    static_cast<std::uint8_t>(0x80 | ((test_root_loader::kPrivateEnterpriseNumber >> 14) & 0x7F)),
    static_cast<std::uint8_t>(0x80 | ((test_root_loader::kPrivateEnterpriseNumber >> 7) & 0x7F)),
    static_cast<std::uint8_t>(test_root_loader::kPrivateEnterpriseNumber & 0x7F),
    0x8E,
    0x08,
    0x01,
    0x02,
    0x03};

}  // namespace crypto::vxs
