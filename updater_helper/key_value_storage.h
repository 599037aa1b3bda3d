// The update engine's key/value storage: an indexed key/value storage of the
// locator's storage factory, opened on one file.
#pragma once

#include <string>

#include "component/ozu/service_locator.h"
#include "qel/interfaces/cloud.h"

namespace VELTA::updater_helper {

inline constexpr std::uint32_t kKeyValueStorageClass = 0x82708AB5u;
inline constexpr ozu::result_t kKeyPresent = 0x80010105u;

class KeyValueStorage : public ozu::Object<KeyValueStorage, kvs::IKeyValueStorage> {
 public:
  // Opens the storage at `path` through the locator's factory (interface
  // 0x5B27B9C0); a failure throws ozu::CheckResultFailedException.
  KeyValueStorage(ozu::IServiceLocator* locator, const std::wstring& path);

  // Inserts; a key already present has its value replaced.
  ozu::result_t Put(const ozu::types::vector_t<std::uint8_t>& key,
                    const ozu::types::vector_t<std::uint8_t>& value) override;
  ozu::result_t Get(const ozu::types::vector_t<std::uint8_t>& key,
                    ozu::types::vector_t<std::uint8_t>* value) override;
  ozu::result_t Remove(const ozu::types::vector_t<std::uint8_t>& key) override;

 private:
  ozu::objptr<kvs::IKeyValueStorage> storage_;
};

}  // namespace VELTA::updater_helper
