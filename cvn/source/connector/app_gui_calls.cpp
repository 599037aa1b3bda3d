/*
 * Serves calls from the application GUI by name and knows one, "get_killchain", which looks up an
 * archived record by its detect id and hands the bytes to the callback as a binary value. Problems
 * take two routes: missing or mistyped parameters are raised to the caller through
 * QVERR_throwError, while failures during reading and packing go to the callback as an error
 * object.
 */
#include "connector/app_gui_calls.h"

#include <string>
#include <vector>

#include "connector/kill_chain_archive.h"
#include "connector/sdk_errors.h"
#include "platform/base/text.h"

namespace VELTA::CVN {

namespace {

constexpr char kGuiCallsSource[] = "connector\\source\\connector\\app_gui_calls";
constexpr char kResultModule[] = "EDR";
// The first two codes travel inside an error object, with -1 as the callback's code;
// kCallNotSupported is passed to the callback directly, without an object.
constexpr long kBinaryNotCreated = 1182;
constexpr long kCallFailed = 1199;
constexpr long kCallNotSupported = 1194;

// Building a wstring from a null pointer is undefined, so null becomes empty text; a null call
// name thus ends as an unsupported call.
std::wstring CallText(const wchar_t* text) {
  return text == nullptr ? std::wstring() : std::wstring(text);
}

// A caller may pass no callback; the answer is then dropped.
void Answer(QVCONN::AppGuiCallResult* callback, long code, QVPAR::Params* result,
            QVERR::Error* error) {
  if (callback != nullptr) callback->OnResult(code, result, error);
}

void AnswerError(QVCONN::AppGuiCallResult* callback, long code, const std::wstring& text) {
  QVSTD::AutoPtr<QVERR::Error> error;
  QVERR_CreateError(kResultModule, code, kGuiCallsSource, __LINE__, text.c_str(), nullptr,
                    error.out());
  Answer(callback, -1, nullptr, error.get());
}

}  // namespace

AppGuiCalls::AppGuiCalls(QVSTD::QVBaseQI& owner, const TracerProvider& tracer)
    : TracerProvider(tracer), owner_(owner) {
  Log(LogLevel::kDebug) << "Application GUI call: created.";
}

AppGuiCalls::~AppGuiCalls() {
  Log(LogLevel::kDebug) << "Application GUI call: destroyed.";
}

void AppGuiCalls::Call(const wchar_t* call_name, const wchar_t* connection_id,
                       QVCONN::AppGuiCallResult* callback, QVPAR::Params* params) {
  const std::wstring name = CallText(call_name);
  const std::wstring id = CallText(connection_id);
  Log(LogLevel::kDebug) << "Application GUI call: name = " << name << ", (connection) id = " << id;
  // The comparison is exact, including case.
  if (name != L"get_killchain") {
    Log(LogLevel::kError) << "Application GUI call: not supported, name = " << name;
    Answer(callback, kCallNotSupported, nullptr, nullptr);
    return;
  }
  // The code below uses `params` at once and relies on QVERR_throwError not returning.
  if (params == nullptr) {
    Log(LogLevel::kError) << "Application GUI call: parameters required, name = " << name
                          << ", (connection) id = " << id;
    QVERR_throwError(SdkError::kModule, SdkError::kNullArgument, kGuiCallsSource, __LINE__, nullptr,
                     "pParams");
  }
  QVSTD::AutoPtr<QVPAR::Value> value;
  // Both the return value and the pointer are tested, as the type check below dereferences the
  // value.
  if (!params->FindValue(L"detect_id", value.out()) || !value) {
    Log(LogLevel::kError) << "Application GUI call: parameter '"
                          << "detect_id"
                          << "' not found, name = " << name << ", (connection) id = " << id;
    QVERR_throwError(SdkError::kModule, SdkError::kItemNotFound, kGuiCallsSource, __LINE__, nullptr,
                     "detect_id");
  }
  // Must come before the static_cast, which does not check that the value really holds a string.
  if (value->GetType() != QVPAR::STRING_T) {
    QVERR_throwError(SdkError::kModule, SdkError::kNoPolicyValue, kGuiCallsSource, __LINE__,
                     nullptr, "detect_id");
  }
  const std::wstring detect_id =
      CallText(static_cast<QVPAR::StringValue*>(value.get())->GetValue());
  // Covers just the reading and packing, so the parameter errors above bypass this handler. It
  // catches std::exception; other types pass on to the caller.
  try {
    const std::vector<std::uint8_t> bytes =
        kill_chain::archive::read(platform::WideToAnsi(detect_id));
    Log(LogLevel::kDebug) << "Application GUI call: copying " << bytes.size()
                          << " byte(s) of data, item id = " << detect_id;
    QVSTD::AutoPtr<QVPAR::BinaryValue> binary;
    QVPAR::CreateValue(bytes.data(), bytes.size(), binary.out());
    if (!binary) {
      Log(LogLevel::kError) << "Application GUI call: failed to create BINARY_T value, item id = "
                            << detect_id;
      AnswerError(callback, kBinaryNotCreated, L"failed to create BINARY_T value");
      return;
    }
    QVSTD::AutoPtr<QVPAR::Params> result;
    QVPAR_CreateParams(result.out());
    result->SetValue(L"killchain", binary.get());
    Log(LogLevel::kDebug) << "Application GUI call: payload ready, finalizing, id = " << detect_id;
    Answer(callback, 0, result.get(), nullptr);
    Log(LogLevel::kDebug) << "Application GUI call: finalized, id = " << detect_id;
  } catch (const std::exception& failure) {
    Log(LogLevel::kDebug) << "Application GUI call: failed, name = " << name
                          << ", (connection) id = " << id << ", error = " << failure.what();
    AnswerError(callback, kCallFailed, platform::AnsiToWide(failure.what()));
  }
}

// Call stores nothing per connection, so there is nothing to release here.
void AppGuiCalls::CloseConnection(const wchar_t* connection_id) {
  Log(LogLevel::kDebug) << "Application GUI call: closing connection, id = "
                        << CallText(connection_id);
}

}  // namespace VELTA::CVN
