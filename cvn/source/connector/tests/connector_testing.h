// Test helpers of the connector: the records of the "velta" channel, a
// callback object that plays the network agent's and records each call, and
// the agent's receiver of an application call's result.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "logging/sink.h"
#include "platform/mgmtsdk/qvconn.h"
#include "platform/registry/registry.h"

namespace VELTA::CVN::testing {

// Writes the installation's language (Install\InstallLCID), whose texts the
// connector shows; a failed write fails the calling test.
void WriteInstallLcid(DWORD lcid);

class CaptureSink : public logging::logger_sink {
 public:
  void set_filter(std::shared_ptr<logging::log_filter>) override {}
  std::shared_ptr<logging::log_filter> filter() const override { return nullptr; }
  std::wstring name() const override { return L"capture"; }
  void write(const logging::log_event& event) override;

  // "LEVEL text" per record, oldest first.
  std::vector<std::string> lines() const;
  std::size_t count(const std::string& part) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Switches logging on with the "velta" channel at debug level for its lifetime.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  CaptureSink& sink() { return *sink_; }

 private:
  logging::logger log_;
  int previous_level_;
  bool was_enabled_;
  std::shared_ptr<CaptureSink> sink_;
};

class RecordingCallback : public QVCONN::IntegrationCallback {
 public:
  bool QueryInterface(const char* name, void** object) override;
  void OnSettingsChanged(const wchar_t* const* sections, std::size_t count) override;
  void OnTasksListChanged() override;
  void OnTaskStateChanged(const wchar_t* task_id, long state, QVPAR::Params* data,
                          const QVSTD::precise_time_t& time) override;
  void OnTaskCompletionChanged(const wchar_t* task_id, long percent,
                               const QVSTD::precise_time_t& time) override;
  void OnApplicationStateChanged(bool running, QVPAR::Params* reserved,
                                 const QVSTD::precise_time_t& time) override;
  void OnEvent(const wchar_t* event_type, QVPAR::Params* params,
               const QVSTD::precise_time_t& time) override;
  void OnApplicationPropertiesChanged(const QVSTD::precise_time_t& time) override;
  void OnRtpStateChanged(long state, long error_code) override;

  std::vector<std::wstring> calls() const;
  std::size_t calls_with(const std::wstring& prefix) const;
  // Makes the application-properties operation raise std::runtime_error.
  void FailApplicationProperties(bool fail);

 private:
  void Record(std::wstring call);

  mutable std::mutex mutex_;
  std::vector<std::wstring> calls_;
  bool fail_properties_ = false;
};

// The agent's receiver of an application call's result, on the caller's
// stack: how often it was called, the result's code, the bytes of its
// "killchain" value and its error.
class RecordingResult : public QVCONN::AppGuiCallResult {
 public:
  long AddRef() override { return 1; }
  long Release() override { return 1; }
  bool QueryInterface(const char*, void** object) override;
  void OnResult(long result_code, QVPAR::Params* result, QVERR::Error* error) override;

  int calls = 0;
  long code = 99;
  std::vector<std::uint8_t> data;
  bool has_error = false;
  std::string module;
  long error_code = 0;
  std::wstring message;
};

// The parameters of "get_killchain": "detect_id" holding the id.
QVSTD::AutoPtr<QVPAR::Params> DetectParams(const wchar_t* detect_id);

// A new callback object (one reference, the caller's).
QVSTD::AutoPtr<QVSTD::RcClassImpl<RecordingCallback>> NewCallback();

// `call` raises the SDK's standard error `code` naming `argument`.
void ExpectSdkError(const std::function<void()>& call, long code, const char* argument);

}  // namespace VELTA::CVN::testing
