/*
 * Turns two little-endian formats, a container of opaque items and a revocation database with
 * sections of key tables, into trees of pool allocations, and looks records up in them. Callers
 * create a zeroed record, parse into it and free it, also after a failed parse: a parser returns
 * at the first error and leaves its partial work attached to the record. Counts therefore grow
 * entry by entry, so that the free routines visit only entries that were begun. Lookups are linear
 * scans that stop early and rely on ascending order in the blob.
 */
#include "tavsen/crypto/revocation_db.h"

#include <cstring>
#include <initializer_list>

#include "tavsen/crypto/pool.h"
#include "tavsen/crypto/sig_lib.h"

namespace tavsen {
namespace {

uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

template <typename T>
T* NewZeroed(uint64_t count) {
  // An empty array still gets one element, so a null result means only that memory ran out.
  if (count == 0) count = 1;
  auto* p = static_cast<T*>(TavsenAllocatePool(count * sizeof(T)));
  if (p) std::memset(static_cast<void*>(p), 0, count * sizeof(T));
  return p;
}

// Also takes a half-built table: count and recordCount cover only the entries begun, and pointers
// not yet set are null from the zeroed allocation. The table structure itself is freed too.
void FreeKeyTable(RevocationKeyTable* table) {
  if (!table) return;
  for (uint32_t i = 0; i < table->count && table->subTables; ++i) {
    RevocationKeySubTable& sub = table->subTables[i];
    for (uint32_t r = 0; r < sub.recordCount && sub.records; ++r)
      TavsenFreePool(sub.records[r].key);
    TavsenFreePool(sub.records);
  }
  TavsenFreePool(table->subTables);
  TavsenFreePool(table);
}

// Works like FreeKeyTable, with one free per record because both keys of a pair share a buffer.
void FreePairTable(RevocationPairTable* table) {
  if (!table) return;
  for (uint32_t i = 0; i < table->count && table->subTables; ++i) {
    RevocationPairSubTable& sub = table->subTables[i];
    for (uint32_t r = 0; r < sub.recordCount && sub.records; ++r)
      TavsenFreePool(sub.records[r].keys);
    TavsenFreePool(sub.records);
  }
  TavsenFreePool(table->subTables);
  TavsenFreePool(table);
}

}  // namespace

int RevocationDbReadU32(const uint8_t* base, uint32_t* cursor, uint64_t bound, uint32_t* value) {
  // The sum is formed in 64 bits; in 32 bits a cursor of 0xFFFFFFFE plus 4 would wrap to 2 and
  // pass the test.
  if (static_cast<uint64_t>(*cursor) + 4 > bound) return kRevocationReadBeyond;
  *value = LoadU32(base + *cursor);
  *cursor += 4;
  return kSigOk;
}

int RevocationDbReadU64(const uint8_t* base, uint32_t* cursor, uint64_t bound, uint64_t* value) {
  if (static_cast<uint64_t>(*cursor) + 8 > bound) return kRevocationReadBeyond;
  *value = static_cast<uint64_t>(LoadU32(base + *cursor)) |
           static_cast<uint64_t>(LoadU32(base + *cursor + 4)) << 32;
  *cursor += 8;
  return kSigOk;
}

int RevocationDbReadBytes(const uint8_t* base, uint32_t* cursor, uint64_t bound, uint8_t* out,
                          uint32_t n) {
  if (static_cast<uint64_t>(*cursor) + n > bound) return kRevocationReadBeyond;
  if (n) std::memcpy(out, base + *cursor, n);
  *cursor += n;
  return kSigOk;
}

int RevocationDbFixedField(const uint8_t* base, uint32_t* cursor, uint64_t bound,
                           uint32_t fieldSize, uint32_t used, const uint8_t** pointer) {
  // Without this test the subtraction fieldSize - used below would wrap. The value is
  // right-aligned in its field: with fieldSize 64 and used 20 the pointer lands 44 bytes past the
  // cursor, and the cursor moves by 64. The pointer refers into the blob, nothing is copied.
  if (used > fieldSize) return kSigInvalidArgument;
  if (static_cast<uint64_t>(*cursor) + fieldSize > bound) return kRevocationReadBeyond;
  *pointer = base + *cursor + (fieldSize - used);
  *cursor += fieldSize;
  return kSigOk;
}

RevocationDbContainer* RevocationDbContainerCreate() {
  return NewZeroed<RevocationDbContainer>(1);
}

// Expects a record fresh from RevocationDbContainerCreate, since its pointers are overwritten
// without being freed. Item bytes are copied, so the record does not depend on the blob
// afterwards.
int RevocationDbContainerParse(RevocationDbContainer* record, const uint8_t* blob, uint64_t size) {
  if (!record || !blob) return kSigInvalidArgument;
  uint32_t c = 0, magic = 0, version = 0, length = 0, listOffset = 0, count = 0;
  // The blob size bounds the reads until the length field is known and checked; from then on the
  // declared length is the bound, and bytes after it are ignored.
  int rc = RevocationDbReadU32(blob, &c, size, &magic);
  if (rc) return rc;
  if (magic != kRevocationContainerMagic) return kSigMalformed;
  if ((rc = RevocationDbReadU32(blob, &c, size, &version))) return rc;
  if (version != kRevocationVersion) return kSigMalformed;
  if ((rc = RevocationDbReadU32(blob, &c, size, &length))) return rc;
  if (length > size) return kSigInvalidArgument;
  if ((rc = RevocationDbReadU32(blob, &c, length, &listOffset))) return rc;
  // The header is four 32-bit fields, so the list cannot start before byte 16.
  if (listOffset < 16) return kSigInvalidArgument;
  c = listOffset;
  if ((rc = RevocationDbReadU32(blob, &c, length, &count))) return rc;
  // The subtraction cannot wrap, because reading count proved that listOffset + 4 fits in length.
  // With length 100 and listOffset 16, at most (100 - 16 - 4) / 8 = 10 entries are accepted, which
  // also limits the allocation below.
  if (count > (static_cast<uint64_t>(length) - listOffset - 4) / 8) return kSigInvalidArgument;
  record->tag = magic;
  record->version = version;
  record->items = NewZeroed<RevocationDbItem>(count);
  if (!record->items) return kSigNoMemory;
  // First byte that item data may occupy. A list at 16 with 2 entries ends at 16 + 4 + 16 = 36.
  uint64_t end = static_cast<uint64_t>(listOffset) + 4 + 8ull * count;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t itemLength = 0, itemOffset = 0;
    if ((rc = RevocationDbReadU32(blob, &c, length, &itemLength))) return rc;
    if ((rc = RevocationDbReadU32(blob, &c, length, &itemOffset))) return rc;
    // Items must follow the list and each other in ascending order; gaps are allowed, overlaps are
    // not.
    if (itemOffset < end) return kSigInvalidArgument;
    if (static_cast<uint64_t>(itemOffset) + itemLength > length) return kSigInvalidArgument;
    end = static_cast<uint64_t>(itemOffset) + itemLength;
    uint8_t* copy = static_cast<uint8_t*>(TavsenAllocatePool(itemLength ? itemLength : 1));
    if (!copy) return kSigNoMemory;
    if (itemLength) std::memcpy(copy, blob + itemOffset, itemLength);
    record->items[i].length = itemLength;
    record->items[i].bytes = copy;
    // Raised only once the item owns its copy, so RevocationDbContainerFree after an error
    // releases exactly the finished items.
    record->count = i + 1;
  }
  return kSigOk;
}

void RevocationDbContainerFree(RevocationDbContainer* record) {
  if (!record) return;
  for (uint32_t i = 0; i < record->count; ++i) TavsenFreePool(record->items[i].bytes);
  TavsenFreePool(record->items);
  record->tag = 0;
  TavsenFreePool(record);
}

uint32_t RevocationDbContainerCount(const RevocationDbContainer* record) {
  return record ? record->count : 0;
}

const RevocationDbItem* RevocationDbContainerItem(const RevocationDbContainer* record,
                                                  uint32_t index) {
  // The pointer refers into the record and ends with it.
  if (!record || index >= record->count) return nullptr;
  return &record->items[index];
}

namespace {

// Header fields up to and including the identifier; shared by the identifier
// reader and the full parse.
int ReadDbHeader(const uint8_t* blob, uint64_t size, uint32_t* cursor, uint32_t* magic,
                 uint32_t* version, uint32_t* length, const uint8_t** identifier,
                 uint32_t* identifierLength) {
  int rc = RevocationDbReadU32(blob, cursor, size, magic);
  if (rc) return rc;
  if (*magic != kRevocationDbMagic) return kSigMalformed;
  if ((rc = RevocationDbReadU32(blob, cursor, size, version))) return rc;
  if (*version != kRevocationVersion) return kSigMalformed;
  if ((rc = RevocationDbReadU32(blob, cursor, size, length))) return rc;
  if (*length > size) return kSigInvalidArgument;
  if ((rc = RevocationDbReadU32(blob, cursor, size, identifierLength))) return rc;
  // The identifier sits in a fixed 64-byte field, so a larger length is refused before the field
  // is located.
  if (*identifierLength > 64) return kSigInvalidArgument;
  return RevocationDbFixedField(blob, cursor, *length, 64, *identifierLength, identifier);
}

}  // namespace

// The identifier returned points into the blob and lives only as long as it. The outputs are
// written only on success.
int RevocationDbGetIdentifier(const uint8_t* blob, uint64_t size, const uint8_t** identifier,
                              uint32_t* length) {
  if (!blob || !identifier || !length) return kSigInvalidArgument;
  uint32_t c = 0, magic = 0, version = 0, l = 0, k = 0;
  const uint8_t* id = nullptr;
  const int rc = ReadDbHeader(blob, size, &c, &magic, &version, &l, &id, &k);
  if (rc) return rc;
  *identifier = k ? id : nullptr;
  *length = k;
  return kSigOk;
}

RevocationDb* RevocationDbCreate() {
  return NewZeroed<RevocationDb>(1);
}

// Offsets inside the table count from the start of the section, not of the blob. On failure the
// table keeps what was built, for the caller to free.
int RevocationKeyTableParse(const uint8_t* section, uint32_t length, uint32_t* cursor,
                            RevocationKeyTable* table) {
  uint32_t marker = 0, count = 0;
  int rc = RevocationDbReadU32(section, cursor, length, &marker);
  if (rc) return rc;
  if (marker != 1) return kSigMalformed;
  if ((rc = RevocationDbReadU32(section, cursor, length, &count))) return rc;
  // The 8 bytes are the marker and the count, and each directory entry takes 12. This presumes a
  // cursor that started at 0: a section of 80 bytes allows (80 - 8) / 12 = 6 entries.
  if (count > (static_cast<uint64_t>(length) - 8) / 12) return kSigMalformed;
  table->marker = marker;
  table->subTables = NewZeroed<RevocationKeySubTable>(count);
  if (!table->subTables) return kSigNoMemory;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t a = 0, r = 0, o = 0;
    if ((rc = RevocationDbReadU32(section, cursor, length, &a))) return rc;
    if ((rc = RevocationDbReadU32(section, cursor, length, &r))) return rc;
    if ((rc = RevocationDbReadU32(section, cursor, length, &o))) return rc;
    // a + 8 below is a 32-bit sum and would wrap for larger a, making the needed size too small.
    if (a > 0xFFFFFFFFu - 8) return kSigMalformed;
    // A record is the key followed by a 64-bit value. Three records with 20-byte keys at offset 40
    // need 3 * 28 + 40 = 124 bytes. Even the largest 32-bit inputs fit in the 64-bit result.
    const uint64_t need = static_cast<uint64_t>(r) * (a + 8) + o;
    if (need > length) return kSigMalformed;
    RevocationKeySubTable& sub = table->subTables[i];
    // Counted before its records are allocated, so that a failure from here on still lets
    // FreeKeyTable reach this entry.
    table->count = i + 1;
    sub.keyLength = a;
    sub.records = NewZeroed<RevocationKeyRecord>(r);
    if (!sub.records) return kSigNoMemory;
    // Records are read with a cursor of their own, since the directory cursor must stay at the
    // next entry.
    uint32_t at = o;
    for (uint32_t j = 0; j < r; ++j) {
      uint8_t* key = static_cast<uint8_t*>(TavsenAllocatePool(a ? a : 1));
      if (!key) return kSigNoMemory;
      sub.records[j].key = key;
      // Counted before the reads, or a failed read would leave this key unreachable for freeing.
      sub.recordCount = j + 1;
      if ((rc = RevocationDbReadBytes(section, &at, length, key, a))) return rc;
      if ((rc = RevocationDbReadU64(section, &at, length, &sub.records[j].value))) return rc;
    }
  }
  return kSigOk;
}

int RevocationPairTableParse(const uint8_t* section, uint32_t length, uint32_t* cursor,
                             RevocationPairTable* table) {
  uint32_t marker = 0, count = 0;
  int rc = RevocationDbReadU32(section, cursor, length, &marker);
  if (rc) return rc;
  // Key tables carry marker 1 and pair tables marker 2, so a section whose content contradicts its
  // declared type is rejected.
  if (marker != 2) return kSigMalformed;
  if ((rc = RevocationDbReadU32(section, cursor, length, &count))) return rc;
  // A directory entry here is five 32-bit fields, 20 bytes.
  if (count > (static_cast<uint64_t>(length) - 8) / 20) return kSigMalformed;
  table->marker = marker;
  table->subTables = NewZeroed<RevocationPairSubTable>(count);
  if (!table->subTables) return kSigNoMemory;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t kind = 0, a = 0, b = 0, r = 0, o = 0;
    // The list order is the order of the fields in the section.
    for (uint32_t* field : {&kind, &a, &b, &r, &o}) {
      if ((rc = RevocationDbReadU32(section, cursor, length, field))) return rc;
    }
    // Keeps the 32-bit sum a + b, used for the size test, the allocation and the read, from
    // wrapping.
    if (a > 0xFFFFFFFFu - b) return kSigMalformed;
    // Records of no bytes take no room in the section, so their count would
    // not be bounded by its length: billions of them cost time and memory.
    if (r != 0 && a + b == 0) return kSigMalformed;
    const uint64_t need = static_cast<uint64_t>(r) * (a + b) + o;
    if (need > length) return kSigMalformed;
    RevocationPairSubTable& sub = table->subTables[i];
    table->count = i + 1;
    sub.kind = kind;
    sub.firstLength = a;
    sub.secondLength = b;
    sub.records = NewZeroed<RevocationPairRecord>(r);
    if (!sub.records) return kSigNoMemory;
    uint32_t at = o;
    for (uint32_t j = 0; j < r; ++j) {
      // One buffer holds the first key at 0 and the second at a, the layout that
      // RevocationPairFind compares against.
      uint8_t* keys = static_cast<uint8_t*>(TavsenAllocatePool(a + b ? a + b : 1));
      if (!keys) return kSigNoMemory;
      sub.records[j].keys = keys;
      sub.recordCount = j + 1;
      if ((rc = RevocationDbReadBytes(section, &at, length, keys, a + b))) return rc;
    }
  }
  return kSigOk;
}

// Like the container parser, expects a freshly created record, and on error the caller frees it
// with RevocationDbFree. Identifier and tables are copies, so the blob may go away afterwards.
int RevocationDbParse(RevocationDb* record, const uint8_t* blob, uint64_t size) {
  if (!record || !blob) return kSigInvalidArgument;
  uint32_t c = 0, magic = 0, version = 0, length = 0, k = 0;
  const uint8_t* id = nullptr;
  int rc = ReadDbHeader(blob, size, &c, &magic, &version, &length, &id, &k);
  if (rc) return rc;
  record->tag = magic;
  record->version = version;
  // An empty identifier leaves the pointer null and the length 0.
  if (k) {
    record->identifier = static_cast<uint8_t*>(TavsenAllocatePool(k));
    if (!record->identifier) return kSigNoMemory;
    std::memcpy(record->identifier, id, k);
    record->identifierLength = k;
  }
  if ((rc = RevocationDbReadU64(blob, &c, length, &record->stamp))) return rc;
  uint32_t directory = 0, count = 0;
  if ((rc = RevocationDbReadU32(blob, &c, length, &directory))) return rc;
  // By now the cursor is at 92: four header words, the 64-byte identifier field, the 8-byte stamp
  // and this offset. The directory may not reach back into them.
  if (directory < c) return kSigInvalidArgument;
  c = directory;
  if ((rc = RevocationDbReadU32(blob, &c, length, &count))) return rc;
  // Same bound as for container items, with 12-byte entries: type, length and offset.
  if (count > (static_cast<uint64_t>(length) - directory - 4) / 12) return kSigInvalidArgument;
  record->sections = NewZeroed<RevocationDbSection>(count);
  if (!record->sections) return kSigNoMemory;
  // Sections obey the order rule of container items: after the directory, ascending and without
  // overlap.
  uint64_t end = static_cast<uint64_t>(directory) + 4 + 12ull * count;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t type = 0, sectionLength = 0, offset = 0;
    if ((rc = RevocationDbReadU32(blob, &c, length, &type))) return rc;
    if ((rc = RevocationDbReadU32(blob, &c, length, &sectionLength))) return rc;
    if ((rc = RevocationDbReadU32(blob, &c, length, &offset))) return rc;
    if (offset < end) return kSigInvalidArgument;
    if (static_cast<uint64_t>(offset) + sectionLength > length) return kSigInvalidArgument;
    end = static_cast<uint64_t>(offset) + sectionLength;
    RevocationDbSection& section = record->sections[i];
    // Type and count are set before the table exists, because RevocationDbFree picks the free
    // routine by type and accepts a null table.
    section.type = type;
    record->sectionCount = i + 1;
    // The table parsers get the section start as their base, so their cursor begins at 0.
    uint32_t at = 0;
    // A section of another type is kept with a null table and does not fail the parse.
    if (type == 1) {
      auto* table = NewZeroed<RevocationKeyTable>(1);
      if (!table) return kSigNoMemory;
      // Attached before parsing, so a table that fails halfway is still freed with the record.
      section.table = table;
      if ((rc = RevocationKeyTableParse(blob + offset, sectionLength, &at, table))) return rc;
    } else if (type == 2) {
      auto* table = NewZeroed<RevocationPairTable>(1);
      if (!table) return kSigNoMemory;
      section.table = table;
      if ((rc = RevocationPairTableParse(blob + offset, sectionLength, &at, table))) return rc;
    }
  }
  return kSigOk;
}

void RevocationDbFree(RevocationDb* record) {
  if (!record) return;
  for (uint32_t i = 0; i < record->sectionCount; ++i) {
    if (record->sections[i].type == 1) {
      FreeKeyTable(static_cast<RevocationKeyTable*>(record->sections[i].table));
    } else if (record->sections[i].type == 2) {
      FreePairTable(static_cast<RevocationPairTable*>(record->sections[i].table));
    }
  }
  TavsenFreePool(record->sections);
  TavsenFreePool(record->identifier);
  record->tag = 0;
  TavsenFreePool(record);
}

// Null can mean a missing section or one whose type has no parsed table.
const void* RevocationDbFindSection(const RevocationDb* record, uint32_t type) {
  if (!record) return nullptr;
  for (uint32_t i = 0; i < record->sectionCount; ++i) {
    if (record->sections[i].type == type) return record->sections[i].table;
    // Relies on ascending types: with sections 1, 2 and 5, a search for 3 ends at 5.
    if (record->sections[i].type > type) break;
  }
  return nullptr;
}

const RevocationKeySubTable* RevocationKeyTableFind(const RevocationKeyTable* table,
                                                    uint32_t keyLength) {
  if (!table) return nullptr;
  for (uint32_t i = 0; i < table->count; ++i) {
    if (table->subTables[i].keyLength == keyLength) return &table->subTables[i];
    // Subtables are expected in ascending key length, so a longer one ends the search.
    if (table->subTables[i].keyLength > keyLength) break;
  }
  return nullptr;
}

const RevocationKeyRecord* RevocationKeyFind(const RevocationKeySubTable* sub, const uint8_t* key,
                                             uint32_t length) {
  // A null key is accepted only together with length 0.
  if (!sub || length != sub->keyLength || (!key && length)) return nullptr;
  for (uint32_t i = 0; i < sub->recordCount; ++i) {
    // memcmp orders keys as unsigned bytes from the first byte on, and the records must be sorted
    // that way. With length 0 the first record matches.
    const int c = length ? std::memcmp(key, sub->records[i].key, length) : 0;
    if (c == 0) return &sub->records[i];
    // The sought key sorts before this record, so no later one can match.
    if (c < 0) break;
  }
  return nullptr;
}

const RevocationPairSubTable* RevocationPairTableFind(const RevocationPairTable* table,
                                                      uint32_t kind, uint32_t a, uint32_t b) {
  if (!table) return nullptr;
  for (uint32_t i = 0; i < table->count; ++i) {
    const RevocationPairSubTable& s = table->subTables[i];
    if (s.kind == kind && s.firstLength == a && s.secondLength == b) return &s;
    // Subtables are ordered by kind, then first length, then second length. A search for (1, 20,
    // 8) passes (1, 16, 32) and stops at (1, 20, 16).
    if (s.kind > kind ||
        (s.kind == kind && (s.firstLength > a || (s.firstLength == a && s.secondLength > b)))) {
      break;
    }
  }
  return nullptr;
}

const RevocationPairRecord* RevocationPairFind(const RevocationPairSubTable* sub,
                                               const uint8_t* key1, uint32_t a, const uint8_t* key2,
                                               uint32_t b) {
  if (!sub || a != sub->firstLength || b != sub->secondLength) return nullptr;
  if ((!key1 && a) || (!key2 && b)) return nullptr;
  for (uint32_t i = 0; i < sub->recordCount; ++i) {
    int c = a ? std::memcmp(key1, sub->records[i].keys, a) : 0;
    // The second key decides only when the first is equal, which gives the order of the joined
    // keys that the early stop below depends on.
    if (c == 0 && b) c = std::memcmp(key2, sub->records[i].keys + a, b);
    if (c == 0) return &sub->records[i];
    if (c < 0) break;
  }
  return nullptr;
}

}  // namespace tavsen
