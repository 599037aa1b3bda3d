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


}  // namespace

ProcessCreationFilter::ProcessCreationFilter(
    const Settings::CreateProcessNotificationSettings& settings,
    const std::wstring& include_document_name, const std::wstring& exclude_document_name,
    std::shared_ptr<IQelService> reputation, std::shared_ptr<ImageInfoFinder> image_cache,
    const AdministratorsMembership* agent, const std::wstring& data_folder)
    : FilterNetworks(settings, include_document_name, exclude_document_name, data_folder,
                     "ProcessCreationFilter", "ProcessCreationFilter", &ExecImageFilter::LoadRules,
                     [](const auto& rules, const wchar_t* name, bool) {
                       return MakeExecImageFilter(rules, name);
                     }),
      useQel_(settings.UseQel.Get()),
      agent_(agent),
      imageCache_(std::move(image_cache)),
      reputation_(std::move(reputation)) {}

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
