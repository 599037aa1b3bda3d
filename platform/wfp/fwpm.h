// The Windows Filtering Platform management API as the product calls it
// through "fwpuclnt.dll": engine sessions, transactions and the objects a
// capture or isolation component registers (providers, provider contexts,
// sublayers, callouts, filters). There is no filter engine in the host:
// committed objects are kept in one SQLite file under <root>/wfp/ so that
// other processes (the capture driver's stand-in) read them. Objects added
// under a dynamic session go when its engine handle closes or its process
// ends; every read leaves out the objects of sessions whose owner (pid and
// start time) is gone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/handle.h"
#include "platform/base/win_types.h"

namespace platform::wfp {

using UINT8 = std::uint8_t;
using UINT16 = std::uint16_t;
using UINT32 = std::uint32_t;
using UINT64 = std::uint64_t;
using PSECURITY_DESCRIPTOR = void*;

inline constexpr DWORD FWP_E_CALLOUT_NOT_FOUND = 0x80320001;
inline constexpr DWORD FWP_E_CONDITION_NOT_FOUND = 0x80320002;
inline constexpr DWORD FWP_E_LAYER_NOT_FOUND = 0x80320004;
inline constexpr DWORD FWP_E_FILTER_NOT_FOUND = 0x80320003;
inline constexpr DWORD FWP_E_PROVIDER_NOT_FOUND = 0x80320005;
inline constexpr DWORD FWP_E_PROVIDER_CONTEXT_NOT_FOUND = 0x80320006;
inline constexpr DWORD FWP_E_SUBLAYER_NOT_FOUND = 0x80320007;
inline constexpr DWORD FWP_E_ALREADY_EXISTS = 0x80320009;
inline constexpr DWORD FWP_E_NO_TXN_IN_PROGRESS = 0x8032000D;
inline constexpr DWORD FWP_E_TXN_IN_PROGRESS = 0x8032000E;
inline constexpr DWORD FWP_E_INCOMPATIBLE_LAYER = 0x80320014;
inline constexpr DWORD FWP_E_NULL_POINTER = 0x8032001C;
inline constexpr DWORD FWP_E_INVALID_ENUMERATOR = 0x8032001D;
inline constexpr DWORD FWP_E_INVALID_FLAGS = 0x8032001E;
inline constexpr DWORD FWP_E_INVALID_RANGE = 0x80320020;
inline constexpr DWORD FWP_E_NULL_DISPLAY_NAME = 0x80320023;
inline constexpr DWORD FWP_E_INVALID_ACTION_TYPE = 0x80320024;
inline constexpr DWORD FWP_E_INVALID_WEIGHT = 0x80320025;
inline constexpr DWORD FWP_E_MATCH_TYPE_MISMATCH = 0x80320026;
inline constexpr DWORD FWP_E_TYPE_MISMATCH = 0x80320027;
inline constexpr DWORD FWP_E_DUPLICATE_CONDITION = 0x8032002A;

inline constexpr UINT32 RPC_C_AUTHN_WINNT = 10;
inline constexpr UINT32 RPC_C_AUTHN_DEFAULT = 0xFFFFFFFF;

inline constexpr UINT32 FWPM_SESSION_FLAG_DYNAMIC = 0x00000001;
inline constexpr UINT32 FWPM_CALLOUT_FLAG_USES_PROVIDER_CONTEXT = 0x00020000;
inline constexpr UINT32 FWPM_FILTER_FLAG_HAS_PROVIDER_CONTEXT = 0x00000004;

enum FWP_DATA_TYPE : UINT32 {
  FWP_EMPTY = 0,
  FWP_UINT8 = 1,
  FWP_UINT16 = 2,
  FWP_UINT32 = 3,
  FWP_UINT64 = 4,
  FWP_BYTE_BLOB_TYPE = 12,
  FWP_V4_ADDR_MASK = 0x100,
  FWP_V6_ADDR_MASK = 0x101,
  FWP_RANGE_TYPE = 0x102,
};

enum FWP_MATCH_TYPE : UINT32 {
  FWP_MATCH_EQUAL = 0,
  FWP_MATCH_GREATER = 1,
  FWP_MATCH_LESS = 2,
  FWP_MATCH_GREATER_OR_EQUAL = 3,
  FWP_MATCH_LESS_OR_EQUAL = 4,
  FWP_MATCH_RANGE = 5,
  FWP_MATCH_FLAGS_ALL_SET = 6,
  FWP_MATCH_FLAGS_ANY_SET = 7,
  FWP_MATCH_FLAGS_NONE_SET = 8,
};

// Bits of the FWPM_CONDITION_FLAGS field.
inline constexpr UINT32 FWP_CONDITION_FLAG_IS_LOOPBACK = 0x00000001;

inline constexpr UINT32 FWPM_FILTER_FLAG_PERSISTENT = 0x00000001;
inline constexpr UINT32 FWPM_FILTER_FLAG_BOOTTIME = 0x00000002;
inline constexpr UINT32 FWPM_FILTER_FLAG_DISABLED = 0x00000020;

enum FWP_FILTER_ENUM_TYPE : UINT32 {
  FWP_FILTER_ENUM_FULLY_CONTAINED = 0,
  FWP_FILTER_ENUM_OVERLAPPING = 1,
};
inline constexpr UINT32 FWP_FILTER_ENUM_FLAG_BEST_TERMINATING_MATCH = 0x00000001;
inline constexpr UINT32 FWP_FILTER_ENUM_FLAG_SORTED = 0x00000002;
inline constexpr UINT32 FWP_FILTER_ENUM_FLAG_BOOTTIME_ONLY = 0x00000004;
inline constexpr UINT32 FWP_FILTER_ENUM_FLAG_INCLUDE_BOOTTIME = 0x00000008;
inline constexpr UINT32 FWP_FILTER_ENUM_FLAG_INCLUDE_DISABLED = 0x00000010;

using FWP_ACTION_TYPE = UINT32;
inline constexpr FWP_ACTION_TYPE FWP_ACTION_BLOCK = 0x00001001;
inline constexpr FWP_ACTION_TYPE FWP_ACTION_PERMIT = 0x00001002;
inline constexpr FWP_ACTION_TYPE FWP_ACTION_CALLOUT_TERMINATING = 0x00005003;
inline constexpr FWP_ACTION_TYPE FWP_ACTION_CALLOUT_INSPECTION = 0x00006004;

enum FWPM_PROVIDER_CONTEXT_TYPE : UINT32 { FWPM_GENERAL_CONTEXT = 8 };

struct FWP_BYTE_BLOB {
  UINT32 size = 0;
  UINT8* data = nullptr;
};

// An IPv4 address and its mask, both in host order.
struct FWP_V4_ADDR_AND_MASK {
  UINT32 addr = 0;
  UINT32 mask = 0;
};
// An IPv6 address (network order bytes) and its prefix length (0-128).
struct FWP_V6_ADDR_AND_MASK {
  UINT8 addr[16] = {};
  UINT8 prefixLength = 0;
};

struct FWP_VALUE0 {
  FWP_DATA_TYPE type = FWP_EMPTY;
  union {
    UINT8 uint8;
    UINT16 uint16;
    UINT32 uint32;
    UINT64* uint64;
    FWP_BYTE_BLOB* byteBlob;
  };
  FWP_VALUE0() : uint64(nullptr) {}
};

struct FWP_RANGE0 {
  FWP_VALUE0 valueLow;
  FWP_VALUE0 valueHigh;
};

struct FWP_CONDITION_VALUE0 {
  FWP_DATA_TYPE type = FWP_EMPTY;
  union {
    UINT8 uint8;
    UINT16 uint16;
    UINT32 uint32;
    UINT64* uint64;
    FWP_BYTE_BLOB* byteBlob;
    FWP_RANGE0* rangeValue;
    FWP_V4_ADDR_AND_MASK* v4AddrMask;
    FWP_V6_ADDR_AND_MASK* v6AddrMask;
  };
  FWP_CONDITION_VALUE0() : uint64(nullptr) {}
};

struct FWPM_FILTER_CONDITION0 {
  GUID fieldKey{};
  FWP_MATCH_TYPE matchType = FWP_MATCH_EQUAL;
  FWP_CONDITION_VALUE0 conditionValue;
};

struct FWPM_DISPLAY_DATA0 {
  wchar_t* name = nullptr;
  wchar_t* description = nullptr;
};

struct FWPM_SESSION0 {
  GUID sessionKey{};
  FWPM_DISPLAY_DATA0 displayData;
  UINT32 flags = 0;
  UINT32 txnWaitTimeoutInMSec = 0;
  DWORD processId = 0;
  void* sid = nullptr;
  wchar_t* username = nullptr;
  BOOL kernelMode = 0;
};

struct FWPM_PROVIDER0 {
  GUID providerKey{};
  FWPM_DISPLAY_DATA0 displayData;
  UINT32 flags = 0;
  FWP_BYTE_BLOB providerData;
  wchar_t* serviceName = nullptr;
};

struct FWPM_PROVIDER_CONTEXT0 {
  GUID providerContextKey{};
  FWPM_DISPLAY_DATA0 displayData;
  UINT32 flags = 0;
  GUID* providerKey = nullptr;
  FWP_BYTE_BLOB providerData;
  FWPM_PROVIDER_CONTEXT_TYPE type = FWPM_GENERAL_CONTEXT;
  FWP_BYTE_BLOB* dataBuffer = nullptr;  // the FWPM_GENERAL_CONTEXT member of the union
  UINT64 providerContextId = 0;
};

struct FWPM_SUBLAYER0 {
  GUID subLayerKey{};
  FWPM_DISPLAY_DATA0 displayData;
  UINT16 flags = 0;
  GUID* providerKey = nullptr;
  FWP_BYTE_BLOB providerData;
  UINT16 weight = 0;
};

struct FWPM_CALLOUT0 {
  GUID calloutKey{};
  FWPM_DISPLAY_DATA0 displayData;
  UINT32 flags = 0;
  GUID* providerKey = nullptr;
  FWP_BYTE_BLOB providerData;
  GUID applicableLayer{};
  UINT32 calloutId = 0;
};

struct FWPM_ACTION0 {
  FWP_ACTION_TYPE type = FWP_ACTION_PERMIT;
  GUID calloutKey{};  // also the filterType member of the union
};

struct FWPM_FILTER0 {
  GUID filterKey{};
  FWPM_DISPLAY_DATA0 displayData;
  UINT32 flags = 0;
  GUID* providerKey = nullptr;
  FWP_BYTE_BLOB providerData;
  GUID layerKey{};
  GUID subLayerKey{};
  FWP_VALUE0 weight;
  UINT32 numFilterConditions = 0;
  FWPM_FILTER_CONDITION0* filterCondition = nullptr;
  FWPM_ACTION0 action;
  GUID providerContextKey{};  // the union with rawContext
  GUID* reserved = nullptr;
  UINT64 filterId = 0;
  FWP_VALUE0 effectiveWeight;
};

// What FwpmFilterCreateEnumHandle0 selects: the filters of one layer (and of
// one provider, one callout, when given) whose action type has a bit of
// actionMask; boot-time and disabled filters only when the flags ask for them.
// Template conditions are not supported (ERROR_NOT_SUPPORTED): with none, both
// enumeration types select every filter of the layer.
struct FWPM_FILTER_ENUM_TEMPLATE0 {
  GUID* providerKey = nullptr;
  GUID layerKey{};
  FWP_FILTER_ENUM_TYPE enumType = FWP_FILTER_ENUM_FULLY_CONTAINED;
  UINT32 flags = 0;
  void* providerContextTemplate = nullptr;
  UINT32 numFilterConditions = 0;
  FWPM_FILTER_CONDITION0* filterCondition = nullptr;
  UINT32 actionMask = 0;
  GUID* calloutKey = nullptr;
};

// Layers (FWPM_LAYER_*) the engine knows, and the condition fields it
// checks (FWPM_CONDITION_*).
extern const GUID FWPM_LAYER_ALE_AUTH_LISTEN_V4;
extern const GUID FWPM_LAYER_ALE_AUTH_LISTEN_V6;
extern const GUID FWPM_LAYER_ALE_AUTH_CONNECT_V4;
extern const GUID FWPM_LAYER_ALE_AUTH_CONNECT_V6;
extern const GUID FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4;
extern const GUID FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6;
extern const GUID FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4;
extern const GUID FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6;
extern const GUID FWPM_LAYER_STREAM_V4;
extern const GUID FWPM_LAYER_STREAM_V6;
extern const GUID FWPM_LAYER_DATAGRAM_DATA_V4;
extern const GUID FWPM_LAYER_DATAGRAM_DATA_V6;
extern const GUID FWPM_CONDITION_ALE_APP_ID;
extern const GUID FWPM_CONDITION_IP_PROTOCOL;
extern const GUID FWPM_CONDITION_IP_LOCAL_PORT;
extern const GUID FWPM_CONDITION_IP_REMOTE_PORT;
extern const GUID FWPM_CONDITION_DIRECTION;
extern const GUID FWPM_CONDITION_FLAGS;
extern const GUID FWPM_CONDITION_IP_LOCAL_ADDRESS;
extern const GUID FWPM_CONDITION_IP_REMOTE_ADDRESS;

DWORD FwpmEngineOpen0(const wchar_t* serverName, UINT32 authnService, void* authIdentity,
                      const FWPM_SESSION0* session, HANDLE* engineHandle);
DWORD FwpmEngineClose0(HANDLE engineHandle);
// One transaction per engine: a nested begin gives FWP_E_TXN_IN_PROGRESS.
DWORD FwpmTransactionBegin0(HANDLE engineHandle, UINT32 flags);
DWORD FwpmTransactionCommit0(HANDLE engineHandle);
DWORD FwpmTransactionAbort0(HANDLE engineHandle);
DWORD FwpmProviderAdd0(HANDLE engineHandle, const FWPM_PROVIDER0* provider,
                       PSECURITY_DESCRIPTOR sd);
DWORD FwpmProviderContextAdd0(HANDLE engineHandle, const FWPM_PROVIDER_CONTEXT0* providerContext,
                              PSECURITY_DESCRIPTOR sd, UINT64* id);
DWORD FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* subLayer,
                       PSECURITY_DESCRIPTOR sd);
DWORD FwpmCalloutAdd0(HANDLE engineHandle, const FWPM_CALLOUT0* callout, PSECURITY_DESCRIPTOR sd,
                      UINT32* id);
DWORD FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR sd,
                     UINT64* id);
// FwpmFilterAdd0 as the capture driver's device takes it on Windows XP,
// where the driver's callouts are built in: a callout filter may name a
// callout the engine holds no object for. Everything else as FwpmFilterAdd0.
DWORD FilterAddWithBuiltInCallouts(HANDLE engineHandle, const FWPM_FILTER0* filter, UINT64* id);
// Enumeration of filters: the handle holds the selection as it stood when it
// was made (inside a transaction, with the engine's own pending changes);
// each FwpmFilterEnum0 hands out the next entries as one array that
// FwpmFreeMemory0 releases (zero entries: a null array).
DWORD FwpmFilterCreateEnumHandle0(HANDLE engineHandle,
                                  const FWPM_FILTER_ENUM_TEMPLATE0* enumTemplate,
                                  HANDLE* enumHandle);
DWORD FwpmFilterEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                      FWPM_FILTER0*** entries, UINT32* numEntriesReturned);
DWORD FwpmFilterDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle);
// Deletes a filter whichever session added it; inside a transaction the
// deletion waits for the commit. FWP_E_FILTER_NOT_FOUND for an unknown key.
DWORD FwpmFilterDeleteByKey0(HANDLE engineHandle, const GUID* key);
// Releases what an enumeration handed out and clears the pointer; other
// pointers are only cleared.
void FwpmFreeMemory0(void** p);

// The committed objects, as readers in other processes see them.
struct WfpCondition {
  GUID field{};
  UINT32 match = FWP_MATCH_EQUAL;
  UINT32 type = FWP_EMPTY;
  // A range's low end; FWP_V4_ADDR_MASK the address, FWP_V6_ADDR_MASK the
  // prefix length.
  UINT32 value = 0;
  UINT32 high = 0;          // FWP_RANGE_TYPE the high end, FWP_V4_ADDR_MASK the mask
  std::vector<UINT8> blob;  // FWP_BYTE_BLOB_TYPE; FWP_V6_ADDR_MASK the 16 address bytes
  bool operator==(const WfpCondition&) const = default;
};

struct WfpObject {
  std::string kind;  // "provider", "context", "sublayer", "callout", "filter"
  GUID key{};
  std::wstring name;
  std::wstring description;
  UINT32 flags = 0;
  GUID provider{};
  GUID layer{};     // callouts and filters
  GUID sublayer{};  // filters
  // Filters: FWP_EMPTY or FWP_UINT8 and its value; sublayers: FWP_UINT16.
  UINT32 weight_type = FWP_EMPTY;
  UINT32 weight = 0;
  UINT32 action = 0;
  GUID callout{};  // the action's callout key
  GUID context{};  // the filter's provider context key
  std::vector<WfpCondition> conditions;
  std::vector<UINT8> data;    // a provider context's data blob
  std::wstring service_name;  // providers
  UINT64 id = 0;
  bool builtin_callout = false;  // not stored: how the filter was added
};

// Objects in the order they were committed; the objects of sessions whose
// owner is gone are removed first.
std::vector<WfpObject> ReadCommittedObjects();

}  // namespace platform::wfp
