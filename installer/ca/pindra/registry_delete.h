// Removing registry keys and values with what the running Windows offers:
// RegDeleteTreeW, else RegDeleteKeyExW with a recursion of our own, else
// RegDeleteKeyW.
#pragma once

#include <memory>
#include <string>

#include "installer/ca/common/ca_log.h"
#include "installer/ca/common/registry_helper.h"
#include "installer/ca/common/registry_location.h"

namespace utility::registry_helper {

// The newer deletion functions of advapi32.dll, looked up once per process.
struct RegistryDeleteFunctions {
  bool has_delete_key_ex = false;
  bool has_delete_tree = false;
  static const RegistryDeleteFunctions& Instance();
  LONG DeleteKeyEx(HKEY parent, const std::wstring& path, bool x64) const;
  LONG DeleteTree(HKEY key, const std::wstring& subkey) const;
};

class DeleteEntryStrategy {
 public:
  DeleteEntryStrategy(const RegistryKeyLocation& location, logging::ILog& log);
  virtual ~DeleteEntryStrategy() = default;
  virtual bool DeleteSubkeysAndValues(HKEY key, const KeyInfoResult& info) = 0;
  virtual bool DeleteVeryKey(HKEY key, const KeyInfoResult& info) = 0;

  bool DeleteKey(bool if_empty);
  bool DeleteKeyWithContent(HKEY key, const KeyInfoResult& info);
  bool DeleteValue();

 protected:
  // DeleteVeryKey's outcome: a failure's status is logged in `scope`.
  bool KeyDeleted(LONG result, const wchar_t* scope);

  RegistryKeyLocation location_;
  logging::ScopedLogger log_;
  const RegistryDeleteFunctions* functions_;
};

std::unique_ptr<DeleteEntryStrategy> DeleteEntryFactory(const RegistryKeyLocation& location,
                                                        logging::ILog& log);

}  // namespace utility::registry_helper
