// The stored form of the product password: PBKDF2 with HMAC-SHA-512 over the
// password's UTF-16LE units and the salt. New digests carry their iteration
// count ("PBKDF2-SHA512$210000$" + 128 upper-case hexadecimal digits); the
// legacy form, the 128 digits alone, stands for 1000 iterations, so settings
// and policies written before keep working. Every holder of the product's
// read right can read the stored digest, so its cost is what guards the
// password offline.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace VELTA::BL {

class PasswordDigest {
 public:
  static constexpr std::uint32_t kIterations = 210000;
  static constexpr std::uint32_t kLegacyIterations = 1000;
  static constexpr std::uint32_t kMinIterations = 1000;
  static constexpr std::uint32_t kMaxIterations = 10000000;

  // The new form with kIterations.
  static std::wstring Make(const std::wstring& password, const std::vector<std::uint8_t>& salt);
  // The legacy form: the 128 digits of 1000 iterations.
  static std::wstring MakeLegacy(const std::wstring& password,
                                 const std::vector<std::uint8_t>& salt);
  // Whether the password with the salt gives the stored digest (either form),
  // compared in constant time. False for a digest that is not well formed.
  static bool Verify(const std::wstring& stored, const std::wstring& password,
                     const std::vector<std::uint8_t>& salt);
  // Whether some password could match: either form, an iteration count in
  // [kMinIterations, kMaxIterations], exactly 128 hexadecimal digits.
  static bool IsWellFormed(const std::wstring& stored);
  // Equal texts, in time that depends on their lengths only.
  static bool ConstantTimeEquals(const std::wstring& a, const std::wstring& b);
};

}  // namespace VELTA::BL
