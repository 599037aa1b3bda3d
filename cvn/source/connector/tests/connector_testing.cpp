#include "cvn/source/connector/tests/connector_testing.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "logging/sink.h"

namespace VELTA::CVN::testing {

// Creates the key if it is absent. The assertions leave only this function, so after a failure the
// calling test is marked failed but its body carries on.
void WriteInstallLcid(DWORD lcid) {
  using namespace platform::registry;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Install", 0,
                           KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  ASSERT_EQ(SetDwordValue(key, L"InstallLCID", lcid), ERROR_SUCCESS);
  RegCloseKey(key);
}

void CaptureSink::write(const logging::log_event& event) {
  std::lock_guard lock(mutex_);
  // Level 500 with text "started" becomes "500 started", so a test can match level and text with
  // one search string.
  lines_.emplace_back(std::to_string(event.level) + " " + std::string(event.text));
}

std::vector<std::string> CaptureSink::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t CaptureSink::count(const std::string& part) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // Adds 1 per line that contains the part, however often it occurs in that line.
  for (const auto& line : lines_) n += line.find(part) != std::string::npos;
  return n;
}

// The initializers read the level and the enabled state before the body changes them; the
// destructor needs those earlier values.
ScopedCapture::ScopedCapture()
    : log_(logging::log_manager::default_manager().get_logger("velta")),
      previous_level_(log_.level()),
      was_enabled_(logging::log_manager::enabled()),
      sink_(std::make_shared<CaptureSink>()) {
  logging::log_manager::enable();
  log_.set_level(500);
  log_.add_sink(sink_);
}

ScopedCapture::~ScopedCapture() {
  // Removal goes by name, so this string must stay equal to what CaptureSink::name() returns.
  log_.remove_sink("capture");
  log_.set_level(previous_level_);
  if (!was_enabled_) logging::log_manager::disable();
}

// Refuses every interface name and clears the out pointer, so a caller is never left with a stale
// object.
bool RecordingCallback::QueryInterface(const char*, void** object) {
  *object = nullptr;
  return false;
}

void RecordingCallback::OnSettingsChanged(const wchar_t* const* sections, std::size_t count) {
  std::wstring call = L"settings";
  // Sections "a" and "b" give "settings a b"; a count of zero gives just "settings".
  for (std::size_t i = 0; i < count; ++i) call += L" " + std::wstring(sections[i]);
  Record(call);
}

void RecordingCallback::OnTasksListChanged() {
  Record(L"tasks list");
}

void RecordingCallback::OnTaskStateChanged(const wchar_t* task_id, long state, QVPAR::Params* data,
                                           const QVSTD::precise_time_t&) {
  // Only the presence of the data is recorded, not its content, as in "task state t-1 3 no data".
  Record(L"task state " + std::wstring(task_id) + L" " + std::to_wstring(state) +
         (data ? L" data" : L" no data"));
}

void RecordingCallback::OnTaskCompletionChanged(const wchar_t* task_id, long percent,
                                                const QVSTD::precise_time_t&) {
  Record(L"completion " + std::wstring(task_id) + L" " + std::to_wstring(percent));
}

void RecordingCallback::OnApplicationStateChanged(bool running, QVPAR::Params*,
                                                  const QVSTD::precise_time_t&) {
  Record(std::wstring(L"application ") + (running ? L"running" : L"stopped"));
}

void RecordingCallback::OnEvent(const wchar_t* event_type, QVPAR::Params* params,
                                const QVSTD::precise_time_t&) {
  Record(L"event " + std::wstring(event_type) + (params ? L" params" : L" no params"));
}

// The inner block ends the lock before Record takes the same non-recursive mutex; holding it
// across that call would deadlock. A forced failure throws before anything is recorded.
void RecordingCallback::OnApplicationPropertiesChanged(const QVSTD::precise_time_t&) {
  {
    std::lock_guard lock(mutex_);
    if (fail_properties_) throw std::runtime_error("agent refused the properties");
  }
  Record(L"properties");
}

void RecordingCallback::OnRtpStateChanged(long state, long error_code) {
  Record(L"rtp " + std::to_wstring(state) + L" " + std::to_wstring(error_code));
}

std::vector<std::wstring> RecordingCallback::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t RecordingCallback::calls_with(const std::wstring& prefix) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // rfind with position 0 tests the start of the string only. The prefix "task" would count both
  // "task state ..." and "tasks list", so pass enough text to tell calls apart.
  for (const auto& call : calls_) n += call.rfind(prefix, 0) == 0;
  return n;
}

void RecordingCallback::FailApplicationProperties(bool fail) {
  std::lock_guard lock(mutex_);
  fail_properties_ = fail;
}

void RecordingCallback::Record(std::wstring call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

bool RecordingResult::QueryInterface(const char*, void** object) {
  *object = nullptr;
  return false;
}

// Keeps the latest outcome while `calls` counts them all. Without an error, module, error_code and
// message keep their earlier values, so check has_error first.
void RecordingResult::OnResult(long result_code, QVPAR::Params* result, QVERR::Error* error) {
  ++calls;
  code = result_code;
  data.clear();
  if (result != nullptr) {
    QVSTD::AutoPtr<QVPAR::BinaryValue> value;
    QVPAR::GetValue(result, L"killchain", value.out());
    const auto* bytes = static_cast<const std::uint8_t*>(value->GetValue());
    // The bytes are copied because the value's reference is dropped at the end of this block.
    data.assign(bytes, bytes + value->GetSize());
  }
  has_error = error != nullptr;
  if (error != nullptr) {
    module = error->module();
    error_code = error->code();
    message = error->message();
  }
}

QVSTD::AutoPtr<QVPAR::Params> DetectParams(const wchar_t* detect_id) {
  QVSTD::AutoPtr<QVPAR::Params> params;
  QVPAR_CreateParams(params.out());
  QVSTD::AutoPtr<QVPAR::StringValue> value;
  QVPAR::CreateValue(detect_id, value.out());
  params->SetValue(L"detect_id", value.get());
  return params;
}

// The AutoPtr takes over the reference that creation gives and adds none, which the tests'
// reference counts rely on.
QVSTD::AutoPtr<QVSTD::RcClassImpl<RecordingCallback>> NewCallback() {
  return QVSTD::AutoPtr<QVSTD::RcClassImpl<RecordingCallback>>(
      new QVSTD::RcClassImpl<RecordingCallback>());
}

// Only SDK errors are caught; an exception of another type passes on to the test. The caught error
// is released here.
void ExpectSdkError(const std::function<void()>& call, long code, const char* argument) {
  try {
    call();
    ADD_FAILURE() << "no SDK error";
  } catch (QVERR::Error* error) {
    EXPECT_EQ(error->module(), "QVSTD");
    EXPECT_EQ(error->code(), code);
    EXPECT_EQ(error->argument(), argument);
    error->Release();
  }
}

}  // namespace VELTA::CVN::testing
