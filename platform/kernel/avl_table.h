#pragma once

#include "platform/kernel/nt_types.h"

// The kernel's generic tables: ordered by the caller's compare routine, nodes
// allocated and freed by the caller's routines, each node a link header
// followed by the caller's element. The tree is kept AVL-balanced by insert
// and delete; lookups change nothing, so they may share a lock.
namespace platform::kernel {

using CLONG = ULONG;

struct RTL_BALANCED_LINKS {
  RTL_BALANCED_LINKS* Parent;
  RTL_BALANCED_LINKS* LeftChild;
  RTL_BALANCED_LINKS* RightChild;
  CHAR Balance;
  UCHAR Reserved[3];
};
static_assert(sizeof(RTL_BALANCED_LINKS) == 32);

enum RTL_GENERIC_COMPARE_RESULTS { GenericLessThan = 0, GenericGreaterThan = 1, GenericEqual = 2 };

struct RTL_AVL_TABLE;
using PRTL_AVL_COMPARE_ROUTINE = RTL_GENERIC_COMPARE_RESULTS (*)(RTL_AVL_TABLE* table, PVOID first,
                                                                 PVOID second);
using PRTL_AVL_ALLOCATE_ROUTINE = PVOID (*)(RTL_AVL_TABLE* table, CLONG byteSize);
using PRTL_AVL_FREE_ROUTINE = void (*)(RTL_AVL_TABLE* table, PVOID buffer);

struct RTL_AVL_TABLE {
  RTL_BALANCED_LINKS BalancedRoot;  // the tree hangs at its right child
  PVOID OrderedPointer;
  ULONG WhichOrderedElement;
  ULONG NumberGenericTableElements;
  ULONG DepthOfTree;
  RTL_BALANCED_LINKS* RestartKey;
  ULONG DeleteCount;
  PRTL_AVL_COMPARE_ROUTINE CompareRoutine;
  PRTL_AVL_ALLOCATE_ROUTINE AllocateRoutine;
  PRTL_AVL_FREE_ROUTINE FreeRoutine;
  PVOID TableContext;
};

void RtlInitializeGenericTableAvl(RTL_AVL_TABLE* table, PRTL_AVL_COMPARE_ROUTINE compare,
                                  PRTL_AVL_ALLOCATE_ROUTINE allocate, PRTL_AVL_FREE_ROUTINE free,
                                  PVOID tableContext);
// Copies bufferSize bytes of the element into a new node (allocated with the
// header size added) unless an equal element exists; returns the element in
// the table, or null when the allocation failed.
PVOID RtlInsertElementGenericTableAvl(RTL_AVL_TABLE* table, PVOID buffer, CLONG bufferSize,
                                      BOOLEAN* newElement);
PVOID RtlLookupElementGenericTableAvl(RTL_AVL_TABLE* table, PVOID buffer);
// Unlinks the equal element and hands its node to the free routine.
BOOLEAN RtlDeleteElementGenericTableAvl(RTL_AVL_TABLE* table, PVOID buffer);
// In order; restart true (or a null restart key) begins at the smallest.
PVOID RtlEnumerateGenericTableAvl(RTL_AVL_TABLE* table, BOOLEAN restart);
PVOID RtlEnumerateGenericTableWithoutSplayingAvl(RTL_AVL_TABLE* table, PVOID* restartKey);
PVOID RtlGetElementGenericTableAvl(RTL_AVL_TABLE* table, ULONG index);
ULONG RtlNumberGenericTableElementsAvl(RTL_AVL_TABLE* table);
BOOLEAN RtlIsGenericTableEmptyAvl(RTL_AVL_TABLE* table);

}  // namespace platform::kernel
