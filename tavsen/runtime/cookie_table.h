#pragma once

#include "tavsen/runtime/runtime.h"

// Connection cookies: small numbers that name a command-port connection's
// record. A cookie holds the entry index + 1 in bits 2-15 and a generation in
// bits 16-31, so a cookie kept past its free fails instead of reaching the
// entry's next owner.
namespace tavsen {

struct TavsenCookieStatistics {
  ULONG allocations;
  ULONG allocationFailures;
  ULONG frees;
  ULONG lookups;
  ULONG lookupMisses;
  ULONG lookupsRunDown;
  ULONG lookupsLostRace;
  ULONG releases;
};

// count 0 asks for 64; more than 1024 gives 1024.
NTSTATUS TavsenCreateCookieTable(ULONG count);
NTSTATUS TavsenAllocateCookie(void* value, ULONG* cookie);
// Takes a reference on the entry; give it back with TavsenReleaseCookie.
NTSTATUS TavsenLookupCookie(ULONG cookie, void** value);
void TavsenReleaseCookie(ULONG cookie);
// Drops the owner's reference and waits for lookups still holding the entry.
NTSTATUS TavsenFreeCookie(ULONG cookie);
// Waits until every cookie is freed.
void TavsenDestroyCookieTable();
// Marks the table closing without waiting (the first half of destroy).
void TavsenBeginCookieTableClose();
TavsenCookieStatistics TavsenCookieTableStatistics();
ULONG TavsenCookieTableState();

}  // namespace tavsen
