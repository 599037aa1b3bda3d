// The cloud network's key store: key records kept in insertion order, read
// from and written to a "VK10" key file whose chunks the binary serializer of
// the locator encodes.
//
// Key file: "VK10", then chunks of a 4-byte big-endian length and that many
// bytes (one record each), ended by a zero length. A chunk longer than the
// bytes left in the file, or than 1 MiB, is refused before anything is
// allocated for it.
#pragma once

#include <optional>
#include <vector>

#include "component/ozu/io.h"
#include "qel/interfaces/keystore.h"
#include "qel/qel_env/locator_object.h"

namespace qel::secman {

inline constexpr std::uint32_t kMaxKeyChunk = 1u << 20;

class KeyStoreImpl : public qel_env::LocatorObject<KeyStoreImpl, IKeyStore, IKeyStoreWriter> {
 public:
  explicit KeyStoreImpl(ozu::IServiceLocator* locator) : LocatorObject(locator) {}

  result_t FindKey(std::uint32_t key_id, const CryptoKeyInfo** out) override;
  result_t EnumKeys(IKeyVisitor* visitor) override;
  result_t Load(const ozu::types::wstring_t& path) override;

  result_t AddKey(const CryptoKeyInfo& key) override;
  result_t Save(const ozu::types::wstring_t& path) override;
  result_t RemoveKey(std::uint32_t key_id) override;

  // Load's reading of an open stream (also what the fuzz target drives).
  result_t LoadFrom(ozu::IIO* stream);

  const std::vector<CryptoKeyInfo>& Keys() const { return keys_; }

 private:
  void ReadChunks(ozu::IIO* stream);
  void WriteChunks(ozu::IIO* stream);
  std::size_t Remove(std::uint32_t key_id);

  std::vector<CryptoKeyInfo> keys_;
};

}  // namespace qel::secman

namespace qel_env {

// The store over the locator, loaded from `path` when one is given; a failed
// load returns its result and no store.
result_t CreateKeyStore(ozu::IServiceLocator* locator,
                        const std::optional<ozu::types::wstring_t>& path,
                        qel::secman::IKeyStore** out);

}  // namespace qel_env
