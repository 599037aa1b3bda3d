#include "tool/trustee_provider/hash_provider.h"

#include <mutex>

#include "tool/system/system_version.h"
#include "tool/trustee_provider/bcrypt_crypto_provider.h"
#include "tool/trustee_provider/openssl_crypto_provider.h"

namespace tool::crypt {

namespace {

std::mutex g_mutex;
std::shared_ptr<algorithm_provider> g_provider;

std::shared_ptr<algorithm_provider> make_provider() {
  const SystemVersionInfo version;
  if (version.IsWindows7OrGreater()) return std::make_shared<bcrypt_provider>();
  return std::make_shared<openssl_provider>();
}

}  // namespace

std::shared_ptr<algorithm_provider> get_hash_provider() {
  // Once made the provider stays; a failed construction leaves the slot empty
  // so the next caller tries again.
  std::lock_guard lock(g_mutex);
  if (!g_provider) g_provider = make_provider();
  return g_provider;
}

namespace testing {
void reset_hash_provider() {
  std::lock_guard lock(g_mutex);
  g_provider.reset();
}
}  // namespace testing

}  // namespace tool::crypt
