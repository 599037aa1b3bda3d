#include "tool/system_audit/sniffer.h"

#include <exception>
#include <memory>
#include <utility>

#include "platform/base/error.h"
#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "platform/fs/volumes.h"
#include "platform/scm/service_database.h"
#include "tool/bl_util/winapi_util.h"
#include "tool/system/error.h"
#include "tool/system/file_io.h"
#include "tool/system/path_pattern.h"
#include "tool/system/system_version.h"
#include "tool/system/winapi_service.h"
#include "tool/system/wow64.h"
#include "tool/system_audit/logger.h"
#include "tool/system_audit/wfp_emulation.h"

namespace system_audit {

using namespace platform::wfp;

namespace {

constexpr const char* kSnifferSource = "tool\\system_audit\\sniffer";
// The result of a wrapper whose entry point is empty.
constexpr DWORD kNoEntryPoint = 632;
constexpr UINT32 kInfinite = 0xFFFFFFFF;

GUID Key(const char* text) {
  return *platform::ParseGuid(std::string_view(text));
}

[[noreturn]] void Raise(DWORD code, int line, const std::string& message) {
  error::throw_win32_error(code, kSnifferSource, line, message);
}

bool IsVistaOrLater() {
  return winapi::is_windows_version_or_greater(6, 0, 0);
}

std::string GuidText(const GUID& guid) {
  return platform::WideToUtf8(winapi::uuid_to_string(guid));
}

// The added result counts as success: the object is there.
bool Added(DWORD rc) {
  return rc == ERROR_SUCCESS || rc == FWP_E_ALREADY_EXISTS;
}

// A filter of the sniffer's provider and sublayer.
struct Filter {
  FWPM_FILTER0 filter;
  GUID provider = kSnifferProviderKey;
  std::wstring name;
  std::wstring description;
  std::vector<FWPM_FILTER_CONDITION0> conditions;

  Filter(const std::wstring& filter_name, const std::wstring& filter_description)
      : name(filter_name), description(filter_description) {
    filter.providerKey = &provider;
    filter.subLayerKey = kSnifferSublayerKey;
  }
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  // The filter with these conditions, pointing into this object.
  const FWPM_FILTER0& With(const std::vector<FWPM_FILTER_CONDITION0>& list) {
    conditions = list;
    filter.displayData.name = name.data();
    filter.displayData.description = description.data();
    filter.numFilterConditions = static_cast<UINT32>(conditions.size());
    filter.filterCondition = conditions.empty() ? nullptr : conditions.data();
    return filter;
  }
};

void PermitWithWeight(FWPM_FILTER0& filter, UINT8 weight) {
  filter.flags = 0;
  filter.action.type = FWP_ACTION_PERMIT;
  filter.weight.type = FWP_UINT8;
  filter.weight.uint8 = weight;
}

const GUID* const kAppLayers[] = {
    &FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, &FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6,
    &FWPM_LAYER_ALE_AUTH_CONNECT_V4,     &FWPM_LAYER_ALE_AUTH_CONNECT_V6,
    &FWPM_LAYER_ALE_AUTH_LISTEN_V4,      &FWPM_LAYER_ALE_AUTH_LISTEN_V6,
};
// The port and complex exclusions leave out the listen layers.
const GUID* const kPortLayers[] = {
    &FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4,
    &FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6,
    &FWPM_LAYER_ALE_AUTH_CONNECT_V4,
    &FWPM_LAYER_ALE_AUTH_CONNECT_V6,
};

bool IsRemotePort(const FWPM_FILTER_CONDITION0& c) {
  return c.fieldKey == FWPM_CONDITION_IP_REMOTE_PORT;
}

std::string RangeText(const FWPM_FILTER_CONDITION0& c) {
  const FWP_RANGE0& range = *c.conditionValue.rangeValue;
  return "[" + std::to_string(range.valueLow.uint16) + " .. " +
         std::to_string(range.valueHigh.uint16) + "]";
}

bool IsRange(const FWPM_FILTER_CONDITION0& c) {
  return c.conditionValue.type == FWP_RANGE_TYPE && c.conditionValue.rangeValue != nullptr;
}

// The level-400 line of a port exclusion; empty for a field that has none.
std::string PortExclusionText(const FWPM_FILTER_CONDITION0& c) {
  std::string side;
  if (IsRemotePort(c)) {
    side = "RemotePort=";
  } else if (c.fieldKey == FWPM_CONDITION_IP_LOCAL_PORT) {
    side = "LocalPort=";
  } else {
    return {};
  }
  if (c.conditionValue.type == FWP_UINT16)
    return "Exclusion " + side + std::to_string(c.conditionValue.uint16);
  if (IsRange(c)) return "Exclusion " + side + RangeText(c);
  return {};
}

std::string ComplexExclusionText(const filter_conditions& conditions) {
  std::string text = "Complex Exclusion:\r\n";
  for (const filter_condition& condition : conditions) {
    const FWPM_FILTER_CONDITION0& c = condition.get();
    if (IsRemotePort(c)) {
      if (c.conditionValue.type == FWP_UINT16) {
        text += "RemotePort=" + std::to_string(c.conditionValue.uint16) + "\r\n";
      } else if (IsRange(c)) {
        text += "Exclusion RemotePort=" + RangeText(c) + "\r\n";
      }
    } else if (c.fieldKey == FWPM_CONDITION_DIRECTION) {
      text += "Direction=" + std::to_string(c.conditionValue.uint32) + "\r\n";
    } else {
      text += "fieldKey=" + GuidText(c.fieldKey) + "\r\n";
    }
  }
  return text;
}

template <class F>
F Export(platform::HMODULE module, const char* name) {
  return winapi::get_proc_address_as<F>(module, name);
}

}  // namespace

const GUID kSnifferProviderKey = Key("25a181d7-176d-4a7f-9260-da7193870b16");
const GUID kSnifferProviderContextKey = Key("8784c146-ca97-44d6-9fd1-19fb1840cbf7");
const GUID kSnifferSublayerKey = Key("ca406ad5-474e-4015-935c-d9175067383c");

const std::vector<sniffer_callout>& sniffer_callouts() {
  static const std::vector<sniffer_callout> callouts = {
      {&FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, Key("51f2a119-a44b-49e1-b894-0ab80031490f"),
       L"QVNCAP Flow IPv4 Packet Callout", L"Lumetrica Lab WFP Capture IPv4 Flow Callout",
       L"Qvncap flow v4", L"Qvncap flow description v4"},
      {&FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6, Key("ec39f97e-8284-419f-995d-fe18c0d88e80"),
       L"QVNCAP Flow IPv6 Packet Callout", L"Lumetrica Lab WFP Capture IPv6 Flow Callout",
       L"Qvncap flow v6", L"Qvncap flow description v6"},
      {&FWPM_LAYER_ALE_AUTH_LISTEN_V4, Key("6af9261a-93cd-47af-92c1-73c2fc41941c"),
       L"QVNCAP Listen IPv4 Packet Callout", L"Lumetrica Lab WFP Capture IPv4 Listen Callout",
       L"Qvncap listen v4", L"Qvncap listen description v4"},
      {&FWPM_LAYER_ALE_AUTH_LISTEN_V6, Key("2e991adf-e248-4328-80ff-23031978cb4c"),
       L"QVNCAP Listen IPv6 Packet Callout", L"Lumetrica Lab WFP Capture IPv6 Listen Callout",
       L"Qvncap listen v6", L"Qvncap listen description v6"},
      {&FWPM_LAYER_ALE_AUTH_CONNECT_V4, Key("811e0ef1-36ea-4584-9663-e5efeab20c92"),
       L"QVNCAP AleAuthConnect IPv4 Packet Callout",
       L"Lumetrica Lab WFP Capture IPv4 AleAuthConnect Callout", L"Qvncap connect v4",
       L"Qvncap connect description v4"},
      {&FWPM_LAYER_ALE_AUTH_CONNECT_V6, Key("a8261131-fbcd-491e-ba68-e892d259245f"),
       L"QVNCAP AleAuthConnect IPv6 Packet Callout",
       L"Lumetrica Lab WFP Capture IPv6 AleAuthConnect Callout", L"Qvncap connect v6",
       L"Qvncap connect description v6"},
      {&FWPM_LAYER_DATAGRAM_DATA_V4, Key("4334227e-cc81-43e5-b2f3-fba5ae511b5b"),
       L"QVNCAP Dtagram data IPv4 Packet Callout",
       L"Lumetrica Lab WFP Capture IPv4 Datagram data Callout", L"Qvncap datagram data v4",
       L"Qvncap datagram data description v4"},
      {&FWPM_LAYER_DATAGRAM_DATA_V6, Key("08da5b60-59c5-4620-8770-de8d3f543000"),
       L"QVNCAP Dtagram data IPv6 Packet Callout",
       L"Lumetrica Lab WFP Capture IPv6 Datagram data Callout", L"Qvncap datagram data v6",
       L"Qvncap datagram data description v6"},
      {&FWPM_LAYER_STREAM_V4, Key("aa6eff6d-40ac-406c-bd2f-471b3b8a6c7d"),
       L"QVNCAP Stream IPv4 Packet Callout", L"Lumetrica Lab WFP Capture IPv4 Stream Callout",
       L"Qvncap stream v4", L"Qvncap stream description v4"},
      {&FWPM_LAYER_STREAM_V6, Key("ed736f88-5e88-49d1-bc09-49d35ff68049"),
       L"QVNCAP Stream IPv6 Packet Callout", L"Lumetrica Lab WFP Capture IPv6 Stream Callout",
       L"Qvncap stream v6", L"Qvncap stream description v6"},
  };
  return callouts;
}

sniffer::sniffer() {
  module_ = platform::LoadLibrary(winapi::system_directory_for(L"fwpuclnt.dll"));
  if (module_ != nullptr) {
    api_.begin = Export<decltype(api_.begin)>(module_, "FwpmTransactionBegin0");
    api_.commit = Export<decltype(api_.commit)>(module_, "FwpmTransactionCommit0");
    api_.abort = Export<decltype(api_.abort)>(module_, "FwpmTransactionAbort0");
    api_.filter_add = Export<decltype(api_.filter_add)>(module_, "FwpmFilterAdd0");
    api_.free_memory = Export<decltype(api_.free_memory)>(module_, "FwpmFreeMemory0");
    api_.engine_open = Export<decltype(api_.engine_open)>(module_, "FwpmEngineOpen0");
    api_.provider_add = Export<decltype(api_.provider_add)>(module_, "FwpmProviderAdd0");
    api_.provider_context_add =
        Export<decltype(api_.provider_context_add)>(module_, "FwpmProviderContextAdd0");
    api_.sublayer_add = Export<decltype(api_.sublayer_add)>(module_, "FwpmSubLayerAdd0");
    api_.callout_add = Export<decltype(api_.callout_add)>(module_, "FwpmCalloutAdd0");
    api_.engine_close = Export<decltype(api_.engine_close)>(module_, "FwpmEngineClose0");
    return;
  }
  if (IsVistaOrLater()) {
    LOGGING_STREAM(logger(), 100) << "Unable to localte API to use with WFP subsystem";
    return;
  }
  LOGGING_STREAM(logger(), 400) << "Use custom implementation of WFP subsystem under Windows XP";
  emulated_ = true;
  api_.begin = &wfp_emulation::FwpmTransactionBegin0;
  api_.commit = &wfp_emulation::FwpmTransactionCommit0;
  api_.abort = &wfp_emulation::FwpmTransactionAbort0;
  api_.filter_add = &wfp_emulation::FwpmFilterAdd0;
  api_.free_memory = +[](void**) {};
  api_.engine_open = &wfp_emulation::FwpmEngineOpen0;
  api_.provider_add = &wfp_emulation::FwpmProviderAdd0;
  api_.provider_context_add = &wfp_emulation::FwpmProviderContextAdd0;
  api_.sublayer_add = &wfp_emulation::FwpmSubLayerAdd0;
  api_.engine_close = &wfp_emulation::FwpmEngineClose0;
}

sniffer::~sniffer() {
  try {
    stop();
  } catch (...) {
  }
  clear_configuration();
  HANDLE kept = nullptr;
  {
    std::lock_guard lock(mutex_);
    std::swap(kept, engine_);
  }
  close_wfp_engine(kept);
  if (module_ != nullptr) platform::FreeLibrary(module_);
}

void sniffer::refuse_while_started(const char* logged, const char* raised) const {
  if (!is_started()) return;
  LOGGING_STREAM(logger(), 200) << logged;
  throw std::runtime_error(raised);
}

void sniffer::add_filter_condition(const filter_condition& condition) {
  refuse_while_started("sniffer already started: unable to add a condition of filter",
                       "add filter was failed: unable to add a condition of filter");
  filter_conditions_.push_back(condition);
}

void sniffer::add_port_exclusion(const filter_condition& condition) {
  refuse_while_started("sniffer already started: unable to add a excludes of filter",
                       "add filter was failed: unable to add a excludes of filter");
  port_exclusions_.push_back(condition);
}

void sniffer::add_exclusion(const std::wstring& application_path) {
  refuse_while_started("sniffer already started: unable to add an exclusion",
                       "add exclusion was failed: unable to add an exclusion");
  exclusions_.push_back(application_path);
}

void sniffer::add_complex_exclusion(const filter_conditions& conditions) {
  refuse_while_started("sniffer already started: unable to add an complex exclusion",
                       "add exclusion was failed: unable to add a complex exclusion");
  complex_exclusions_.push_back(conditions);
}

void sniffer::clear_configuration() {
  filter_conditions_.clear();
  exclusions_.clear();
  port_exclusions_.clear();
  complex_exclusions_.clear();
}

void sniffer::clear_exclusion_filters() {
  port_exclusions_.clear();
  complex_exclusions_.clear();
}

bool sniffer::is_started() const {
  std::lock_guard lock(mutex_);
  return engine_ != nullptr;
}

void sniffer::close_wfp_engine(HANDLE engine) const {
  if (engine == nullptr) return;
  if (api_.engine_close != nullptr) api_.engine_close(engine);
}

void sniffer::start() {
  if (is_started()) {
    LOGGING_STREAM(logger(), 300) << "sniffer already started";
    return;
  }
  try {
    wchar_t session_name[] = L"Qvncap Sniffer";
    FWPM_SESSION0 session;
    session.displayData.name = session_name;
    session.flags = FWPM_SESSION_FLAG_DYNAMIC;
    session.txnWaitTimeoutInMSec = kInfinite;
    HANDLE engine = nullptr;
    // Without fwpuclnt.dll on Vista and later the sniffer cannot work.
    const DWORD opened =
        api_.engine_open == nullptr
            ? ERROR_PROC_NOT_FOUND
            : api_.engine_open(nullptr, RPC_C_AUTHN_DEFAULT, nullptr, &session, &engine);
    if (opened != ERROR_SUCCESS) Raise(opened, __LINE__, "Unable to opent fwp engine");
    // Until the commit, a failure aborts the transaction and closes the engine.
    struct Rollback {
      const sniffer& owner;
      HANDLE engine;
      bool in_transaction = false;
      bool done = false;
      ~Rollback() {
        if (done) return;
        if (in_transaction) abort_wfp_transaction(owner.api_.abort, engine);
        owner.close_wfp_engine(engine);
      }
    } rollback{*this, engine};
    if (DWORD rc = begin_wfp_transaction(api_.begin, engine); rc != ERROR_SUCCESS)
      Raise(rc, __LINE__, "Unable to open fwp engine");
    rollback.in_transaction = true;
    register_objects(engine);
    if (DWORD rc = commit_wfp_transaction(api_.commit, engine); rc != ERROR_SUCCESS)
      Raise(rc, __LINE__, "Unable to commit wfp transaction");
    rollback.done = true;
    HANDLE previous = nullptr;
    {
      std::lock_guard lock(mutex_);
      previous = std::exchange(engine_, engine);
      clear_configuration();
    }
    close_wfp_engine(previous);
  } catch (const std::exception& e) {
    LOGGING_STREAM(logger(), 200) << "start sniffer failed: " << e.what();
    clear_configuration();
    throw;
  }
  if (IsVistaOrLater()) {
    try {
      start_service(kCaptureServiceName);
    } catch (const std::exception& e) {
      LOGGING_STREAM(logger(), 200)
          << "unable to start service='" << kCaptureServiceName << "': " << e.what();
    }
  }
}

void sniffer::register_objects(HANDLE engine) {
  std::wstring provider_name = L"QVNCAP Provider";
  std::wstring provider_description = L"Lumetrica Lab WFP Capture Provider";
  std::wstring service_name = kCaptureServiceName;
  FWPM_PROVIDER0 provider;
  provider.providerKey = kSnifferProviderKey;
  provider.displayData.name = provider_name.data();
  provider.displayData.description = provider_description.data();
  provider.serviceName = service_name.data();
  if (DWORD rc = api_.provider_add(engine, &provider, nullptr); !Added(rc))
    Raise(rc, __LINE__, "Unable to add wfp provider");

  GUID provider_key = kSnifferProviderKey;
  std::wstring context_name = L"QVNCAP ProviderContext";
  std::wstring context_description = L"Lumetrica Lab WFP Capture ProviderContext";
  std::uint32_t context_value = provider_context_;
  FWP_BYTE_BLOB context_data{sizeof context_value, reinterpret_cast<UINT8*>(&context_value)};
  FWPM_PROVIDER_CONTEXT0 context;
  context.providerContextKey = kSnifferProviderContextKey;
  context.displayData.name = context_name.data();
  context.displayData.description = context_description.data();
  context.providerKey = &provider_key;
  context.type = FWPM_GENERAL_CONTEXT;
  context.dataBuffer = &context_data;
  if (DWORD rc = api_.provider_context_add(engine, &context, nullptr, nullptr); !Added(rc))
    Raise(rc, __LINE__, "Unable to add wfp provider context");

  std::wstring sublayer_name = L"QVNCAP Sublayer";
  std::wstring sublayer_description = L"Lumetrica Lab WFP Capture Sublayer";
  FWPM_SUBLAYER0 sublayer;
  sublayer.subLayerKey = kSnifferSublayerKey;
  sublayer.displayData.name = sublayer_name.data();
  sublayer.displayData.description = sublayer_description.data();
  sublayer.providerKey = &provider_key;
  sublayer.weight = 0xFFFF;
  if (DWORD rc = api_.sublayer_add(engine, &sublayer, nullptr); !Added(rc))
    Raise(rc, __LINE__, "Unable to add wfp sublayer");

  if (api_.callout_add != nullptr) {
    for (const sniffer_callout& row : sniffer_callouts()) {
      std::wstring name = row.name;
      std::wstring description = row.description;
      FWPM_CALLOUT0 callout;
      callout.calloutKey = row.key;
      callout.displayData.name = name.data();
      callout.displayData.description = description.data();
      callout.flags = FWPM_CALLOUT_FLAG_USES_PROVIDER_CONTEXT;
      callout.providerKey = &provider_key;
      callout.applicableLayer = *row.layer;
      if (DWORD rc = api_.callout_add(engine, &callout, nullptr, nullptr); !Added(rc)) {
        LOGGING_STREAM(logger(), 200) << "Unable to add callout='" << name << "'";
        Raise(rc, __LINE__, "Unable to add wfp callout");
      }
    }
  }

  const std::vector<FWPM_FILTER_CONDITION0> conditions = raw_conditions(filter_conditions_);
  for (const sniffer_callout& row : sniffer_callouts()) {
    Filter filter(row.filter_name, row.filter_description);
    filter.filter.flags = FWPM_FILTER_FLAG_HAS_PROVIDER_CONTEXT;
    filter.filter.layerKey = *row.layer;
    filter.filter.action.type = FWP_ACTION_CALLOUT_INSPECTION;
    filter.filter.action.calloutKey = row.key;
    filter.filter.providerContextKey = kSnifferProviderContextKey;
    const bool flow = *row.layer == FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4 ||
                      *row.layer == FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6;
    const FWPM_FILTER0& added =
        filter.With(flow ? conditions : std::vector<FWPM_FILTER_CONDITION0>{});
    if (DWORD rc = add_filter_with_fallback(api_.filter_add, engine, added); !Added(rc)) {
      LOGGING_STREAM(logger(), 200) << "Unable to add filter='" << filter.name << "'";
      Raise(rc, __LINE__, "Unable to add wfp filter");
    }
  }

  add_app_exclusion_filters(api_.filter_add, engine, exclusions_);

  for (const filter_condition& condition : port_exclusions_) {
    if (std::string text = PortExclusionText(condition.get()); !text.empty()) {
      LOGGING_STREAM(logger(), 400) << text;
    }
    Filter filter(L"Qvncap exclusion filter 1", L"Qvncap exclusion filter 1");
    PermitWithWeight(filter.filter, 2);
    for (const GUID* layer : kPortLayers) {
      filter.filter.layerKey = *layer;
      const DWORD rc = api_.filter_add(engine, &filter.With({condition.get()}), nullptr, nullptr);
      if (Added(rc)) continue;
      LOGGING_STREAM(logger(), 200)
          << "Unable to add filter='" << GuidText(*layer) << "', result=0x" << hex_code(rc);
      if (rc != FWP_E_CONDITION_NOT_FOUND) Raise(rc, __LINE__, "Unable to add wfp filter");
    }
  }

  for (const filter_conditions& exclusion : complex_exclusions_) {
    LOGGING_STREAM(logger(), 400) << ComplexExclusionText(exclusion);
    Filter filter(L"Qvncap exclusion filter 2", L"Qvncap exclusion filter 2");
    PermitWithWeight(filter.filter, 3);
    const std::vector<FWPM_FILTER_CONDITION0> all = raw_conditions(exclusion);
    for (const GUID* layer : kPortLayers) {
      filter.filter.layerKey = *layer;
      const DWORD rc = add_filter_with_fallback(api_.filter_add, engine, filter.With(all));
      if (Added(rc)) continue;
      LOGGING_STREAM(logger(), 200)
          << "Unable to add filter2='" << GuidText(*layer) << "', result=0x" << hex_code(rc);
      if (rc != FWP_E_CONDITION_NOT_FOUND) Raise(rc, __LINE__, "Unable to add wfp filter");
    }
  }
}

void sniffer::stop() {
  if (!is_started()) {
    LOGGING_STREAM(logger(), 300) << "sniffer already stopped";
    return;
  }
  HANDLE engine = nullptr;
  {
    std::lock_guard lock(mutex_);
    std::swap(engine, engine_);
  }
  if (IsVistaOrLater()) {
    try {
      const bool stopped = winapi::stop_service(kCaptureServiceName);
      LOGGING_STREAM(logger(), 400)
          << "service='" << kCaptureServiceName << "' stopped=" << stopped;
    } catch (const std::exception& e) {
      LOGGING_STREAM(logger(), 200)
          << "unable to stop service='" << kCaptureServiceName << "': " << e.what();
    }
  }
  close_wfp_engine(engine);
}

DWORD add_filter_with_fallback(filter_add_fn add, HANDLE engine, const FWPM_FILTER0& filter) {
  DWORD rc = add(engine, &filter, nullptr, nullptr);
  if (rc != FWP_E_DUPLICATE_CONDITION) return rc;
  const std::wstring name = filter.displayData.name ? filter.displayData.name : L"";
  LOGGING_STREAM(logger(), 400) << "Duplicate conditions found for filter='" << name << "'";
  LOGGING_STREAM(logger(), 400) << "Try to add filters one by one for "
                                << filter.numFilterConditions << " conditions";
  FWPM_FILTER0 single = filter;
  single.numFilterConditions = 1;
  for (UINT32 i = 0; i < filter.numFilterConditions; ++i) {
    single.filterCondition = &filter.filterCondition[i];
    rc = add(engine, &single, nullptr, nullptr);
    LOGGING_STREAM(logger(), 400) << "result = 0x" << hex_code(rc)
                                  << ", fieldKey=" << GuidText(filter.filterCondition[i].fieldKey);
  }
  return rc;
}

void add_app_exclusion_filters(filter_add_fn add, HANDLE engine,
                               const std::vector<std::wstring>& exclusions) {
  if (add == nullptr) {
    LOGGING_STREAM(logger(), 200) << "null pointer to _FwpmFilterAdd";
    return;
  }
  if (exclusions.empty()) return;
  // The conditions own their ids until the filter is at every layer.
  filter_conditions conditions;
  for (const std::wstring& path : exclusions) {
    std::vector<std::uint8_t> id = get_app_id_by_file_name(path);
    LOGGING_STREAM(logger(), 400) << "Exclusion AppId='" << platform::Utf16LeDecode(id, true)
                                  << "'";
    conditions.push_back(filter_condition::blob(FWPM_CONDITION_ALE_APP_ID, std::move(id)));
  }
  const std::vector<FWPM_FILTER_CONDITION0> raw = raw_conditions(conditions);
  Filter filter(L"Qvncap exclusion filter", L"Qvncap exclusion filter");
  PermitWithWeight(filter.filter, 1);
  for (const GUID* layer : kAppLayers) {
    filter.filter.layerKey = *layer;
    const DWORD rc = add_filter_with_fallback(add, engine, filter.With(raw));
    if (rc == ERROR_SUCCESS) continue;
    LOGGING_STREAM(logger(), 200) << "Unable to add filter='" << GuidText(*layer) << "', result=0x"
                                  << hex_code(rc);
    if (rc != FWP_E_ALREADY_EXISTS && rc != FWP_E_CONDITION_NOT_FOUND)
      Raise(rc, __LINE__, "Unable to add wfp filter");
  }
}

std::wstring to_native_path(const std::wstring& path) {
  if (platform::EqualsNoCase(path, L"System")) return path;
  std::wstring drive, folder, name, extension;
  tool::split_path(path, &drive, &folder, &name, &extension);
  const std::wstring device_name = drive + L":";
  wchar_t device[260] = {};
  if (platform::fs::QueryDosDeviceW(device_name.c_str(), device, 260) == 0) {
    const DWORD code = platform::GetLastError();
    LOGGING_STREAM(logger(), 200) << "QueryDosDevice failed: error=0x" << hex_code(code)
                                  << ", modulePath='" << path << "'";
    Raise(code, __LINE__, "QueryDosDevice failed");
  }
  return std::wstring(device) + folder + name + L"." + extension;
}

std::vector<std::uint8_t> get_app_id_by_file_name(const std::wstring& path) {
  std::wstring native = to_native_path(winapi::expand_environment_text(path));
  if (!platform::EqualsNoCase(native, L"System")) {
    for (wchar_t& c : native) c = platform::ToLower(c);
  }
  return platform::Utf16LeEncode(native, true);
}

DWORD begin_wfp_transaction(decltype(&platform::wfp::FwpmTransactionBegin0) begin, HANDLE engine) {
  LOGGING_STREAM(logger(), 400) << "starting transaction for wfp engine: " << engine;
  if (begin == nullptr) {
    LOGGING_STREAM(logger(), 200) << "null pointer to _FwpmTransactionBegin";
    return kNoEntryPoint;
  }
  return begin(engine, 0);
}

DWORD commit_wfp_transaction(decltype(&platform::wfp::FwpmTransactionCommit0) commit,
                             HANDLE engine) {
  if (commit == nullptr) {
    LOGGING_STREAM(logger(), 200) << "null pointer to _FwpmTransactionCommit";
    return kNoEntryPoint;
  }
  const DWORD rc = commit(engine);
  if (rc == ERROR_SUCCESS) {
    LOGGING_STREAM(logger(), 400) << "commit transaction for wfp engine: " << engine;
  }
  return rc;
}

DWORD abort_wfp_transaction(decltype(&platform::wfp::FwpmTransactionAbort0) abort, HANDLE engine) {
  if (abort == nullptr) {
    LOGGING_STREAM(logger(), 200) << "null pointer to _FwpmTransactionAbort";
    return kNoEntryPoint;
  }
  LOGGING_STREAM(logger(), 200) << "not able to commit transaction for wfp engine: " << engine;
  return abort(engine);
}

void start_service(const std::wstring& name) {
  namespace scm = platform::scm;
  scm::ScManager manager = winapi::sc_manager();
  scm::ScService service;
  if (DWORD rc =
          scm::OpenService(manager, name, scm::SERVICE_START | scm::SERVICE_QUERY_STATUS, &service);
      rc != ERROR_SUCCESS)
    Raise(rc, __LINE__, "start_service:OpenService failed");
  scm::ServiceStatus status;
  if (DWORD rc = scm::QueryServiceStatus(service, &status); rc != ERROR_SUCCESS)
    Raise(rc, __LINE__, "start_service:QueryServiceStatus failed");
  if (status.dwCurrentState != scm::SERVICE_STOPPED) return;
  if (DWORD rc = scm::StartService(service); rc != ERROR_SUCCESS)
    Raise(rc, __LINE__, "start_service:StartService failed");
}

}  // namespace system_audit
