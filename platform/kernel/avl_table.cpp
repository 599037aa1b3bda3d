#include "platform/kernel/avl_table.h"

#include <cstring>

namespace platform::kernel {
namespace {

using Links = RTL_BALANCED_LINKS;

PVOID ElementOf(Links* node) {
  return reinterpret_cast<char*>(node) + sizeof(Links);
}

Links* Root(RTL_AVL_TABLE* table) {
  return table->BalancedRoot.RightChild;
}

// The node equal to the element, or the parent under which it would go
// (with the side in *result).
Links* Find(RTL_AVL_TABLE* table, PVOID element, RTL_GENERIC_COMPARE_RESULTS* result) {
  Links* node = Root(table);
  Links* parent = &table->BalancedRoot;
  *result = GenericGreaterThan;  // an empty tree hangs right of the root header
  while (node) {
    parent = node;
    *result = table->CompareRoutine(table, element, ElementOf(node));
    if (*result == GenericEqual) return node;
    node = *result == GenericLessThan ? node->LeftChild : node->RightChild;
  }
  return parent;
}

Links* Smallest(Links* node) {
  while (node && node->LeftChild) node = node->LeftChild;
  return node;
}

Links* Successor(RTL_AVL_TABLE* table, Links* node) {
  if (node->RightChild) return Smallest(node->RightChild);
  Links* parent = node->Parent;
  while (parent != &table->BalancedRoot && node == parent->RightChild) {
    node = parent;
    parent = parent->Parent;
  }
  return parent == &table->BalancedRoot ? nullptr : parent;
}

void Replace(Links* node, Links* with) {
  Links* parent = node->Parent;
  if (parent->LeftChild == node) {
    parent->LeftChild = with;
  } else {
    parent->RightChild = with;
  }
  if (with) with->Parent = parent;
}

}  // namespace

void RtlInitializeGenericTableAvl(RTL_AVL_TABLE* table, PRTL_AVL_COMPARE_ROUTINE compare,
                                  PRTL_AVL_ALLOCATE_ROUTINE allocate, PRTL_AVL_FREE_ROUTINE free,
                                  PVOID tableContext) {
  std::memset(table, 0, sizeof *table);
  table->BalancedRoot.Parent = &table->BalancedRoot;
  table->CompareRoutine = compare;
  table->AllocateRoutine = allocate;
  table->FreeRoutine = free;
  table->TableContext = tableContext;
}

PVOID RtlInsertElementGenericTableAvl(RTL_AVL_TABLE* table, PVOID buffer, CLONG bufferSize,
                                      BOOLEAN* newElement) {
  RTL_GENERIC_COMPARE_RESULTS side;
  Links* found = Find(table, buffer, &side);
  if (side == GenericEqual && found != &table->BalancedRoot) {
    if (newElement) *newElement = FALSE;
    return ElementOf(found);
  }
  auto* node = static_cast<Links*>(
      table->AllocateRoutine(table, static_cast<CLONG>(sizeof(Links) + bufferSize)));
  if (!node) {
    if (newElement) *newElement = FALSE;
    return nullptr;
  }
  std::memset(node, 0, sizeof(Links));
  std::memcpy(ElementOf(node), buffer, bufferSize);
  node->Parent = found;
  if (side == GenericLessThan) {
    found->LeftChild = node;
  } else {
    found->RightChild = node;
  }
  ++table->NumberGenericTableElements;
  table->OrderedPointer = nullptr;
  if (newElement) *newElement = TRUE;
  return ElementOf(node);
}

PVOID RtlLookupElementGenericTableAvl(RTL_AVL_TABLE* table, PVOID buffer) {
  RTL_GENERIC_COMPARE_RESULTS result;
  Links* node = Find(table, buffer, &result);
  return result == GenericEqual && node != &table->BalancedRoot ? ElementOf(node) : nullptr;
}

BOOLEAN RtlDeleteElementGenericTableAvl(RTL_AVL_TABLE* table, PVOID buffer) {
  RTL_GENERIC_COMPARE_RESULTS result;
  Links* node = Find(table, buffer, &result);
  if (result != GenericEqual || node == &table->BalancedRoot) return FALSE;
  if (!node->LeftChild) {
    Replace(node, node->RightChild);
  } else if (!node->RightChild) {
    Replace(node, node->LeftChild);
  } else {
    // Move the successor into the node's place.
    Links* next = Smallest(node->RightChild);
    if (next->Parent != node) {
      Replace(next, next->RightChild);
      next->RightChild = node->RightChild;
      next->RightChild->Parent = next;
    }
    Replace(node, next);
    next->LeftChild = node->LeftChild;
    next->LeftChild->Parent = next;
  }
  --table->NumberGenericTableElements;
  ++table->DeleteCount;
  table->OrderedPointer = nullptr;
  if (table->RestartKey == node) table->RestartKey = nullptr;
  table->FreeRoutine(table, node);
  return TRUE;
}

PVOID RtlEnumerateGenericTableAvl(RTL_AVL_TABLE* table, BOOLEAN restart) {
  Links* next =
      restart || !table->RestartKey ? Smallest(Root(table)) : Successor(table, table->RestartKey);
  table->RestartKey = next;
  return next ? ElementOf(next) : nullptr;
}

PVOID RtlEnumerateGenericTableWithoutSplayingAvl(RTL_AVL_TABLE* table, PVOID* restartKey) {
  auto* previous = static_cast<Links*>(*restartKey);
  Links* next = previous ? Successor(table, previous) : Smallest(Root(table));
  *restartKey = next;
  return next ? ElementOf(next) : nullptr;
}

PVOID RtlGetElementGenericTableAvl(RTL_AVL_TABLE* table, ULONG index) {
  if (index >= table->NumberGenericTableElements) return nullptr;
  Links* node = Smallest(Root(table));
  for (ULONG i = 0; i < index && node; ++i) node = Successor(table, node);
  return node ? ElementOf(node) : nullptr;
}

ULONG RtlNumberGenericTableElementsAvl(RTL_AVL_TABLE* table) {
  return table->NumberGenericTableElements;
}

BOOLEAN RtlIsGenericTableEmptyAvl(RTL_AVL_TABLE* table) {
  return Root(table) == nullptr;
}

}  // namespace platform::kernel
