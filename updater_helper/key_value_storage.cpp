/*
 * Puts replace-on-insert behaviour over an indexed key/value storage that the locator's factory
 * opens on one file. The constructor either leaves storage_ open or throws, so the three
 * operations use it without a check and hand back its result codes.
 */
#include "updater_helper/key_value_storage.h"

#include "component/ozu/exception.h"
#include "platform/base/text.h"

namespace VELTA::updater_helper {

namespace {
constexpr const char* kKeyValueSource = "updater_helper\\key_value_storage";
}

KeyValueStorage::KeyValueStorage(ozu::IServiceLocator* locator, const std::wstring& path) {
  ozu::objptr<kvs::IIndexedKeyValueStorageFactory> factory;
  // A null locator becomes a failure code here and so takes the same throwing path as a failed
  // lookup.
  ozu::result_t code = locator == nullptr
                           ? ozu::result::kInvalidArgument
                           : locator->GetService(kvs::IIndexedKeyValueStorageFactory::kIid, 0,
                                                 reinterpret_cast<void**>(factory.Receive()));
  if (ozu::Failed(code)) throw ozu::CheckResultFailedException(kKeyValueSource, __LINE__, code);
  const std::u16string name = platform::ToUtf16(path);
  code = factory->Open(ozu::types::wstring_t(name.data(), name.size()), storage_.Receive());
  if (ozu::Failed(code)) throw ozu::CheckResultFailedException(kKeyValueSource, __LINE__, code);
}

ozu::result_t KeyValueStorage::Put(const ozu::types::vector_t<std::uint8_t>& key,
                                   const ozu::types::vector_t<std::uint8_t>& value) {
  const ozu::result_t code = storage_->Put(key, value);
  if (code != kKeyPresent) return code;
  // The inner storage refuses to insert over an existing key. With "k" holding "one", putting
  // "two" is refused, "one" is removed, and the second insert stores "two".
  if (const ozu::result_t removed = storage_->Remove(key); ozu::Failed(removed)) return removed;
  return storage_->Put(key, value);
}

ozu::result_t KeyValueStorage::Get(const ozu::types::vector_t<std::uint8_t>& key,
                                   ozu::types::vector_t<std::uint8_t>* value) {
  return storage_->Get(key, value);
}

ozu::result_t KeyValueStorage::Remove(const ozu::types::vector_t<std::uint8_t>& key) {
  return storage_->Remove(key);
}

}  // namespace VELTA::updater_helper
