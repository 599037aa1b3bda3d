#include "velta/filters/process_creation_filter.h"

#include "tool/system/util.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/not_found_error.h"
#include "tool/system_audit/runtime_process_info.h"
#include "platform/base/text.h"
#include "velta/filters/filter_common.h"
#include "velta/filters/filter_log.h"
#include "velta/filters/filter_services.h"
#include "velta/messages/process_messages.h"
#include "velta/qel_service.h"

namespace VELTA::BL::Filters {

namespace {

const char* TrueFalse(bool value) {
  return value ? "true" : "false";
}

// The networks and flags of a filter under construction, kept apart until
// every network is built.
struct ProcessFilterParts {
  EventTransferMode mode = EventTransferMode::All;
  bool customIncludeInUse = false;
  bool customExcludeInUse = false;
  std::unique_ptr<ExecImageFilter> customInclude, customExclude, predefinedInclude,
      predefinedExclude;
};

std::unique_ptr<ExecImageFilter> PredefinedNetwork(const std::wstring& path,
                                                   const std::wstring& schema_path,
                                                   const char* what, const wchar_t* name) {
  ExecImageRules rules = ExecImageFilter::LoadRules(path, schema_path);
  VELTA_FILTER_LOG(400) << "ProcessCreationFilter predefined " << what
                        << " filter size = " << rules.size() << " path = " << path;
  if (rules.empty()) return nullptr;
  return MakeExecImageFilter(rules, name);
}

}  // namespace

ProcessCreationFilter::ProcessCreationFilter(
    const Settings::CreateProcessNotificationSettings& settings,
    const std::wstring& include_document_name, const std::wstring& exclude_document_name,
    std::shared_ptr<IQelService> reputation, std::shared_ptr<ImageInfoFinder> image_cache,
    const AdministratorsMembership* agent, const std::wstring& data_folder)
    : agent_(agent), imageCache_(std::move(image_cache)), reputation_(std::move(reputation)) {
  ProcessFilterParts parts;
  const bool use_qel = settings.UseQel.Get();
  const EventTransferMode transfer_mode = settings.TransferMode.Get();
  const auto& exclude_rules = settings.ExcludeFilterRules.Get();
  const auto& include_rules = settings.IncludeFilterRules.Get();
  parts.customExcludeInUse = settings.UseExcludeFilter.Get() && !exclude_rules.empty();
  parts.customIncludeInUse = settings.UseIncludeFilter.Get() && !include_rules.empty();
  if (parts.customExcludeInUse || parts.customIncludeInUse) parts.mode = transfer_mode;

  const std::wstring schema_path = data_folder + L"filters.xsd";
  parts.predefinedInclude = PredefinedNetwork(data_folder + include_document_name, schema_path,
                                              "include", L"PredefinedInclude");
  parts.predefinedExclude = PredefinedNetwork(data_folder + exclude_document_name, schema_path,
                                              "exclude", L"PredefinedExclude");
  VELTA_FILTER_LOG(400) << "ProcessCreationFilter include filter size = " << include_rules.size();
  if (parts.customIncludeInUse)
    parts.customInclude = MakeExecImageFilter(include_rules.items(), L"CustomInclude");
  VELTA_FILTER_LOG(400) << "ProcessCreationFilter exclude filter size = " << exclude_rules.size();
  if (parts.customExcludeInUse)
    parts.customExclude = MakeExecImageFilter(exclude_rules.items(), L"CustomExclude");

  useQel_ = use_qel;
  mode_ = parts.mode;
  customIncludeInUse_ = parts.customIncludeInUse;
  customExcludeInUse_ = parts.customExcludeInUse;
  customInclude_ = std::move(parts.customInclude);
  customExclude_ = std::move(parts.customExclude);
  predefinedInclude_ = std::move(parts.predefinedInclude);
  predefinedExclude_ = std::move(parts.predefinedExclude);
}

ProcessCreationFilter::~ProcessCreationFilter() = default;

void ProcessCreationFilter::CreateFacts(ExecImageFacts& facts,
                                        const system_audit::runtime_process_info& process) const {
  facts.cmdline = VELTA::util::RemoveQuotes(process.command_line());
  facts.path = platform::ToUpper(process.image_path());
  facts.md5 = system_audit::convertor::to_hex_wstring(process.image_hash_md5());
  facts.sha256 = system_audit::convertor::to_hex_wstring(process.image_hash_sha256());
  facts.logonType = process.logon_type();
  facts.isAdministrator = agent_ && agent_->IsBuiltinAdministratorsMember(process.user_sid());

  system_audit::image_info image = process.image();
  if (image.image_hash().empty()) {
    if (!imageCache_) return;
    try {
      image = imageCache_->find(process.image_hash());
    } catch (const system_audit::not_found_error&) {
      return;
    }
  }
  facts.descr = image.file_description();
  facts.oname = image.original_file_name();
  facts.product = image.product_name();
  Filter::ReadImageSigner(image, facts.subject, facts.issuer,
                          {"", "ProcessCreationFilter: Subject: ", ", Issuer: "});
}

bool ProcessCreationFilter::IsFiltered(const system_audit::runtime_process_info& process) const {
  // Asked once per decision and before any network is locked: the service may
  // take its time, and the networks serialize their matches.
  bool trusted = false;
  if (useQel_ && reputation_)
    trusted = reputation_->GetFileReputation(process.image_path(), process.image_hash_md5()) == 2;

  bool result = false;
  ExecImageFacts facts;
  if (mode_ == EventTransferMode::Filtered) {
    VELTA_FILTER_LOG(500) << "ProcessCreationFilter::IsFiltered filter_mode =" << ToString(mode_)
                          << ", excludeFilter = " << TrueFalse(customExcludeInUse_)
                          << ", includeFilter = " << TrueFalse(customIncludeInUse_);
    if (useQel_ && trusted) {
      VELTA_FILTER_LOG(500) << "ProcessCreationFilter: process filtered by qel";
      result = true;
    }
    CreateFacts(facts, process);
    if (customInclude_ && customInclude_->IsMatched(facts)) {
      VELTA_FILTER_LOG(500) << "ProcessCreationFilter::IsFiltered filtered by include";
      result = false;
    }
    if (!result && customExclude_) {
      result = customExclude_->IsMatched(facts);
      VELTA_FILTER_LOG(500) << "ProcessCreationFilter::IsFiltered filtered by exclude";
    }
    VELTA_FILTER_LOG(500) << "ProcessCreationFilter::IsFiltered filtered by custom filters: filtered="
                          << TrueFalse(result);
  } else {
    CreateFacts(facts, process);
    result = trusted;
    if (predefinedInclude_ && predefinedInclude_->IsMatched(facts)) result = false;
    if (!result && predefinedExclude_) result = predefinedExclude_->IsMatched(facts);
    VELTA_FILTER_LOG(500)
        << "ProcessCreationFilter::IsFiltered filtered by predefined filters: filtered="
        << TrueFalse(result);
  }
  return result;
}

bool ProcessCreationFilter::IsFiltered(const Messages::ProcessCreation& message) const {
  if (!message.process()) {
    VELTA_FILTER_LOG(200) << "Messages::ProcessCreation was not filtered: object is nullptr";
    return false;
  }
  return IsFiltered(*message.process());
}

bool ProcessCreationFilter::IsFiltered(const Messages::ProcessTokenChanged& message) const {
  if (!message.process()) {
    VELTA_FILTER_LOG(200) << "Messages::ProcessTokenChanged was not filtered: object is nullptr";
    return false;
  }
  return IsFiltered(*message.process());
}

}  // namespace VELTA::BL::Filters
