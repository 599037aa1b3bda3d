// The certificate storage of the broker connection: a machine-wide authority
// in the local machine's "ROOT" store, found or made at construction, and
// per name a client/server certificate it issues, made on first request.
// Log channel "kafka".
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tool/tls/certificate_storage.h"

namespace kafka {

class default_certificate_storage : public tool::crypt::certificate_storage {
 public:
  // Finds the authority in "ROOT" by subject text, or creates it (container
  // named like it, "CN=" + name, 2048 bits) and installs it there.
  explicit default_certificate_storage(const std::wstring& authority_name);
  // Deletes the key container of every issued certificate; the authority
  // stays installed with its container.
  ~default_certificate_storage() override;
  default_certificate_storage(const default_certificate_storage&) = delete;
  default_certificate_storage& operator=(const default_certificate_storage&) = delete;

  platform::crypto::PCCERT_CONTEXT get(const std::string& name) override;
  // A new reference to the certificate for the name, issued first when there
  // is none. Failures throw error::win32exception.
  platform::crypto::PCCERT_CONTEXT get(const std::wstring& name) override;

 private:
  using context_holder = std::shared_ptr<const platform::crypto::CERT_CONTEXT>;
  context_holder issue(const std::wstring& name);

  std::mutex mutex_;
  std::map<std::wstring, context_holder> certificates_;
  context_holder authority_;
};

}  // namespace kafka
