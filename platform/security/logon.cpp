/*
 * Checks a clear-text password against a table of salted PBKDF2 hashes and, on a match, makes a
 * token from the account's passwd entry. A logon needs both a table line and a host user of that
 * name. The table is a text file with one account per line: name, salt, iteration count and hash,
 * separated by spaces. It is read again for each logon, and SetLogonPassword rewrites it whole.
 */
#include "platform/security/logon.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/base/text.h"

namespace platform::security {

namespace logon_table {

// Used for newly set passwords. Each table line carries its own count, so changing this value
// leaves existing lines usable.
constexpr int kIterations = 10000;
constexpr std::size_t kSaltSize = 16;
// LogonUserW refuses a stored hash of any other length, so a change here makes all existing lines
// fail until their passwords are set again.
constexpr std::size_t kHashSize = 32;

// Guards the table file between threads of this process. Both users run the slow Derive outside
// it, so one logon does not hold up the others.
std::mutex g_table_mutex;

std::filesystem::path LogonTablePath() { return HostRoot() / "security" / "logon-credentials"; }

std::string Hex(const unsigned char* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// The reverse of Hex: "af" gives the byte 0xAF. An odd number of digits gives an empty vector,
// which as a hash fails the length check in LogonUserW.
std::vector<unsigned char> Unhex(const std::string& text) {
  std::vector<unsigned char> out;
  if (text.size() % 2) return out;
  for (std::size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// The password as UTF-8 bytes through PBKDF2-HMAC-SHA256.
std::vector<unsigned char> Derive(const wchar_t* password, const std::vector<unsigned char>& salt,
                                  int iterations) {
  // A null password counts as an empty one.
  std::string clear = WideToUtf8(password ? password : L"");
  std::vector<unsigned char> hash(kHashSize);
  PKCS5_PBKDF2_HMAC(clear.data(), static_cast<int>(clear.size()), salt.data(),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(),
                    static_cast<int>(hash.size()), hash.data());
  // Wipes the UTF-8 copy before its memory is freed. OPENSSL_cleanse is used because the compiler
  // may drop a plain memset there.
  OPENSSL_cleanse(clear.data(), clear.size());
  // Logons come from pool threads that live until the process ends: leave no
  // OpenSSL state on them (it would outlive OpenSSL's own cleanup at exit).
  OPENSSL_thread_stop();
  return hash;
}

// A default Entry has an empty user, which LogonUserW takes as its sign that no line matched.
struct Entry {
  std::string user;  // lower case
  std::string salt;
  int iterations = 0;
  std::string hash;
};

std::string Lower(std::string text) {
  // The cast matters: tolower is undefined for negative values, which bytes of UTF-8 sequences can
  // be where char is signed.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Callers hold g_table_mutex. A missing file gives no entries, and a line with fewer than four
// fields or a count that is not a number is skipped.
std::vector<Entry> ReadTable() {
  std::vector<Entry> entries;
  std::ifstream in(LogonTablePath());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Entry e;
    if (fields >> e.user >> e.salt >> e.iterations >> e.hash) entries.push_back(e);
  }
  return entries;
}

bool IsThisMachine(std::wstring_view domain) {
  return domain.empty() || domain == L".";
}

}  // namespace logon_table

using namespace logon_table;

bool LogonUserW(std::wstring_view user, std::wstring_view domain, const wchar_t* password,
                DWORD logon_type, DWORD provider, Token* token) {
  if (logon_type != LOGON32_LOGON_NETWORK_CLEARTEXT || provider != LOGON32_PROVIDER_DEFAULT ||
      !token) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::wstring_view account = user;
  if (domain.empty()) {
    // The name is split just when no domain is given: "user1@corp" logs on user1. With "." as the
    // domain, the "@" stays part of the name.
    if (const auto at = user.find(L'@'); at != std::wstring_view::npos) account = user.substr(0, at);
  } else if (!IsThisMachine(domain)) {
    SetLastError(ERROR_LOGON_FAILURE);  // no domain controller answers here
    return false;
  }
  // Table names are stored in lower case by SetLogonPassword. The same lowered name goes to
  // getpwnam, so the host user's name must be in lower case too.
  const std::string name = Lower(WideToUtf8(account));
  Entry found;
  {
    std::lock_guard lock(g_table_mutex);
    for (const auto& e : ReadTable())
      if (e.user == name) found = e;
  }
  const passwd* entry = name.empty() ? nullptr : getpwnam(name.c_str());
  // The three cases share one error with a wrong password, so the caller cannot tell from it which
  // accounts exist. This check also keeps a count of zero or less away from Derive.
  if (found.user.empty() || !entry || found.iterations <= 0) {
    SetLastError(ERROR_LOGON_FAILURE);
    return false;
  }
  const auto hash = Derive(password, Unhex(found.salt), found.iterations);
  const auto expected = Unhex(found.hash);
  // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time does not depend on where the bytes differ.
  if (expected.size() != hash.size() || CRYPTO_memcmp(hash.data(), expected.data(), hash.size())) {
    SetLastError(ERROR_LOGON_FAILURE);
    return false;
  }
  Identity identity;
  // Reached just after a matching hash. On all failure paths *token is left as the caller passed
  // it.
  identity.uid = entry->pw_uid;
  identity.gid = entry->pw_gid;
  *token = TokenFromIdentity(identity);
  return true;
}

namespace testing {

DWORD SetLogonPassword(std::wstring_view user, std::wstring_view password) {
  const std::string name = Lower(WideToUtf8(user));
  // A blank, tab or line end in the name would shift the fields that ReadTable splits at white
  // space.
  if (name.empty() || name.find_first_of(" \t\n") != std::string::npos)
    return ERROR_INVALID_PARAMETER;
  std::vector<unsigned char> salt(kSaltSize);
  RAND_bytes(salt.data(), static_cast<int>(salt.size()));
  // Derive needs a terminated string, which a string_view does not promise.
  const std::wstring clear(password);
  const auto hash = Derive(clear.c_str(), salt, kIterations);
  std::lock_guard lock(g_table_mutex);
  std::string out;
  // Copies the other accounts and leaves out the old line of this one, so the name appears once
  // after the new line is added.
  for (const auto& e : ReadTable())
    if (e.user != name)
      out += e.user + " " + e.salt + " " + std::to_string(e.iterations) + " " + e.hash + "\n";
  out += name + " " + Hex(salt.data(), salt.size()) + " " + std::to_string(kIterations) + " " +
         Hex(hash.data(), hash.size()) + "\n";
  if (!CreateStateFolder(LogonTablePath().parent_path(), kOwnerOnlyFolderMode) ||
      !ReplaceStateFile(LogonTablePath(), out, kOwnerOnlyFileMode))
    return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

}  // namespace testing

}  // namespace platform::security
