#include "connector/application_synchronizer.h"

#include <exception>
#include <limits>
#include <string_view>

#include "connector/application_components.h"
#include "connector/params_tool.h"
#include "connector/sdk_errors.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"

namespace VELTA::CVN {
namespace {

constexpr char kAppSynchronizerSource[] = "connector\\source\\application_synchronizer";

[[noreturn]] void RaiseAppArgument(const char* argument, int line) {
  QVERR_throwError(SdkError::kModule, SdkError::kNullArgument, kAppSynchronizerSource, line,
                   nullptr, argument);
}

// One element of an updater filter list: the update index it reads, whether
// it updates the update tool itself, and the components it takes.
struct UpdateIndex {
  const wchar_t* root_index;
  bool self_update;
  std::vector<std::wstring> component_ids;
};

// The update tool's own index and the index of the bases the product updates,
// with the component ids of this build's update engine.
const std::vector<std::wstring>& UpdaterComponentIds() {
  static const std::vector<std::wstring> ids = {L"Updater"};
  return ids;
}
const std::vector<std::wstring>& BasesComponentIds() {
  static const std::vector<std::wstring> ids = {L"QEL", L"FERROW", L"VXSCRL", L"SCO", L"VELTA3"};
  return ids;
}
constexpr wchar_t kUpdaterRootIndex[] = L"index/u1313g.xml";
constexpr wchar_t kBasesRootIndex[] = L"index/u1901g.xml";

QVSTD::AutoPtr<QVPAR::Params> NewParams() {
  QVSTD::AutoPtr<QVPAR::Params> params;
  QVPAR_CreateParams(params.out());
  return params;
}

QVSTD::AutoPtr<QVPAR::ValuesFactory> NewFactory() {
  QVSTD::AutoPtr<QVPAR::ValuesFactory> factory;
  QVPAR_CreateValuesFactory(factory.out());
  return factory;
}

void AddString(QVPAR::ValuesFactory& factory, QVPAR::Params& params, const wchar_t* name,
               const std::wstring& text) {
  QVSTD::AutoPtr<QVPAR::StringValue> value;
  factory.MakeStringValue(value.out());
  value->SetValue(text.c_str());
  params.AddValue(name, value.get());
}

void AddDateTime(QVPAR::ValuesFactory& factory, QVPAR::Params& params, const wchar_t* name,
                 std::int64_t seconds) {
  QVSTD::AutoPtr<QVPAR::DateTimeValue> value;
  factory.MakeDateTimeValue(value.out());
  value->SetValue(ToSdkDateTime(seconds));
  params.AddValue(name, value.get());
}

void AddParams(QVPAR::Params& params, const wchar_t* name, QVPAR::Params* child) {
  QVSTD::AutoPtr<QVPAR::ParamsValue> value;
  QVPAR::CreateValue(child, value.out());
  params.AddValue(name, value.get());
}

QVSTD::AutoPtr<QVPAR::ArrayValue> MakeArray(
    QVPAR::ValuesFactory& factory, const std::vector<QVSTD::AutoPtr<QVPAR::Value>>& items) {
  QVSTD::AutoPtr<QVPAR::ArrayValue> array;
  factory.MakeArrayValue(array.out());
  array->SetSize(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) array->SetAt(i, items[i].get());
  return array;
}

QVSTD::AutoPtr<QVPAR::Value> ParamsItem(QVPAR::Params* params) {
  QVSTD::AutoPtr<QVPAR::ParamsValue> value;
  QVPAR::CreateValue(params, value.out());
  return QVSTD::AutoPtr<QVPAR::Value>(value.release());
}

QVSTD::AutoPtr<QVPAR::Value> UpdaterFilterItem(QVPAR::ValuesFactory& factory,
                                               const UpdateIndex& index) {
  QVSTD::AutoPtr<QVPAR::Params> element = NewParams();
  AddString(factory, *element, L"UpdRootIndex", index.root_index);
  QVSTD::AutoPtr<QVPAR::BoolValue> self_update;
  factory.MakeBoolValue(self_update.out());
  self_update->SetValue(index.self_update);
  element->AddValue(L"UpdSelfUpdate", self_update.get());
  AddString(factory, *element, L"UpdFilter", MakeUpdateFilter(index.component_ids));
  return ParamsItem(element.get());
}

QVSTD::AutoPtr<QVPAR::ArrayValue> UpdaterFilters(QVPAR::ValuesFactory& factory,
                                                 bool empty_ids_around_bases) {
  std::vector<std::wstring> bases = BasesComponentIds();
  if (empty_ids_around_bases) {
    bases.insert(bases.begin(), std::wstring());
    bases.emplace_back();
  }
  const UpdateIndex indexes[] = {{kUpdaterRootIndex, true, UpdaterComponentIds()},
                                 {kBasesRootIndex, false, bases}};
  std::vector<QVSTD::AutoPtr<QVPAR::Value>> items;
  for (const auto& index : indexes) items.push_back(UpdaterFilterItem(factory, index));
  return MakeArray(factory, items);
}

}  // namespace

std::int32_t ToSdkDateTime(std::int64_t seconds) {
  // The calendar refuses a time before 1970; the date-time value carries 32 bits.
  if (seconds < 0 || seconds > std::numeric_limits<std::int32_t>::max()) return 0;
  return static_cast<std::int32_t>(seconds);
}

std::wstring MakeUpdateFilter(const std::vector<std::wstring>& component_ids) {
  std::wstring filter = L"App=VELTA 3.12.*.*:componentid=";
  for (std::size_t i = 0; i < component_ids.size(); ++i) {
    if (i != 0) filter += L";";
    filter += component_ids[i];
  }
  return filter + L":os=win";
}

ApplicationSynchronizer::ApplicationSynchronizer(
    QVSTD::QVBaseQI& owner, const TracerProvider& tracer,
    std::shared_ptr<Facade::ApplicationStateController> controller,
    std::shared_ptr<Facade::ProductStatistics> statistics)
    : TracerProvider(tracer),
      owner_(owner),
      controller_(std::move(controller)),
      statistics_(std::move(statistics)) {
  Log(LogLevel::kDebug) << "Application synchronizer created";
}

void ApplicationSynchronizer::GetAppStatus(long* status, QVPAR::Params** /*reserved*/,
                                           QVSTD::precise_time_t* time) {
  if (status == nullptr) RaiseAppArgument("pnStatus", __LINE__);
  if (time == nullptr) RaiseAppArgument("ptmTime", __LINE__);
  try {
    *status = AppState::kStopped;
    if (controller_ && controller_->GetApplicationState() == 1) *status = AppState::kRunning;
    Log(LogLevel::kDebug) << "Application synchronizer get application status: " << *status;
    *time = QVSTD_GetPreciseTime();
  } catch (const std::exception& error) {
    Log(LogLevel::kError) << "Application synchronizer get application error: " << error.what();
  } catch (...) {
    RaiseUnexpected("Application synchronizer get application error", kAppSynchronizerSource,
                    __LINE__);
  }
}

void ApplicationSynchronizer::GetAppStatistics(QVPAR::Params* /*reserved*/,
                                               QVPAR::Params** statistics) {
  Log(LogLevel::kDebug) << "Application synchronizer get app statistics";
  if (statistics == nullptr) RaiseAppArgument("ppStatistics", __LINE__);
}

void ApplicationSynchronizer::AppAction(long action, QVPAR::Params* /*reserved*/) {
  Log(LogLevel::kDebug) << "Application synchronizer application action: " << action;
  if (action != AppActionCode::kStart && action != AppActionCode::kStop) {
    RaiseAppArgument("nAction", __LINE__);
  }
  try {
    if (action == AppActionCode::kStart) {
      controller_->StartApplication();
    } else {
      controller_->StopApplication();
    }
  } catch (...) {
    RaiseUnexpected("Application synchronizer application action failed", kAppSynchronizerSource,
                    __LINE__);
  }
}

void ApplicationSynchronizer::GetRtpState(long* state, long* /*reserved*/) {
  if (state == nullptr) RaiseAppArgument("pnState", __LINE__);
  try {
    *state = controller_->GetRtpState() == 1 ? AppState::kRtpRunning : AppState::kRtpStopped;
  } catch (...) {
    RaiseUnexpected("Application synchronizer get app rtp state failed", kAppSynchronizerSource,
                    __LINE__);
  }
  Log(LogLevel::kDebug) << "Application synchronizer get app rtp state. Current state is "
                        << (*state == AppState::kRtpRunning ? "running." : "stopped");
}

Settings::ProductAggregatedStatus ApplicationSynchronizer::GetAggregatedStatus() const {
  Settings::ProductAggregatedStatus status;
  try {
    Facade::Blob blob;
    if (statistics_->GetProductAggregatedStatus(blob) == 0) {
      // Read into a record of its own: a reader that fails half-way leaves
      // the defaults, not a mixture.
      Settings::ProductAggregatedStatus read;
      Settings::Deserialize(
          read, *cctool::Serialization::StlDTree::CreateContainer(blob.data(), blob.size()));
      status = std::move(read);
    }
  } catch (const std::exception& error) {
    Log(LogLevel::kError) << "Unable to get product aggregated status: " << error.what();
  }
  return status;
}

QVSTD::AutoPtr<QVPAR::Params> ApplicationSynchronizer::GetUpdaterConfig() const {
  auto factory = NewFactory();
  QVSTD::AutoPtr<QVPAR::Params> config = NewParams();
  config->AddValue(L"UpdFilters", UpdaterFilters(*factory, false).get());
  config->AddValue(L"UpdFilters_U", UpdaterFilters(*factory, true).get());
  return config;
}

QVSTD::AutoPtr<QVPAR::Params> ApplicationSynchronizer::GetHostTags() const {
  const Settings::ProductAggregatedStatus status = GetAggregatedStatus();
  std::vector<std::wstring> tags;
  if (status.IsolationStatus.Enabled && status.IsolationStatus.Installed)
    tags.emplace_back(kIsolatedHostTag);
  if (!status.MdrStatus.Node.empty()) tags.push_back(status.MdrStatus.Node);
  QVSTD::AutoPtr<QVPAR::Params> container = NewParams();
  if (!tags.empty()) {
    auto factory = NewFactory();
    std::vector<QVSTD::AutoPtr<QVPAR::Value>> items;
    for (const auto& tag : tags) {
      QVSTD::AutoPtr<QVPAR::StringValue> value;
      factory->MakeStringValue(value.out());
      value->SetValue(tag.c_str());
      items.emplace_back(value.release());
    }
    container->AddValue(L"QVCONN_HOST_TAGS", MakeArray(*factory, items).get());
  }
  return container;
}

QVSTD::AutoPtr<QVPAR::Params> ApplicationSynchronizer::GetFixes() const {
  const Settings::ProductAggregatedStatus status = GetAggregatedStatus();
  auto factory = NewFactory();
  std::vector<QVSTD::AutoPtr<QVPAR::Value>> items;
  for (const auto& patch : status.ProductInfo.InstalledPatches) {
    if (!patch) continue;
    QVSTD::AutoPtr<QVPAR::Params> element = NewParams();
    AddString(*factory, *element, L"DisplayName", patch->DisplayName);
    AddString(*factory, *element, L"Name", patch->PatchCode);
    items.push_back(ParamsItem(element.get()));
  }
  QVSTD::AutoPtr<QVPAR::Params> container = NewParams();
  container->AddValue(L"QVCONN_VAL_FIXES", MakeArray(*factory, items).get());
  return container;
}

void ApplicationSynchronizer::GetAppProperties(QVPAR::Params** properties) {
  Log(LogLevel::kDebug) << "Application synchronizer get app properties";
  if (properties == nullptr) RaiseAppArgument("ppProperties", __LINE__);
  try {
    *properties = MakeAppProperties().release();
  } catch (...) {
    RaiseUnexpected("Application synchronizer get app properties failed", kAppSynchronizerSource,
                    __LINE__);
  }
}

QVSTD::AutoPtr<QVPAR::Params> ApplicationSynchronizer::MakeAppProperties() const {
  const Settings::ProductAggregatedStatus status = GetAggregatedStatus();
  auto factory = NewFactory();

  QVSTD::AutoPtr<QVPAR::Params> update_info = NewParams();
  AddString(*factory, *update_info, L"DisplayName", kApplicationDisplayName);
  AddString(*factory, *update_info, L"ProdVersion", status.ProductInfo.Version);
  AddString(*factory, *update_info, L"ConnectorVersion", kConnectorVersion);
  AddDateTime(*factory, *update_info, L"InstallTime", status.ProductInfo.InstallDate);
  AddDateTime(*factory, *update_info, L"LastUpdateTime", status.ProductInfo.BasesUpdateTime);

  std::vector<QVSTD::AutoPtr<QVPAR::Value>> components;
  GetComponentsList(status, components);
  QVSTD::AutoPtr<QVPAR::Params> components_info = NewParams();
  components_info->AddValue(L"QVCONN_PRCST_COMPONENTS", MakeArray(*factory, components).get());

  const QVSTD::AutoPtr<QVPAR::Params> updater_config = GetUpdaterConfig();
  const QVSTD::AutoPtr<QVPAR::Params> host_tags = GetHostTags();
  const QVSTD::AutoPtr<QVPAR::Params> fixes = GetFixes();

  QVSTD::AutoPtr<QVPAR::Params> result = NewParams();
  AddParams(*result, L"QVCONN_UPDATE_INFO_1", update_info.get());
  AddParams(*result, L"QVCONN_PRCST_INFO_2", components_info.get());
  AddParams(*result, L"QVCONN_UPDATER_CONFIG_1", updater_config.get());
  AddParams(*result, L"QVCONN_HOST_TAGS_INFO_1", host_tags.get());
  AddParams(*result, L"QVCONN_CRITICAL_FIXES_INFO_1", fixes.get());
  Log(LogLevel::kDebug) << L"OUT GetApplicationProperties: -" << ParamsToString(result.get());
  return result;
}

}  // namespace VELTA::CVN
