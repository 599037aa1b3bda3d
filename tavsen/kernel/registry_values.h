#pragma once

#include "platform/kernel/registry.h"
#include "tavsen/runtime/runtime.h"

// Registry reads of the driver: a value of a given type into pool, and the
// keys of services.
namespace tavsen {

// Grows the buffer ("SMAg") while the value does not fit; the buffer is the
// caller's on success. A first query that succeeds with no buffer is
// STATUS_DATA_ERROR.
NTSTATUS TavsenQueryValue(HANDLE key, PCUNICODE_STRING name,
                          platform::kernel::KEY_VALUE_INFORMATION_CLASS infoClass, void** buffer,
                          ULONG* size);
NTSTATUS TavsenQueryBinaryValue(HANDLE key, PCUNICODE_STRING name, void** data, ULONG* size,
                                ULONG tag);
NTSTATUS TavsenQueryQwordValue(HANDLE key, PCUNICODE_STRING name, ULONG64* value);
// REG_SZ or REG_EXPAND_SZ, 2 to 65534 bytes; one terminating NUL dropped; an
// empty string is a 2-byte buffer holding a NUL. Freed with
// TavsenFreeStringBuffer(tag).
NTSTATUS TavsenQueryStringValue(HANDLE key, PCUNICODE_STRING name, UNICODE_STRING* out, ULONG tag);
// A plain name is a service under the services root; a path starting with a
// backslash is opened as it is.
NTSTATUS TavsenOpenRegistryKey(PCUNICODE_STRING nameOrPath, HANDLE* key);
NTSTATUS TavsenQueryServiceStart(PCUNICODE_STRING service, ULONG* start);

}  // namespace tavsen
