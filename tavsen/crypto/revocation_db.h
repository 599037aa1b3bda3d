#pragma once

#include <cstdint>

// The revocation databases container ("CBDK") and the revocation database
// ("BDRK"). Every integer is little-endian; every read is bounded by the length
// that governs it. Codes: 0 success, -3 bad argument or a length/offset out of
// range, -4 bad magic, version, marker or size overflow, -7 no memory, -9 a read
// beyond its bound.
namespace tavsen {

constexpr uint32_t kRevocationContainerMagic = 0x4B444243;  // "CBDK"
constexpr uint32_t kRevocationDbMagic = 0x4B524442;         // "BDRK"
constexpr uint32_t kRevocationVersion = 0x00010000;
constexpr int kRevocationReadBeyond = -9;

struct RevocationDbItem {
  uint32_t length;
  uint8_t* bytes;
};

struct RevocationDbContainer {
  uint32_t tag;
  uint32_t version;
  uint32_t count;
  RevocationDbItem* items;
};

struct RevocationKeyRecord {
  uint64_t value;
  uint8_t* key;
};
struct RevocationKeySubTable {
  uint32_t keyLength;
  uint32_t recordCount;
  RevocationKeyRecord* records;
};
struct RevocationKeyTable {
  uint32_t marker;
  uint32_t count;
  RevocationKeySubTable* subTables;
};

struct RevocationPairRecord {
  uint8_t* keys;  // first key then second key
};
struct RevocationPairSubTable {
  uint32_t kind;
  uint32_t firstLength;
  uint32_t secondLength;
  uint32_t recordCount;
  RevocationPairRecord* records;
};
struct RevocationPairTable {
  uint32_t marker;
  uint32_t count;
  RevocationPairSubTable* subTables;
};

struct RevocationDbSection {
  uint32_t type;
  void* table;  // RevocationKeyTable (type 1), RevocationPairTable (type 2) or none
};

struct RevocationDb {
  uint32_t tag;
  uint32_t version;
  uint64_t stamp;
  uint8_t* identifier;
  uint32_t identifierLength;
  uint32_t sectionCount;
  RevocationDbSection* sections;
};

RevocationDbContainer* RevocationDbContainerCreate();
int RevocationDbContainerParse(RevocationDbContainer* record, const uint8_t* blob, uint64_t size);
void RevocationDbContainerFree(RevocationDbContainer* record);
uint32_t RevocationDbContainerCount(const RevocationDbContainer* record);
const RevocationDbItem* RevocationDbContainerItem(const RevocationDbContainer* record,
                                                  uint32_t index);

// Reads only the header and identifier; a zero-length identifier gives none.
int RevocationDbGetIdentifier(const uint8_t* blob, uint64_t size, const uint8_t** identifier,
                              uint32_t* length);

RevocationDb* RevocationDbCreate();
int RevocationDbParse(RevocationDb* record, const uint8_t* blob, uint64_t size);
void RevocationDbFree(RevocationDb* record);
// The table of the first section of that type, or none.
const void* RevocationDbFindSection(const RevocationDb* record, uint32_t type);

int RevocationKeyTableParse(const uint8_t* section, uint32_t length, uint32_t* cursor,
                            RevocationKeyTable* table);
const RevocationKeySubTable* RevocationKeyTableFind(const RevocationKeyTable* table,
                                                    uint32_t keyLength);
const RevocationKeyRecord* RevocationKeyFind(const RevocationKeySubTable* sub, const uint8_t* key,
                                             uint32_t length);

int RevocationPairTableParse(const uint8_t* section, uint32_t length, uint32_t* cursor,
                             RevocationPairTable* table);
const RevocationPairSubTable* RevocationPairTableFind(const RevocationPairTable* table,
                                                      uint32_t kind, uint32_t a, uint32_t b);
const RevocationPairRecord* RevocationPairFind(const RevocationPairSubTable* sub,
                                               const uint8_t* key1, uint32_t a, const uint8_t* key2,
                                               uint32_t b);

// Bounded readers; the cursor moves only on success.
int RevocationDbReadU32(const uint8_t* base, uint32_t* cursor, uint64_t bound, uint32_t* value);
int RevocationDbReadU64(const uint8_t* base, uint32_t* cursor, uint64_t bound, uint64_t* value);
int RevocationDbReadBytes(const uint8_t* base, uint32_t* cursor, uint64_t bound, uint8_t* out,
                          uint32_t n);
// The last `used` bytes of a field of `fieldSize` bytes; the cursor moves past
// the whole field.
int RevocationDbFixedField(const uint8_t* base, uint32_t* cursor, uint64_t bound,
                           uint32_t fieldSize, uint32_t used, const uint8_t** pointer);

}  // namespace tavsen
