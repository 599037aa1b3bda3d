/*
 * Writes and checks password digests in two stored forms: 128 bare hexadecimal digits, which imply
 * the legacy iteration count, and a prefixed form that carries its own count. Parse recognises
 * both, and Verify derives the key again with the count it found and compares the digits.
 */
#include "velta/access/password_digest.h"

#include <string_view>

#include "tool/trustee_provider/hash_provider.h"

namespace VELTA::BL {

namespace {

constexpr std::wstring_view kPrefix = L"PBKDF2-SHA512$";
// Two digits for each of the 64 key bytes in Derive; the two sizes must change together.
constexpr std::size_t kDigits = 128;

// `digits` points into the parsed text, which must outlive this struct.
struct Parsed {
  std::uint32_t iterations = 0;
  std::wstring_view digits;
};

bool IsHexDigit(wchar_t c) {
  return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F') || (c >= L'a' && c <= L'f');
}

bool Parse(std::wstring_view stored, Parsed* parsed) {
  // Length alone selects the legacy form. A valid prefixed text cannot be mistaken for it, having
  // at least 14 + 1 + 1 + 128 = 144 characters.
  if (stored.size() == kDigits) {
    parsed->iterations = PasswordDigest::kLegacyIterations;
    parsed->digits = stored;
  } else {
    if (stored.substr(0, kPrefix.size()) != kPrefix) return false;
    std::wstring_view rest = stored.substr(kPrefix.size());
    const std::size_t dollar = rest.find(L'$');
    // At most eight digits: 10,000,000 has eight.
    if (dollar == 0 || dollar == std::wstring_view::npos || dollar > 8) return false;
    // Eight digits reach at most 99,999,999, so the sum cannot overflow before the range test.
    std::uint32_t iterations = 0;
    for (wchar_t c : rest.substr(0, dollar)) {
      if (c < L'0' || c > L'9') return false;
      iterations = iterations * 10 + static_cast<std::uint32_t>(c - L'0');
    }
    if (iterations < PasswordDigest::kMinIterations || iterations > PasswordDigest::kMaxIterations)
      return false;
    parsed->iterations = iterations;
    parsed->digits = rest.substr(dollar + 1);
    if (parsed->digits.size() != kDigits) return false;
  }
  for (wchar_t c : parsed->digits) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

std::wstring Derive(const std::wstring& password, const std::vector<std::uint8_t>& salt,
                    std::uint32_t iterations) {
  std::vector<std::uint8_t> key(64);
  tool::crypt::get_hash_provider()->pbkdf2(password, salt, iterations, key);
  return tool::crypt::to_hex(key);
}

wchar_t Upper(wchar_t c) {
  return (c >= L'a' && c <= L'f') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

}  // namespace

// Storing the count in the text lets digests made with another permitted count still verify after
// kIterations changes.
std::wstring PasswordDigest::Make(const std::wstring& password,
                                  const std::vector<std::uint8_t>& salt) {
  return std::wstring(kPrefix) + std::to_wstring(kIterations) + L"$" +
         Derive(password, salt, kIterations);
}

std::wstring PasswordDigest::MakeLegacy(const std::wstring& password,
                                        const std::vector<std::uint8_t>& salt) {
  return Derive(password, salt, kLegacyIterations);
}

bool PasswordDigest::Verify(const std::wstring& stored, const std::wstring& password,
                            const std::vector<std::uint8_t>& salt) {
  Parsed parsed;
  // Malformed text is refused before the costly derivation.
  if (!Parse(stored, &parsed)) return false;
  const std::wstring derived = Derive(password, salt, parsed.iterations);
  std::wstring expected(parsed.digits);
  // Parse accepts lower-case digits but Derive yields upper-case ones, so "0af" must become "0AF"
  // before the comparison.
  for (wchar_t& c : expected) c = Upper(c);
  return ConstantTimeEquals(derived, expected);
}

bool PasswordDigest::IsWellFormed(const std::wstring& stored) {
  Parsed parsed;
  return Parse(stored, &parsed);
}

bool PasswordDigest::ConstantTimeEquals(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  wchar_t difference = 0;
  // Differences accumulate without an early exit: 'A' against 'B' leaves 0x41 ^ 0x42 = 3, and
  // later equal characters cannot clear it.
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<wchar_t>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace VELTA::BL
