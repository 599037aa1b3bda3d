#include "network_isolation_lib/network_isolation.h"

#include <arpa/inet.h>

#include <cstring>
#include <exception>
#include <sstream>

#include "component/process/entry_points.h"
#include "logging/logger.h"
#include "platform/base/environment.h"
#include "platform/base/error.h"
#include "platform/base/handle.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/handle_info.h"
#include "platform/module/module.h"
#include "platform/net/address_strings.h"
#include "platform/wfp/fwpm.h"
#include "tool/system/error.h"

namespace network_isolation {

const GUID kProviderKey = {
    0x83884434, 0x0c29, 0x4a0c, {0xbc, 0x9a, 0xb0, 0x86, 0x3f, 0xe4, 0x43, 0x78}};
const GUID kSublayerKey = {
    0x250eb986, 0xefe8, 0x4da1, {0x8f, 0x88, 0x41, 0x86, 0x0c, 0x66, 0x48, 0xf3}};

namespace wfp = platform::wfp;
namespace net = platform::net;

logging::logger& Logger() {
  static logging::logger lg = logging::log_manager::default_manager().get_logger("ni");
  return lg;
}

using ParseNetworkStringFn = DWORD (*)(const wchar_t*, DWORD, net::NET_ADDRESS_INFO*, USHORT*,
                                       BYTE*);

struct WfpEngine::Api {
  decltype(&wfp::FwpmEngineOpen0) FwpmEngineOpen0 = nullptr;
  decltype(&wfp::FwpmEngineClose0) FwpmEngineClose0 = nullptr;
  decltype(&wfp::FwpmTransactionBegin0) FwpmTransactionBegin0 = nullptr;
  decltype(&wfp::FwpmTransactionCommit0) FwpmTransactionCommit0 = nullptr;
  decltype(&wfp::FwpmTransactionAbort0) FwpmTransactionAbort0 = nullptr;
  decltype(&wfp::FwpmProviderAdd0) FwpmProviderAdd0 = nullptr;
  decltype(&wfp::FwpmSubLayerAdd0) FwpmSubLayerAdd0 = nullptr;
  decltype(&wfp::FwpmFilterAdd0) FwpmFilterAdd0 = nullptr;
  decltype(&wfp::FwpmFilterCreateEnumHandle0) FwpmFilterCreateEnumHandle0 = nullptr;
  decltype(&wfp::FwpmFilterEnum0) FwpmFilterEnum0 = nullptr;
  decltype(&wfp::FwpmFilterDeleteByKey0) FwpmFilterDeleteByKey0 = nullptr;
  decltype(&wfp::FwpmFreeMemory0) FwpmFreeMemory0 = nullptr;
  decltype(&wfp::FwpmFilterDestroyEnumHandle0) FwpmFilterDestroyEnumHandle0 = nullptr;
  ParseNetworkStringFn ParseNetworkString = nullptr;
};

namespace {

constexpr const char* kSource = "network_isolation_lib\\network_isolation";
constexpr DWORD kIsolationAddressForms =
    net::NET_STRING_IPV4_ADDRESS | net::NET_STRING_IPV4_NETWORK | net::NET_STRING_IPV6_ADDRESS |
    net::NET_STRING_IPV6_NETWORK;

logging::logger& Log() {
  return Logger();
}

[[noreturn]] void Raise(DWORD code, int line, const std::string& message) {
  error::throw_win32_error(code, kSource, line, message);
}

// The isolation layers, in the order their filters are handled.
const GUID* const kLayers[] = {
    &wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V4,
    &wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V6,
    &wfp::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4,
    &wfp::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6,
};

using Rtl4Fn = NTSTATUS (*)(const wchar_t*, BOOLEAN, net::IN_ADDR*, USHORT*);
using Rtl6Fn = NTSTATUS (*)(const wchar_t*, net::IN6_ADDR*, ULONG*, USHORT*);
using NtQueryObjectFn = NTSTATUS (*)(HANDLE, int, void*, ULONG, ULONG*);

// ParseNetworkString where IP Helper lacks it: single addresses only, no
// prefixes, no ports.
DWORD FallbackParseNetworkString(const wchar_t* text, DWORD types, net::NET_ADDRESS_INFO* info,
                                 USHORT*, BYTE* prefix_length) {
  const auto& nt = VELTA::BL::entry_points::Ntdll();
  if (!nt.RtlIpv4StringToAddressExW || !nt.RtlIpv6StringToAddressExW || !nt.RtlNtStatusToDosError)
    return ERROR_CALL_NOT_IMPLEMENTED;
  if (prefix_length) *prefix_length = 255;
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  USHORT port = 0;
  if (types & net::NET_STRING_IPV4_ADDRESS) {
    net::IN_ADDR address{};
    status = reinterpret_cast<Rtl4Fn>(nt.RtlIpv4StringToAddressExW.get())(text, 1, &address, &port);
    if (status == STATUS_SUCCESS && info) {
      *info = net::NET_ADDRESS_INFO();
      info->Format = net::NET_ADDRESS_IPV4;
      info->Ipv4Address.sin_family = 2;
      info->Ipv4Address.sin_addr = address;
    }
  }
  if (status != STATUS_SUCCESS && (types & net::NET_STRING_IPV6_ADDRESS)) {
    net::IN6_ADDR address{};
    ULONG scope = 0;
    status =
        reinterpret_cast<Rtl6Fn>(nt.RtlIpv6StringToAddressExW.get())(text, &address, &scope, &port);
    if (status == STATUS_SUCCESS && info) {
      *info = net::NET_ADDRESS_INFO();
      info->Format = net::NET_ADDRESS_IPV6;
      info->Ipv6Address.sin6_family = 23;
      info->Ipv6Address.sin6_addr = address;
      info->Ipv6Address.sin6_scope_id = scope;
    }
  }
  return nt.RtlNtStatusToDosError(status);
}

template <class F>
void Bind(platform::HMODULE module, const char* name, F* out) {
  *out = platform::GetProcAddressAs<F>(module, name);
  if (*out == nullptr)
    Raise(platform::GetLastError(), __LINE__,
          std::string("Unable to find ") + name + " in fwpuclnt.dll");
}

// Everything one WFP filter points to, alive until the filter is added.
struct FilterConditions {
  std::vector<wfp::FWPM_FILTER_CONDITION0> conditions;
  std::vector<std::unique_ptr<wfp::FWP_RANGE0>> ranges;
  std::vector<std::unique_ptr<wfp::FWP_V4_ADDR_AND_MASK>> v4;
  std::vector<std::unique_ptr<wfp::FWP_V6_ADDR_AND_MASK>> v6;
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> bytes;
  std::vector<std::unique_ptr<wfp::FWP_BYTE_BLOB>> blobs;
};

std::uint32_t PrefixMask(BYTE prefix) {
  if (prefix == 255 || prefix >= 32) return 0xFFFFFFFFu;
  if (prefix == 0) return 0;
  return 0xFFFFFFFFu << (32 - prefix);
}

std::string Narrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

}  // namespace

DWORD NiGetAppIdFromFileName(const wchar_t* file_name, std::vector<std::uint8_t>* app_id) {
  if (file_name == nullptr || app_id == nullptr) return wfp::FWP_E_NULL_POINTER;
  if (platform::ToLower(std::wstring_view(file_name)) == L"system") {
    *app_id = platform::Utf16LeEncode(L"System", true);
    return ERROR_SUCCESS;
  }
  const auto& nt = VELTA::BL::entry_points::Ntdll();
  if (!nt.NtQueryObject || !nt.RtlNtStatusToDosError) return ERROR_CALL_NOT_IMPLEMENTED;
  const std::wstring path = platform::ExpandEnvironmentStrings(file_name);
  HANDLE file = platform::fs::CreateFileW(
      path, platform::fs::FILE_READ_ATTRIBUTES, platform::fs::FILE_SHARE_ALL, nullptr,
      platform::fs::OPEN_EXISTING, platform::fs::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE || file == nullptr) return platform::GetLastError();
  auto query = reinterpret_cast<NtQueryObjectFn>(nt.NtQueryObject.get());
  std::vector<std::uint8_t> buffer(128);
  NTSTATUS status = STATUS_SUCCESS;
  for (;;) {
    ULONG needed = 0;
    status = query(file, platform::fs::ObjectNameInformation, buffer.data(),
                   static_cast<ULONG>(buffer.size()), &needed);
    if (status != STATUS_BUFFER_OVERFLOW || needed <= buffer.size()) break;
    buffer.resize(needed);
  }
  if (status == STATUS_SUCCESS) {
    const auto* name = reinterpret_cast<const platform::fs::UNICODE_STRING*>(buffer.data());
    const std::wstring lower = platform::ToLower(std::wstring_view(name->Buffer));
    *app_id = platform::Utf16LeEncode(lower, true);
    app_id->resize(name->MaximumLength, 0);
  }
  platform::CloseHandle(file);
  return nt.RtlNtStatusToDosError(status);
}

WfpEngine::WfpEngine() : api_(std::make_unique<Api>()) {
  auto release = [this] {
    if (iphlpapi_module_) platform::FreeLibrary(static_cast<platform::HMODULE>(iphlpapi_module_));
    if (wfp_module_) platform::FreeLibrary(static_cast<platform::HMODULE>(wfp_module_));
    iphlpapi_module_ = wfp_module_ = nullptr;
  };
  try {
    auto* wfp_module = platform::LoadLibrary(L"fwpuclnt.dll");
    const DWORD load_error = wfp_module == nullptr ? platform::GetLastError() : ERROR_SUCCESS;
    wfp_module_ = wfp_module;
    auto* iphlpapi = platform::LoadLibrary(L"iphlpapi.dll");
    iphlpapi_module_ = iphlpapi;
    // Without the client library nothing could be called: no engine.
    if (wfp_module == nullptr)
      Raise(load_error == ERROR_SUCCESS ? ERROR_MOD_NOT_FOUND : load_error, __LINE__,
            "Unable to load fwpuclnt.dll");
    Api& a = *api_;
    Bind(wfp_module, "FwpmEngineOpen0", &a.FwpmEngineOpen0);
    Bind(wfp_module, "FwpmEngineClose0", &a.FwpmEngineClose0);
    Bind(wfp_module, "FwpmTransactionBegin0", &a.FwpmTransactionBegin0);
    Bind(wfp_module, "FwpmTransactionCommit0", &a.FwpmTransactionCommit0);
    Bind(wfp_module, "FwpmTransactionAbort0", &a.FwpmTransactionAbort0);
    Bind(wfp_module, "FwpmProviderAdd0", &a.FwpmProviderAdd0);
    Bind(wfp_module, "FwpmSubLayerAdd0", &a.FwpmSubLayerAdd0);
    Bind(wfp_module, "FwpmFilterAdd0", &a.FwpmFilterAdd0);
    Bind(wfp_module, "FwpmFilterCreateEnumHandle0", &a.FwpmFilterCreateEnumHandle0);
    Bind(wfp_module, "FwpmFilterEnum0", &a.FwpmFilterEnum0);
    Bind(wfp_module, "FwpmFilterDeleteByKey0", &a.FwpmFilterDeleteByKey0);
    Bind(wfp_module, "FwpmFreeMemory0", &a.FwpmFreeMemory0);
    Bind(wfp_module, "FwpmFilterDestroyEnumHandle0", &a.FwpmFilterDestroyEnumHandle0);
    if (iphlpapi != nullptr) {
      a.ParseNetworkString =
          platform::GetProcAddressAs<ParseNetworkStringFn>(iphlpapi, "ParseNetworkString");
      if (a.ParseNetworkString == nullptr) {
        LOGGING_STREAM(Log(), 400)
            << "Use custom implementation of ParseNetworkString under Windows XP";
        a.ParseNetworkString = &FallbackParseNetworkString;
      }
    } else {
      LOGGING_STREAM(Log(), 200)
          << "Unable to load iphlpapi.dll: use custom implementation of ParseNetworkString";
      a.ParseNetworkString = &FallbackParseNetworkString;
    }
    OpenSession();
  } catch (...) {
    release();
    throw;
  }
}

WfpEngine::~WfpEngine() {
  if (session_ != nullptr && api_->FwpmEngineClose0) api_->FwpmEngineClose0(session_);
  if (iphlpapi_module_) platform::FreeLibrary(static_cast<platform::HMODULE>(iphlpapi_module_));
  if (wfp_module_) platform::FreeLibrary(static_cast<platform::HMODULE>(wfp_module_));
}

void WfpEngine::OpenSession() {
  std::wstring session_name = L"Lumetrica Lab Network Isolation Session";
  wfp::FWPM_SESSION0 session;
  session.displayData.name = session_name.data();
  session.flags = wfp::FWPM_SESSION_FLAG_DYNAMIC;
  session.txnWaitTimeoutInMSec = 0xFFFFFFFFu;
  HANDLE handle = nullptr;
  if (DWORD rc =
          api_->FwpmEngineOpen0(nullptr, wfp::RPC_C_AUTHN_DEFAULT, nullptr, &session, &handle))
    Raise(rc, __LINE__, "FwpmEngineOpen failed.");
  session_ = handle;
  auto fail = [&](DWORD rc, int line, const char* message, bool abort) {
    if (abort) api_->FwpmTransactionAbort0(session_);
    api_->FwpmEngineClose0(session_);
    session_ = nullptr;
    Raise(rc, line, message);
  };
  LOGGING_STREAM(Log(), 400) << "Network Isolation is starting transaction for wfp engine: "
                             << session_;
  if (DWORD rc = api_->FwpmTransactionBegin0(session_, 0))
    fail(rc, __LINE__, "NetworkTransactionBegin failed.", false);
  std::wstring provider_name = L"QVNetIsolation Provider";
  std::wstring provider_description = L"Lumetrica Lab Network Isolation Provider";
  wfp::FWPM_PROVIDER0 provider;
  provider.providerKey = kProviderKey;
  provider.displayData.name = provider_name.data();
  provider.displayData.description = provider_description.data();
  DWORD rc = api_->FwpmProviderAdd0(session_, &provider, nullptr);
  if (rc != 0 && rc != wfp::FWP_E_ALREADY_EXISTS)
    fail(rc, __LINE__, "FwpmProviderAdd failed.", true);
  std::wstring sublayer_name = L"QVNetIsolation Sublayer";
  std::wstring sublayer_description = L"Lumetrica Lab Network Isolation Sublayer";
  GUID provider_key = kProviderKey;
  wfp::FWPM_SUBLAYER0 sublayer;
  sublayer.subLayerKey = kSublayerKey;
  sublayer.displayData.name = sublayer_name.data();
  sublayer.displayData.description = sublayer_description.data();
  sublayer.providerKey = &provider_key;
  sublayer.weight = 0;
  rc = api_->FwpmSubLayerAdd0(session_, &sublayer, nullptr);
  if (rc != 0 && rc != wfp::FWP_E_ALREADY_EXISTS)
    fail(rc, __LINE__, "FwpmSubLayerAdd failed.", true);
  rc = api_->FwpmTransactionCommit0(session_);
  if (rc != 0) fail(rc, __LINE__, "NetworkTransactionCommit failed.", true);
  LOGGING_STREAM(Log(), 400) << "Network Isolation commited transaction for wfp engine: "
                             << session_;
}

void WfpEngine::BeginTransaction() {
  LOGGING_STREAM(Log(), 400) << "Network Isolation is starting transaction for wfp engine: "
                             << session_;
  if (DWORD rc = api_->FwpmTransactionBegin0(session_, 0))
    Raise(rc, __LINE__, "NetworkTransactionBegin failed.");
}

void WfpEngine::CommitTransaction() {
  if (DWORD rc = api_->FwpmTransactionCommit0(session_)) {
    AbortTransaction();
    Raise(rc, __LINE__, "NetworkTransactionCommit failed.");
  }
  LOGGING_STREAM(Log(), 400) << "Network Isolation commited transaction for wfp engine: "
                             << session_;
}

void WfpEngine::AbortTransaction() {
  api_->FwpmTransactionAbort0(session_);
}

std::uint32_t WfpEngine::Apply(const std::vector<Rule>& rules) {
  BeginTransaction();
  try {
    DeleteAllFilters();
    AddAllFilters(rules, {0});
  } catch (...) {
    AbortTransaction();
    throw;
  }
  CommitTransaction();
  return 0;
}

std::uint32_t WfpEngine::Clear() {
  BeginTransaction();
  try {
    DeleteAllFilters();
  } catch (...) {
    AbortTransaction();
    throw;
  }
  CommitTransaction();
  return 0;
}

void WfpEngine::DeleteAllFilters() {
  for (const GUID* layer : kLayers) {
    GUID provider = kProviderKey;
    wfp::FWPM_FILTER_ENUM_TEMPLATE0 selection;
    selection.providerKey = &provider;
    selection.layerKey = *layer;
    selection.enumType = wfp::FWP_FILTER_ENUM_FULLY_CONTAINED;
    selection.flags =
        wfp::FWP_FILTER_ENUM_FLAG_INCLUDE_BOOTTIME | wfp::FWP_FILTER_ENUM_FLAG_INCLUDE_DISABLED;
    selection.actionMask = 0xFFFFFFFFu;
    HANDLE enumeration = nullptr;
    if (DWORD rc = api_->FwpmFilterCreateEnumHandle0(session_, &selection, &enumeration))
      Raise(rc, __LINE__, "FwpmFilterCreateEnumHandle failed.");
    // The handle goes on every way out; only its own failure on the normal way is raised.
    struct Handle {
      WfpEngine::Api& api;
      HANDLE session;
      HANDLE enumeration;
      bool destroyed = false;
      DWORD Destroy() {
        destroyed = true;
        return api.FwpmFilterDestroyEnumHandle0(session, enumeration);
      }
      ~Handle() {
        if (!destroyed) api.FwpmFilterDestroyEnumHandle0(session, enumeration);
      }
    } handle{*api_, session_, enumeration};
    wfp::FWPM_FILTER0** filters = nullptr;
    wfp::UINT32 count = 0;
    if (DWORD rc = api_->FwpmFilterEnum0(session_, enumeration, 0xFFFFFFFFu, &filters, &count))
      Raise(rc, __LINE__, "FwpmFilterEnum failed.");
    DWORD failed = 0;
    for (wfp::UINT32 i = 0; i < count && failed == 0; ++i) {
      failed = api_->FwpmFilterDeleteByKey0(session_, &filters[i]->filterKey);
    }
    api_->FwpmFreeMemory0(reinterpret_cast<void**>(&filters));
    if (failed != 0) Raise(failed, __LINE__, "FwpmFilterDeleteByKey failed.");
    if (DWORD rc = handle.Destroy()) Raise(rc, __LINE__, "FwpmFilterDestroyEnumHandle failed.");
  }
}

void WfpEngine::AddAllFilters(const std::vector<Rule>& rules,
                              const std::vector<std::uint32_t>& flags) {
  AddBlockingRules(flags);
  for (const Rule& rule : rules) {
    std::uint32_t rc = 0;
    try {
      rc = AddPermitRule(rule, flags);
    } catch (const std::exception& e) {
      LOGGING_STREAM(Log(), 300) << "Network Isolation not able to add rule '" << Narrow(rule.name)
                                 << "': " << e.what();
      continue;
    }
    // A rule that added no filter (no direction, say) permits nothing: it is
    // left out like any other unusable rule, never a reason to drop the
    // blocking filters and every other rule with it.
    if (rc != 0) {
      LOGGING_STREAM(Log(), 300) << "Network Isolation not able to add rule '" << Narrow(rule.name)
                                 << "': AddPermitRule failed. (status " << rc << ")";
    }
  }
}

void WfpEngine::AddBlockingRules(const std::vector<std::uint32_t>& flags) {
  std::wstring name = L"Lumetrica Lab Network Isolation block rule";
  for (const GUID* layer : kLayers) {
    for (std::uint32_t flag : flags) {
      GUID provider = kProviderKey;
      wfp::FWPM_FILTER_CONDITION0 not_loopback;
      not_loopback.fieldKey = wfp::FWPM_CONDITION_FLAGS;
      not_loopback.matchType = wfp::FWP_MATCH_FLAGS_NONE_SET;
      not_loopback.conditionValue.type = wfp::FWP_UINT32;
      not_loopback.conditionValue.uint32 = wfp::FWP_CONDITION_FLAG_IS_LOOPBACK;
      wfp::FWPM_FILTER0 filter;
      filter.displayData.name = name.data();
      filter.flags = flag;
      filter.providerKey = &provider;
      filter.layerKey = *layer;
      filter.subLayerKey = kSublayerKey;
      filter.weight.type = wfp::FWP_EMPTY;
      filter.numFilterConditions = 1;
      filter.filterCondition = &not_loopback;
      filter.action.type = wfp::FWP_ACTION_BLOCK;
      if (DWORD rc = api_->FwpmFilterAdd0(session_, &filter, nullptr, nullptr))
        Raise(rc, __LINE__, "FwpmFilterAdd failed.");
    }
  }
}

std::uint32_t WfpEngine::AddPermitRule(const Rule& rule, const std::vector<std::uint32_t>& flags) {
  std::uint32_t result = 6;
  std::uint32_t families = 0xFFFFFFFFu;
  FilterConditions built;
  built.conditions.reserve(rule.conditions.size());
  auto invalid = [] {
    Raise(ERROR_INVALID_PARAMETER, __LINE__, "Invalid condition.typeOfExclusion.");
  };
  for (const Condition& condition : rule.conditions) {
    wfp::FWPM_FILTER_CONDITION0 out;
    switch (condition.typeOfExclusion) {
      case Protocol: {
        const auto* value = std::get_if<std::uint8_t>(&condition.value);
        if (value == nullptr) invalid();
        out.fieldKey = wfp::FWPM_CONDITION_IP_PROTOCOL;
        out.matchType = wfp::FWP_MATCH_EQUAL;
        out.conditionValue.type = wfp::FWP_UINT8;
        out.conditionValue.uint8 = *value;
        break;
      }
      case RemotePort:
      case LocalPort: {
        const auto* value = std::get_if<PortRange>(&condition.value);
        if (value == nullptr) invalid();
        out.fieldKey = condition.typeOfExclusion == RemotePort ? wfp::FWPM_CONDITION_IP_REMOTE_PORT
                                                               : wfp::FWPM_CONDITION_IP_LOCAL_PORT;
        out.matchType = wfp::FWP_MATCH_RANGE;
        auto range = std::make_unique<wfp::FWP_RANGE0>();
        range->valueLow.type = wfp::FWP_UINT16;
        range->valueLow.uint16 = value->low;
        range->valueHigh.type = wfp::FWP_UINT16;
        range->valueHigh.uint16 = value->high;
        out.conditionValue.type = wfp::FWP_RANGE_TYPE;
        out.conditionValue.rangeValue = range.get();
        built.ranges.push_back(std::move(range));
        break;
      }
      case Direction: {
        const auto* value = std::get_if<std::uint32_t>(&condition.value);
        if (value == nullptr) invalid();
        out.fieldKey = wfp::FWPM_CONDITION_DIRECTION;
        out.matchType = wfp::FWP_MATCH_EQUAL;
        out.conditionValue.type = wfp::FWP_UINT32;
        out.conditionValue.uint32 = *value;
        break;
      }
      case LocalAddress:
      case RemoteAddress: {
        const auto* text = std::get_if<std::wstring>(&condition.value);
        if (text == nullptr) invalid();
        net::NET_ADDRESS_INFO info;
        BYTE prefix = 255;
        result = api_->ParseNetworkString(text->c_str(), kIsolationAddressForms, &info, nullptr,
                                          &prefix);
        if (result != 0) Raise(result, __LINE__, Narrow(*text));
        out.fieldKey = condition.typeOfExclusion == LocalAddress
                           ? wfp::FWPM_CONDITION_IP_LOCAL_ADDRESS
                           : wfp::FWPM_CONDITION_IP_REMOTE_ADDRESS;
        out.matchType = wfp::FWP_MATCH_EQUAL;
        if (info.Format == net::NET_ADDRESS_IPV4) {
          auto mask = std::make_unique<wfp::FWP_V4_ADDR_AND_MASK>();
          mask->addr = ntohl(info.Ipv4Address.sin_addr.S_addr);
          mask->mask = PrefixMask(prefix);
          out.conditionValue.type = wfp::FWP_V4_ADDR_MASK;
          out.conditionValue.v4AddrMask = mask.get();
          built.v4.push_back(std::move(mask));
          families &= ~0x2u;
        } else {
          auto mask = std::make_unique<wfp::FWP_V6_ADDR_AND_MASK>();
          std::memcpy(mask->addr, info.Ipv6Address.sin6_addr.Byte, 16);
          mask->prefixLength = prefix == 255 ? 128 : prefix;
          out.conditionValue.type = wfp::FWP_V6_ADDR_MASK;
          out.conditionValue.v6AddrMask = mask.get();
          built.v6.push_back(std::move(mask));
          families &= ~0x1u;
        }
        break;
      }
      case Application: {
        const auto* path = std::get_if<std::wstring>(&condition.value);
        if (path == nullptr) invalid();
        auto bytes = std::make_unique<std::vector<std::uint8_t>>();
        result = NiGetAppIdFromFileName(path->c_str(), bytes.get());
        if (result != 0) Raise(result, __LINE__, "NiGetAppIdFromFileName failed.");
        auto blob = std::make_unique<wfp::FWP_BYTE_BLOB>();
        blob->size = static_cast<wfp::UINT32>(bytes->size());
        blob->data = bytes->data();
        out.fieldKey = wfp::FWPM_CONDITION_ALE_APP_ID;
        out.matchType = wfp::FWP_MATCH_EQUAL;
        out.conditionValue.type = wfp::FWP_BYTE_BLOB_TYPE;
        out.conditionValue.byteBlob = blob.get();
        built.bytes.push_back(std::move(bytes));
        built.blobs.push_back(std::move(blob));
        break;
      }
      default:
        invalid();
    }
    built.conditions.push_back(out);
  }
  struct Candidate {
    const GUID* layer;
    std::uint32_t required;
  };
  std::vector<Candidate> candidates;
  if (rule.direction & kInbound) {
    candidates.push_back({&wfp::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, 0xFFFFFFFDu});
    candidates.push_back({&wfp::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6, 0xFFFFFFFEu});
  }
  if (rule.direction & kOutbound) {
    candidates.push_back({&wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V4, 0xFFFFFFFDu});
    candidates.push_back({&wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V6, 0xFFFFFFFEu});
  }
  std::wstring name = rule.name;
  std::wstring description = rule.description;
  for (const Candidate& candidate : candidates) {
    if ((families & candidate.required) != candidate.required) continue;
    for (std::uint32_t flag : flags) {
      GUID provider = kProviderKey;
      wfp::FWPM_FILTER0 filter;
      filter.displayData.name = name.data();
      filter.displayData.description = description.data();
      filter.flags = flag;
      filter.providerKey = &provider;
      filter.layerKey = *candidate.layer;
      filter.subLayerKey = kSublayerKey;
      filter.weight.type = wfp::FWP_EMPTY;
      filter.numFilterConditions = static_cast<wfp::UINT32>(built.conditions.size());
      filter.filterCondition = built.conditions.empty() ? nullptr : built.conditions.data();
      filter.action.type = wfp::FWP_ACTION_PERMIT;
      result = api_->FwpmFilterAdd0(session_, &filter, nullptr, nullptr);
      if (result != 0) Raise(result, __LINE__, "FwpmFilterAdd failed.");
    }
  }
  return result;
}

}  // namespace network_isolation
