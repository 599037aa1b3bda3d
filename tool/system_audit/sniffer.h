// The packet sniffer: registers, in one transaction of a dynamic filtering
// platform session, the capture driver's provider, provider context,
// sublayer, callouts and the filters that route traffic to them, with permit
// filters for the excluded programs and ports, then starts the driver's
// service "qvncap". Stopping stops the service and closes the session, which
// removes every object the session added.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/module/module.h"
#include "platform/wfp/fwpm.h"
#include "tool/system_audit/wfp_condition.h"

namespace system_audit {

using platform::wfp::FWPM_FILTER0;

// The entry points the sniffer takes from fwpuclnt.dll (or the emulation).
struct wfp_api {
  decltype(&platform::wfp::FwpmTransactionBegin0) begin = nullptr;
  decltype(&platform::wfp::FwpmTransactionCommit0) commit = nullptr;
  decltype(&platform::wfp::FwpmTransactionAbort0) abort = nullptr;
  decltype(&platform::wfp::FwpmFilterAdd0) filter_add = nullptr;
  decltype(&platform::wfp::FwpmFreeMemory0) free_memory = nullptr;
  decltype(&platform::wfp::FwpmEngineOpen0) engine_open = nullptr;
  decltype(&platform::wfp::FwpmProviderAdd0) provider_add = nullptr;
  decltype(&platform::wfp::FwpmProviderContextAdd0) provider_context_add = nullptr;
  decltype(&platform::wfp::FwpmSubLayerAdd0) sublayer_add = nullptr;
  decltype(&platform::wfp::FwpmCalloutAdd0) callout_add = nullptr;  // empty on Windows XP
  decltype(&platform::wfp::FwpmEngineClose0) engine_close = nullptr;
};

using filter_add_fn = decltype(&platform::wfp::FwpmFilterAdd0);

// The objects the sniffer registers.
extern const GUID kSnifferProviderKey;
extern const GUID kSnifferProviderContextKey;
extern const GUID kSnifferSublayerKey;
inline constexpr const wchar_t* kCaptureServiceName = L"qvncap";

struct sniffer_callout {
  const GUID* layer;
  GUID key;
  const wchar_t* name;
  const wchar_t* description;
  const wchar_t* filter_name;
  const wchar_t* filter_description;
};
// The ten callouts and their filters, in the order they are added.
const std::vector<sniffer_callout>& sniffer_callouts();

class sniffer {
 public:
  sniffer();
  ~sniffer();
  sniffer(const sniffer&) = delete;
  sniffer& operator=(const sniffer&) = delete;

  // Configuration, accepted only while stopped; a successful start consumes it.
  void add_filter_condition(const filter_condition& condition);
  void add_port_exclusion(const filter_condition& condition);
  void add_exclusion(const std::wstring& application_path);
  void add_complex_exclusion(const filter_conditions& conditions);
  void clear_configuration();
  void clear_exclusion_filters();

  // The flags handed to the driver as the provider context's data (bit 0:
  // report datagram traffic).
  void set_provider_context(std::uint32_t value) { provider_context_ = value; }
  std::uint32_t provider_context() const { return provider_context_; }

  bool is_started() const;
  void start();
  void stop();

 private:
  // Logs and raises the texts when started: configuration waits for a stop.
  void refuse_while_started(const char* logged, const char* raised) const;
  void register_objects(HANDLE engine);
  void close_wfp_engine(HANDLE engine) const;

  mutable std::mutex mutex_;
  platform::HMODULE module_ = nullptr;
  HANDLE engine_ = nullptr;
  bool emulated_ = false;
  wfp_api api_;
  filter_conditions filter_conditions_;
  std::vector<std::wstring> exclusions_;
  filter_conditions port_exclusions_;
  std::vector<filter_conditions> complex_exclusions_;
  std::uint32_t provider_context_ = 0;
};

// Adds the filter; when the engine refuses its conditions as duplicates, adds
// it once per condition instead and gives the last result.
DWORD add_filter_with_fallback(filter_add_fn add, HANDLE engine, const FWPM_FILTER0& filter);

// "Qvncap exclusion filter" with one application-id condition per path at
// the six application layers; raises a Win32 error on a failure the engine
// does not tolerate.
void add_app_exclusion_filters(filter_add_fn add, HANDLE engine,
                               const std::vector<std::wstring>& exclusions);

// The application id of a program as FwpmGetAppIdFromFileName0 makes it: the
// native path, lower case, with its terminating zero, as UTF-16LE bytes.
// "System" stays as it is.
std::vector<std::uint8_t> get_app_id_by_file_name(const std::wstring& path);
std::wstring to_native_path(const std::wstring& path);

// Transaction wrappers: the call's result, 632 when the entry point is empty.
DWORD begin_wfp_transaction(decltype(&platform::wfp::FwpmTransactionBegin0) begin, HANDLE engine);
DWORD commit_wfp_transaction(decltype(&platform::wfp::FwpmTransactionCommit0) commit,
                             HANDLE engine);
DWORD abort_wfp_transaction(decltype(&platform::wfp::FwpmTransactionAbort0) abort, HANDLE engine);

// Starts a stopped service; a service in any other state is left alone.
void start_service(const std::wstring& name);

}  // namespace system_audit
