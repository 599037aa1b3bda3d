/*
 * Decides for one process whether its events are dropped, combining a reputation answer with
 * include and exclude rule networks. The constructor asks each existing network which attributes
 * its rules test. Every decision then fills one set of facts, limited to what those networks need,
 * and puts it to either the custom or the predefined pair, depending on the transfer mode. A
 * trusted reputation starts the decision at "drop", an include match turns it back to "keep", and
 * an exclude match has the last word. The message overloads unwrap their process and end in the
 * same decision.
 */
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
      reputation_(std::move(reputation)) {
  // The base class has built the networks by now, and any of them may be null. Their needs are
  // joined because one set of facts serves whichever pair is asked: if only the custom exclude
  // rules test md5, the hash is still made for every event.
  for (const ExecImageFilter* network : {customInclude_.get(), customExclude_.get(),
                                         predefinedInclude_.get(), predefinedExclude_.get()}) {
    if (!network) continue;
    tested_.cmdline |= network->Tests(L"cmdline");
    tested_.md5 |= network->Tests(L"md5");
    tested_.sha256 |= network->Tests(L"sha256");
    // These five come from the same image record, so a rule on any one of them switches on the
    // whole group and its possible cache lookup.
    for (const wchar_t* attribute : {L"descr", L"oname", L"product", L"subject", L"issuer"})
      tested_.image |= network->Tests(attribute);
    tested_.administrator |= network->Tests(L"accountType");
  }
}

ProcessCreationFilter::~ProcessCreationFilter() = default;

// Fills the facts without regard to what the rules test, for callers that want the complete set.
void ProcessCreationFilter::CreateFacts(ExecImageFacts& facts,
                                        const system_audit::runtime_process_info& process) const {
  CreateFacts(facts, process, TestedFacts{true, true, true, true, true});
}

// Fields that are skipped keep whatever the caller's object held, so a decision must start from a
// fresh one.
void ProcessCreationFilter::CreateFacts(ExecImageFacts& facts,
                                        const system_audit::runtime_process_info& process,
                                        const TestedFacts& tested) const {
  if (tested.cmdline) facts.cmdline = VELTA::util::RemoveQuotes(process.command_line());
  facts.path = platform::ToUpper(process.image_path());
  if (tested.md5) facts.md5 = system_audit::convertor::to_hex_wstring(process.image_hash_md5());
  if (tested.sha256)
    facts.sha256 = system_audit::convertor::to_hex_wstring(process.image_hash_sha256());
  facts.logonType = process.logon_type();
  // Without an agent the answer is false, the same as for a user who is not a member.
  facts.isAdministrator =
      tested.administrator && agent_ && agent_->IsBuiltinAdministratorsMember(process.user_sid());
  if (!tested.image) return;

  const system_audit::image_info* image = &process.image();
  // Declared outside the try block because `image` may point at it until the end of the method.
  system_audit::image_info found;
  // An empty hash in the process's own image record sends the lookup to the cache under the
  // process's image hash. With no cache, or no entry there, the image fields stay unfilled and the
  // decision goes on with the rest.
  if (image->image_hash().empty()) {
    if (!imageCache_) return;
    try {
      found = imageCache_->find(process.image_hash());
    } catch (const system_audit::not_found_error&) {
      return;
    }
    image = &found;
  }
  facts.descr = image->file_description();
  facts.oname = image->original_file_name();
  facts.product = image->product_name();
  Filter::ReadImageSigner(*image, facts.subject, facts.issuer,
                          {"", "ProcessCreationFilter: Subject: ", ", Issuer: "});
}

bool ProcessCreationFilter::IsFiltered(const system_audit::runtime_process_info& process) const {
  // Asked once per decision and before any network is locked: the service may
  // take its time, and the networks serialize their matches.
  bool trusted = false;
  // Only an answer of exactly 2 counts as trusted. The md5 comes straight from the process, so the
  // question does not depend on any rule testing md5.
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
    // Needed for a trusted image too, since an include match can still overturn the drop.
    CreateFacts(facts, process, tested_);
    if (customInclude_ && customInclude_->IsMatched(facts)) {
      VELTA_FILTER_LOG(500) << "ProcessCreationFilter::IsFiltered filtered by include";
      result = false;
    }
    // Runs after an include match as well, so exclude wins when both match. It is skipped when the
    // reputation already drops the process and no include rule saved it.
    if (!result && customExclude_) {
      result = customExclude_->IsMatched(facts);
      VELTA_FILTER_LOG(500) << "ProcessCreationFilter::IsFiltered filtered by exclude";
    }
    VELTA_FILTER_LOG(500) << "ProcessCreationFilter::IsFiltered filtered by custom filters: filtered="
                          << TrueFalse(result);
  } else {
    // Every mode other than Filtered lands here, with the same precedence: trusted, then include,
    // then exclude.
    CreateFacts(facts, process, tested_);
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
  // A message without a process offers nothing to test, so it is kept.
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
