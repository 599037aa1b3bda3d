/*
 * Decides whether a loaded-image event is dropped by turning the message into upper-cased facts
 * and matching them against compiled rule networks. IsFiltered first settles the module's
 * reputation, then hands Decide a callback that builds the facts through CreateFacts. Decide picks
 * the custom or the predefined networks by mode and records what matched in the result. The
 * settings are amended before the base class compiles them, and the deciding methods only read the
 * members afterwards.
 */
#include "velta/filters/image_load_filter.h"

#include "platform/base/text.h"
#include "tool/system/util.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/filters/administrators_membership.h"
#include "velta/filters/filter_common.h"
#include "velta/filters/filter_log.h"
#include "velta/messages/file_messages.h"
#include "velta/qel_service.h"

namespace VELTA::BL::Filters {

namespace {

const char* ImageLoadTrueFalse(bool value) {
  return value ? "true" : "false";
}

// Only the module subject is set, the other conditions keep their defaults. Each call makes a new
// object, so the local and enforced lists do not share one.
std::shared_ptr<Settings::LoadImageMatchRule> SignerRule(const wchar_t* subject) {
  auto rule = std::make_shared<Settings::LoadImageMatchRule>();
  rule->Inclusion.Module.Subject = subject;
  return rule;
}

std::wstring UpperHex(const std::vector<std::uint8_t>& bytes) {
  return platform::ToUpper(system_audit::convertor::to_hex_wstring(bytes));
}

}  // namespace

void FillModuleFacts(LoadImageFacts& facts, const system_audit::image_info& module,
                     const char* prefix) {
  facts.path = platform::ToUpper(module.file_path());
  // An unsigned module leaves subject and issuer at the values the facts started with.
  Filter::ReadImageSigner(module, facts.subject, facts.issuer,
                          {prefix, ": Module subject: ", ", issuer: "}, true);
  facts.md5 = UpperHex(module.image_hash_md5());
  facts.sha256 = UpperHex(module.image_hash_sha256());
  facts.descr = platform::ToUpper(module.file_description());
  facts.oname = platform::ToUpper(module.original_file_name());
  facts.product = platform::ToUpper(module.product_name());
  facts.version = platform::ToUpper(module.file_version_string());
}

Settings::LoadImageNotificationSettings ImageLoadFilter::WithSignerExclusions(
    const Settings::LoadImageNotificationSettings& settings) {
  Settings::LoadImageNotificationSettings copy = settings;
  // An empty list must stay empty: the base constructor takes a non-empty list with its switch on
  // as a custom network in use, so adding signers here would also bring the section's TransferMode
  // into force.
  if (copy.UseExcludeFilter.Get() && !copy.ExcludeFilterRules.Get().empty()) {
    for (const wchar_t* subject : {L"Microsoft*", L"Lumetrica*"}) {
      copy.ExcludeFilterRules.Local.push_back(SignerRule(subject));
      copy.ExcludeFilterRules.Enforced.push_back(SignerRule(subject));
    }
  }
  return copy;
}

// The amended settings are a temporary that lives until the base constructor returns, which covers
// the references to its rule lists held there.
ImageLoadFilter::ImageLoadFilter(const Settings::LoadImageNotificationSettings& settings,
                                 const std::wstring& include_document_name,
                                 const std::wstring& exclude_document_name,
                                 std::shared_ptr<IQelService> reputation,
                                 const AdministratorsMembership* agent,
                                 const std::wstring& data_folder)
    : LoadImageDecision(WithSignerExclusions(settings), include_document_name,
                        exclude_document_name, data_folder, "ImageLoadFilter", "ImageLoadFilter",
                        &LoadImageFilter::LoadRules,
                        [](const LoadImageRules& rules, const wchar_t* name, bool) {
                          // The include flag is ignored; the network is made from the rules and
                          // its name alone.
                          return MakeLoadImageFilter(rules, name);
                        }),
      useQel_(settings.UseQel.Get()),
      agent_(agent),
      reputation_(std::move(reputation)) {}

ImageLoadFilter::~ImageLoadFilter() = default;

void ImageLoadFilter::CreateFacts(LoadImageFacts& facts,
                                  const Messages::LoadedImage& message) const {
  FillModuleFacts(facts, message.image(), "ImageLoadFilter");

  // Only the API monitor's pending loads lack a process; they are decided on
  // the module alone, the process facts undefined.
  const auto process = message.process();
  if (!process) return;
  facts.processPath = platform::ToUpper(process->image_path());
  const system_audit::image_info& image = process->image();
  Filter::ReadImageSigner(image, facts.processSubject, facts.processIssuer,
                          {"", "LoadedImageNotification: Process subject: ", ", issuer: "}, true);
  facts.processMd5 = UpperHex(process->image_hash_md5());
  facts.processSha256 = UpperHex(process->image_hash_sha256());
  facts.processDescr = platform::ToUpper(image.file_description());
  facts.processOname = platform::ToUpper(image.original_file_name());
  facts.processProduct = platform::ToUpper(image.product_name());
  facts.processVersion = platform::ToUpper(image.file_version_string());
  facts.cmdline = platform::ToUpper(VELTA::util::RemoveQuotes(process->command_line()));
  facts.logonType = process->logon_type();
  // Without a membership source the user counts as not being an administrator.
  facts.isAdministrator = agent_ && agent_->IsBuiltinAdministratorsMember(process->user_sid());
}

bool LoadImageDecision::Decide(const char* prefix, bool use_qel, bool trusted,
                               const std::function<void(LoadImageFacts&)>& make_facts,
                               ImageLoadFilterResult& result) const {
  bool filtered = false;
  LoadImageFacts facts;
  // Any other mode, Undefined included, takes the branch with the predefined networks. In Filtered
  // mode those networks are not consulted at all.
  if (mode_ == EventTransferMode::Filtered) {
    VELTA_FILTER_LOG(500) << prefix << "::IsFiltered filter_mode =" << ToString(mode_)
                          << ", excludeFilter = " << ImageLoadTrueFalse(customExcludeInUse_)
                          << ", includeFilter = " << ImageLoadTrueFalse(customIncludeInUse_);
    if (use_qel && trusted) {
      VELTA_FILTER_LOG(500) << prefix << ": process filtered by qel";
      filtered = true;
    }
    // The facts are needed even for a trusted module, because an include match can still cancel
    // its drop.
    make_facts(facts);
    if (customInclude_ && customInclude_->IsMatched(facts)) {
      VELTA_FILTER_LOG(500) << prefix << "::IsFiltered filtered by include";
      result.includeMatched = true;
      filtered = false;
    }
    // An include match does not protect the event from the exclude network. If a trusted module
    // matches both, include clears the drop and exclude sets it again. If it matches no include
    // rule, exclude is skipped and excludeMatched stays as it was.
    if (!filtered && customExclude_) {
      result.excludeMatched = customExclude_->IsMatched(facts);
      filtered = result.excludeMatched;
      VELTA_FILTER_LOG(500) << prefix << "::IsFiltered filtered by exclude";
    }
    VELTA_FILTER_LOG(500) << prefix << "::IsFiltered filtered by custom filters: filtered="
                          << ImageLoadTrueFalse(filtered);
  } else {
    make_facts(facts);
    // Trust is the starting answer here and use_qel is not looked at, so a caller must pass
    // trusted as false when reputation should not count.
    filtered = trusted;
    if (predefinedInclude_) {
      result.includeMatched = predefinedInclude_->IsMatched(facts);
      if (result.includeMatched) filtered = false;
    }
    // Runs only for an event still to be kept, so a false excludeMatched on a dropped trusted
    // module does not mean that no exclude rule fits.
    if (!filtered && predefinedExclude_) {
      result.excludeMatched = predefinedExclude_->IsMatched(facts);
      filtered = result.excludeMatched;
    }
    VELTA_FILTER_LOG(500) << prefix << "::IsFiltered filtered by predefined filters: filtered="
                          << ImageLoadTrueFalse(filtered);
  }
  result.filtered = filtered;
  return filtered;
}

// Pass a fresh result: fields that a path does not reach are not reset, for example reputation
// when no service is asked.
bool ImageLoadFilter::IsFiltered(const Messages::LoadedImage& message,
                                 ImageLoadFilterResult& result) const {
  // Asked once per decision and before any network is locked.
  bool trusted = false;
  if (useQel_ && reputation_) {
    const system_audit::image_info& module = message.image();
    result.reputation = reputation_->GetFileReputation(module.file_path(), module.image_hash_md5());
    // Only 2 counts as trusted; with 0 or 1 the networks alone decide.
    trusted = result.reputation == 2;
  }
  // The callback captures by reference, which holds because Decide runs it before returning and
  // does not keep it.
  return Decide(
      "ImageLoadFilter", useQel_, trusted,
      [&](LoadImageFacts& facts) { CreateFacts(facts, message); }, result);
}

bool ImageLoadFilter::IsFiltered(const Messages::LoadedImage& message) const {
  // A new result for each call gives the decision its default starting values; the details are
  // then discarded.
  ImageLoadFilterResult result;
  return IsFiltered(message, result);
}

}  // namespace VELTA::BL::Filters
