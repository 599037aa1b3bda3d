#pragma once

#include <cstddef>
#include <cstdint>

// The driver's pool wrapper: every object of the signature library comes from
// here. A failed allocation returns null; callers turn it into their
// out-of-memory code.
namespace tavsen {

void* TavsenAllocatePool(size_t size);
void TavsenFreePool(void* pointer);

// Test control: after `successes` further allocations, every allocation fails;
// a negative value lifts the limit.
void TavsenPoolFailAfterForTesting(int64_t successes);

}  // namespace tavsen
