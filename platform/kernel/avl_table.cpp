/*
 * Keeps caller-defined elements in an ordered AVL tree whose nodes come from the table's allocate
 * routine. Insert, lookup and delete start with Find, which yields the equal node or the place for
 * a new one; insert and delete then relink and walk upwards to restore the balance. The header
 * inside the table acts as the root's parent, so changes at the root need no special case and
 * upward walks end there. Nothing here locks, so callers have to serialize changes.
 */
#include "platform/kernel/avl_table.h"

#include <algorithm>
#include <cstring>

namespace platform::kernel {
namespace {

using Links = RTL_BALANCED_LINKS;

// The element begins right behind the 32-byte link header. The allocate and free routines deal in
// node addresses, callers of the table in element addresses.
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

// Next in order is the smallest node of the right subtree or, without one, the first ancestor
// reached from its left side. Arriving at the header means node was the largest.
Links* Successor(RTL_AVL_TABLE* table, Links* node) {
  if (node->RightChild) return Smallest(node->RightChild);
  Links* parent = node->Parent;
  while (parent != &table->BalancedRoot && node == parent->RightChild) {
    node = parent;
    parent = parent->Parent;
  }
  return parent == &table->BalancedRoot ? nullptr : parent;
}

// Works for the root too: the header's left child stays null, so the root is replaced on the
// right. Node's own links are left as they were, and delete still reads them afterwards.
void Replace(Links* node, Links* with) {
  Links* parent = node->Parent;
  if (parent->LeftChild == node) {
    parent->LeftChild = with;
  } else {
    parent->RightChild = with;
  }
  if (with) with->Parent = parent;
}

// Balance is the right subtree's height less the left's. The updates below
// hold for any balances of the two nodes, so a double rotation is simply two
// single ones.
Links* RotateLeft(Links* node) {
  Links* up = node->RightChild;
  node->RightChild = up->LeftChild;
  if (up->LeftChild) up->LeftChild->Parent = node;
  Replace(node, up);
  up->LeftChild = node;
  node->Parent = up;
  // The lower node's balance comes first because the upper one's is derived from it. Balances 2
  // and 1 become 0 and 0; 2 and 0 become 1 and -1.
  node->Balance = static_cast<CHAR>(node->Balance - 1 - std::max<CHAR>(up->Balance, 0));
  up->Balance = static_cast<CHAR>(up->Balance - 1 + std::min<CHAR>(node->Balance, 0));
  return up;
}

Links* RotateRight(Links* node) {
  Links* up = node->LeftChild;
  node->LeftChild = up->RightChild;
  if (up->RightChild) up->RightChild->Parent = node;
  Replace(node, up);
  up->RightChild = node;
  node->Parent = up;
  node->Balance = static_cast<CHAR>(node->Balance + 1 - std::min<CHAR>(up->Balance, 0));
  up->Balance = static_cast<CHAR>(up->Balance + 1 + std::max<CHAR>(node->Balance, 0));
  return up;
}

// Restores a node whose balance reached +-2; returns the subtree's new top.
Links* Restore(Links* node) {
  // A child leaning the other way is turned first, since a single rotation would not even out the
  // heights. Inserting 10, 30, 20 gives 10 a balance of 2 and 30 one of -1: 30 is turned right,
  // then 10 left, and 20 ends on top with all three at 0.
  if (node->Balance > 0) {
    if (node->RightChild->Balance < 0) RotateRight(node->RightChild);
    return RotateLeft(node);
  }
  if (node->LeftChild->Balance > 0) RotateLeft(node->LeftChild);
  return RotateRight(node);
}

// Walks up from a new leaf while the subtrees grow; one restore ends it.
void RebalanceAfterInsert(RTL_AVL_TABLE* table, Links* node) {
  for (Links* parent = node->Parent; parent != &table->BalancedRoot;
       node = parent, parent = parent->Parent) {
    parent->Balance = static_cast<CHAR>(parent->Balance + (node == parent->LeftChild ? -1 : 1));
    // The shorter side caught up, so the height is unchanged and nothing above needs an update.
    if (parent->Balance == 0) return;
    if (parent->Balance == 2 || parent->Balance == -2) {
      Restore(parent);
      return;
    }
  }
}

// Walks up from the node whose left (or right) subtree lost one level while
// the subtrees keep shrinking.
void RebalanceAfterDelete(RTL_AVL_TABLE* table, Links* parent, bool leftShrank) {
  while (parent != &table->BalancedRoot) {
    parent->Balance = static_cast<CHAR>(parent->Balance + (leftShrank ? 1 : -1));
    Links* top = parent;
    if (parent->Balance == 2 || parent->Balance == -2) {
      top = Restore(parent);
      if (top->Balance != 0) return;  // the restored subtree kept its height
    } else if (parent->Balance != 0) {
      return;  // it was even: one side shorter, same height
    }
    parent = top->Parent;
    leftShrank = parent->LeftChild == top;
  }
}

}  // namespace

void RtlInitializeGenericTableAvl(RTL_AVL_TABLE* table, PRTL_AVL_COMPARE_ROUTINE compare,
                                  PRTL_AVL_ALLOCATE_ROUTINE allocate, PRTL_AVL_FREE_ROUTINE free,
                                  PVOID tableContext) {
  std::memset(table, 0, sizeof *table);
  // The root's parent link will point at this header, so the table must not be moved or copied
  // once it holds elements.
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
  RebalanceAfterInsert(table, node);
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
  // Nodes are relinked, never copied: callers keep pointers to their elements.
  if (!node->LeftChild || !node->RightChild) {
    Links* parent = node->Parent;
    // The side has to be noted before Replace, which takes node out of its parent's link.
    bool leftShrank = parent->LeftChild == node;
    Replace(node, node->LeftChild ? node->LeftChild : node->RightChild);
    RebalanceAfterDelete(table, parent, leftShrank);
  } else {
    // The successor takes the node's place, links and balance.
    Links* next = Smallest(node->RightChild);
    // The walk starts where a level was lost: at the successor if it is node's direct child,
    // otherwise at the successor's old parent. Take 20 with children 10 and 40, where 40 has 30
    // and 50: deleting 20 puts 30 on top and starts at 40, whose balance goes from 0 to 1 and ends
    // the walk.
    Links* shrunk = next;
    bool leftShrank = false;
    if (next->Parent != node) {
      shrunk = next->Parent;
      leftShrank = true;
      Replace(next, next->RightChild);
      next->RightChild = node->RightChild;
      next->RightChild->Parent = next;
    }
    Replace(node, next);
    next->LeftChild = node->LeftChild;
    next->LeftChild->Parent = next;
    next->Balance = node->Balance;
    RebalanceAfterDelete(table, shrunk, leftShrank);
  }
  --table->NumberGenericTableElements;
  ++table->DeleteCount;
  table->OrderedPointer = nullptr;
  // The saved position would point at a freed node; with null, the next enumeration begins at the
  // smallest.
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

// The position stays in the caller's variable, so several walks can run side by side. It is a node
// address, and that node must still be in the table at the next call; delete resets only the
// table's own key.
PVOID RtlEnumerateGenericTableWithoutSplayingAvl(RTL_AVL_TABLE* table, PVOID* restartKey) {
  auto* previous = static_cast<Links*>(*restartKey);
  Links* next = previous ? Successor(table, previous) : Smallest(Root(table));
  *restartKey = next;
  return next ? ElementOf(next) : nullptr;
}

// Each call walks from the smallest element, so the cost grows with the index.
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
