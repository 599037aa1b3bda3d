// Parses arbitrary bytes as a revocation databases container and as a
// revocation database, then runs look-ups on what parsed.
#include <cstddef>
#include <cstdint>

#include "tavsen/crypto/revocation_db.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavsen::RevocationDbContainer* container = tavsen::RevocationDbContainerCreate();
  if (container) {
    // The parse result is not looked at: the container is freed the same way after a refused
    // input.
    tavsen::RevocationDbContainerParse(container, data, size);
    tavsen::RevocationDbContainerFree(container);
  }
  const uint8_t* id = nullptr;
  uint32_t idLength = 0;
  tavsen::RevocationDbGetIdentifier(data, size, &id, &idLength);
  tavsen::RevocationDb* db = tavsen::RevocationDbCreate();
  if (!db) return 0;
  // Look-ups run only on a database that parsed completely; a refused one goes straight to the
  // free below.
  if (tavsen::RevocationDbParse(db, data, size) == 0) {
    const uint8_t key[64] = {};
    const auto* keys =
        static_cast<const tavsen::RevocationKeyTable*>(tavsen::RevocationDbFindSection(db, 1));
    // Length 64 is included and equals the size of `key`, so no look-up is told of more bytes than
    // exist. Each table result is passed on without a check, whatever the length found.
    for (uint32_t length = 0; length <= 64; ++length) {
      tavsen::RevocationKeyFind(tavsen::RevocationKeyTableFind(keys, length), key, length);
    }
    const auto* pairs =
        static_cast<const tavsen::RevocationPairTable*>(tavsen::RevocationDbFindSection(db, 2));
    tavsen::RevocationPairFind(tavsen::RevocationPairTableFind(pairs, 1, 32, 2), key, 32, key, 2);
  }
  tavsen::RevocationDbFree(db);
  return 0;
}
