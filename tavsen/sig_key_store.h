#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/win_types.h"

// The driver's signature key store: the built-in root, roots loaded by the
// service (command 40, cleared by command 41), the revocation data read from
// the registry at start, and the verifier built from them.
namespace tavsen {

// Payload of command 40: u32 count, u32 reserved, count x {u32 length, u32
// offset}, then DER certificates anywhere behind the table.
struct TavsenSigKeyBlobEntry {
  uint32_t length;
  uint32_t offset;
};

// Start: reads value "CRL" under `keyPath` (the service key's VxsData subkey)
// and builds the first verifier. A failure stops the driver's start.
NTSTATUS TavsenSigKeyStoreInit(const std::wstring& keyPath);
void TavsenSigKeyStoreUninit();

NTSTATUS TavsenSigKeyStoreLoad(const void* blob, ULONG size);
NTSTATUS TavsenSigKeyStoreClear();
// 0 when the buffer carries a valid product signature chaining to a trusted
// root; a negative status otherwise.
NTSTATUS TavsenSigVerifyBuffer(const void* data, uint64_t size);
NTSTATUS TavsenSigRebuildVerifier();
// Installs revocation data; `owned` buffers come from the "SMAp" pool tag and
// are freed by the store.
void TavsenSigSetRevocationData(uint8_t* buffer, ULONG length, bool owned);
NTSTATUS TavsenSigReadRevocationData(const std::wstring& keyPath, uint8_t** buffer, ULONG* length);

// Command port handlers (commands 40 and 41): the input buffer is copied
// before use; it must be more than 16 bytes and at most 0x8000000.
NTSTATUS TavsenSigHandleLoadKeysCommand(const void* input, size_t inputLength);
NTSTATUS TavsenSigHandleClearKeysCommand();

// Test control: replaces the built-in root (null restores the product's).
void TavsenSigSetBuiltinRootForTesting(const uint8_t* bytes, ULONG length);
// Number of loaded roots.
ULONG TavsenSigLoadedRootCountForTesting();

}  // namespace tavsen
