// Shared inside platform/crypto: named key containers and the provider
// handles that open them.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::crypto {
struct CERT_CONTEXT;
}

namespace platform::crypto::detail {

using SharedKey = std::shared_ptr<EVP_PKEY>;
SharedKey ShareKey(EVP_PKEY* key);  // takes one reference of `key`

struct KeySlot {
  SharedKey key;
  bool exportable = false;
};

// A container: up to one key per key slot (AT_KEYEXCHANGE,
// AT_SIGNATURE). Persisted ones are written whole on every change.
struct KeyContainer {
  KeyContainer();
  ~KeyContainer();
  KeyContainer(const KeyContainer&) = delete;
  KeyContainer& operator=(const KeyContainer&) = delete;

  std::wstring name;
  std::wstring provider_name;
  DWORD provider_type = 0;
  // false: kept in memory only (an imported key while its store lives, or
  // a container deleted while handles of it were open)
  std::atomic<bool> persisted{true};
  std::mutex mutex;
  std::map<DWORD, KeySlot> slots;
};
using ContainerPtr = std::shared_ptr<KeyContainer>;

// Machine containers by name: 0 or the NTE_* code.
DWORD CreateContainer(std::wstring_view name, std::wstring_view provider_name, DWORD type,
                      ContainerPtr* out);                        // NTE_EXISTS when it exists
DWORD OpenContainer(std::wstring_view name, ContainerPtr* out);  // NTE_BAD_KEYSET when missing
DWORD DeleteContainer(std::wstring_view name);
// A container kept in memory only, under a fresh unique name that the
// calls above find while it lives.
ContainerPtr NewVolatileContainer(std::wstring_view provider_name, DWORD type);
// Puts the key in its slot and writes the container.
DWORD SetContainerKey(KeyContainer& container, DWORD spec, SharedKey key, bool exportable);
KeySlot ContainerKey(KeyContainer& container, DWORD spec);
// Every container of the machine, persisted and volatile, opened.
std::vector<ContainerPtr> MachineContainers();

// The private key of a certificate through its key-provider property (a
// new reference), or null with `error`: CRYPT_E_NOT_FOUND without the
// property, NTE_BAD_KEYSET without the container, NTE_NO_KEY without the
// key, NTE_BAD_PUBLIC_KEY when the key does not pair with the certificate.
EVP_PKEY* PropertyPrivateKey(const CERT_CONTEXT* context, DWORD* error);

// The container a provider handle opened (null for an ephemeral provider
// or an unknown handle) and whether the handle is live.
bool ProviderContainer(ULONG_PTR provider, ContainerPtr* container);

}  // namespace platform::crypto::detail
