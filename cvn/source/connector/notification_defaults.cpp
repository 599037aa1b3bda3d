#include "connector/notification_defaults.h"

#include <exception>
#include <vector>

#include "connector/event_type_names.h"
#include "connector/params_tool.h"
#include "connector/sdk_errors.h"

namespace VELTA::CVN {
namespace {

constexpr char kDefaultsSource[] = "connector\\source\\app_notification_defaults";
constexpr long kDaysToStoreEvent = 30;

// An event type: a product event id, or a general event type of the server.
struct EventType {
  int id;
  const wchar_t* general;
};

constexpr EventType kCritical[] = {{0, L"GNRL_EV_VIRUS_FOUND_AND_REPORTED"},
                                   {31, nullptr},
                                   {36, nullptr},
                                   {44, nullptr},
                                   {47, nullptr},
                                   {50, nullptr},
                                   {52, nullptr},
                                   {54, nullptr},
                                   {6, nullptr},
                                   {8, nullptr},
                                   {69, nullptr},
                                   {70, nullptr},
                                   {72, nullptr},
                                   {82, nullptr},
                                   {0, L"GNRL_EV_APPLICATION_LAUNCH_DENIED"},
                                   {85, nullptr},
                                   {87, nullptr},
                                   {88, nullptr}};
constexpr EventType kWarning[] = {{25, nullptr}, {41, nullptr}, {45, nullptr}, {48, nullptr},
                                  {83, nullptr}, {71, nullptr}, {89, nullptr}, {90, nullptr},
                                  {91, nullptr}, {93, nullptr}, {92, nullptr}};
constexpr EventType kInformation[] = {{37, nullptr}, {32, nullptr},
                                      {33, nullptr}, {1, nullptr},
                                      {2, nullptr},  {0, L"GNRL_EV_APP_LAUNCH_TESTED_DENIED"},
                                      {86, nullptr}};
constexpr EventType kError[] = {{24, nullptr}, {16, nullptr}, {22, nullptr}, {6, nullptr},
                                {8, nullptr},  {34, nullptr}, {35, nullptr}};

template <std::size_t N>
QVSTD::AutoPtr<QVPAR::ArrayValue> MakeList(QVPAR::ValuesFactory& factory,
                                           const EventType (&types)[N]) {
  QVSTD::AutoPtr<QVPAR::ArrayValue> list;
  factory.MakeArrayValue(list.out());
  list->SetSize(N);
  for (std::size_t i = 0; i < N; ++i) {
    QVSTD::AutoPtr<QVPAR::Params> element;
    QVPAR_CreateParams(element.out());
    const std::wstring name = types[i].general ? types[i].general : GetEventTypeName(types[i].id);
    QVSTD::AutoPtr<QVPAR::StringValue> type;
    factory.MakeStringValue(type.out());
    type->SetValue(name.c_str());
    element->SetValue(L"QVEVP_ND_EVETN_TYPE", type.get());
    QVSTD::AutoPtr<QVPAR::IntValue> days;
    factory.MakeIntValue(days.out());
    days->SetValue(kDaysToStoreEvent);
    element->SetValue(L"QVEVP_ND_DAYS_TO_STORE_EVENT", days.get());
    QVSTD::AutoPtr<QVPAR::ParamsValue> value;
    factory.MakeParamsValue(value.out());
    value->SetValue(element.get());
    list->SetAt(i, value.get());
  }
  return list;
}

}  // namespace

AppNotificationDefaults::AppNotificationDefaults(QVSTD::QVBaseQI& owner,
                                                 const TracerProvider& tracer)
    : TracerProvider(tracer), owner_(owner) {
  Log(LogLevel::kDebug) << "AppNotificationDefaults: created";
}

AppNotificationDefaults::~AppNotificationDefaults() {
  Log(LogLevel::kDebug) << "AppNotificationDefaults: destroyed";
}

void AppNotificationDefaults::GetDefaults(QVPAR::Params** data) {
  if (data == nullptr) {
    QVERR_throwError(SdkError::kModule, SdkError::kNullArgument, kDefaultsSource, __LINE__, nullptr,
                     "ppData");
  }
  try {
    Log(LogLevel::kDebug) << "AppNotificationDefaults: get defaults";
    QVSTD::AutoPtr<QVPAR::ValuesFactory> factory;
    QVPAR_CreateValuesFactory(factory.out());
    auto critical = MakeList(*factory, kCritical);
    auto warning = MakeList(*factory, kWarning);
    auto information = MakeList(*factory, kInformation);
    auto error = MakeList(*factory, kError);
    QVSTD::AutoPtr<QVPAR::Params> result;
    QVPAR_CreateParams(result.out());
    result->SetValue(L"INF", information.get());
    result->SetValue(L"WRN", warning.get());
    result->SetValue(L"ERR", error.get());
    result->SetValue(L"CRT", critical.get());
    if (logger()) {
      Log(LogLevel::kDebug) << "OUT AppNotificationDefaults: -" << ParamsToString(result.get());
    }
    *data = result.release();
  } catch (const std::exception& failure) {
    Log(LogLevel::kError) << "OUT AppNotificationDefaults: Get defaults failed: " << failure.what();
  } catch (...) {
    RaiseUnexpected("OUT AppNotificationDefaults: Get defaults failed", kDefaultsSource, __LINE__);
  }
}

}  // namespace VELTA::CVN
