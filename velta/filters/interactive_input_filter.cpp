#include "platform/base/text.h"
#include "tool/system/util.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/not_found_error.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/filters/console_input_filter.h"
#include "velta/filters/filter_common.h"
#include "velta/filters/filter_log.h"
#include "velta/filters/filter_services.h"
#include "velta/messages/ummon_messages.h"

namespace VELTA::BL::Filters {

namespace {

const char* InputTrueFalse(bool value) {
  return value ? "true" : "false";
}

}  // namespace

InteractiveInputFilter::InteractiveInputFilter(
    const Settings::InteractiveInputNotificationSettings& settings,
    const std::wstring& include_document_name, const std::wstring& exclude_document_name,
    std::shared_ptr<ImageInfoFinder> image_cache, const AdministratorsMembership* agent,
    const std::wstring& data_folder)
    : FilterNetworks(settings, include_document_name, exclude_document_name, data_folder,
                     "InteractiveInputFilter", "InteractiveInputFilter",
                     &ConsoleInputFilter::LoadRules, &MakeConsoleInputFilter),
      agent_(agent),
      imageCache_(std::move(image_cache)) {}

InteractiveInputFilter::~InteractiveInputFilter() = default;

void InteractiveInputFilter::CreateFacts(ConsoleInputFacts& facts,
                                         const Messages::ConsoleKeyboardInput& message) const {
  facts.text = message.info().text;
  facts.type = message.inputType();
  const auto& process = message.process();
  if (!process) return;
  ExecImageFacts& target = facts.process;
  target.cmdline = VELTA::util::RemoveQuotes(process->command_line());
  target.path = platform::ToUpper(process->image_path());
  target.md5 = system_audit::convertor::to_hex_wstring(process->image_hash_md5());
  target.sha256 = system_audit::convertor::to_hex_wstring(process->image_hash_sha256());
  target.logonType = process->logon_type();
  target.isAdministrator = agent_ && agent_->IsBuiltinAdministratorsMember(process->user_sid());
  target.parentPath = platform::ToUpper(process->parent_image_path());
  target.parentCmdline = VELTA::util::RemoveQuotes(process->parent_command_line());
  target.grandParentPath = platform::ToUpper(process->grandparent_image_path());
  target.grandParentCmdline = VELTA::util::RemoveQuotes(process->grandparent_command_line());

  if (!imageCache_) return;
  system_audit::image_info image;
  try {
    image = imageCache_->find(process->image_hash());
  } catch (const system_audit::not_found_error&) {
    return;
  }
  target.descr = image.file_description();
  target.oname = image.original_file_name();
  target.product = image.product_name();
  Filter::ReadImageSigner(image, target.subject, target.issuer,
                          {"", "InteractiveInputFilter(Target): Subject: ", ", Issuer: "});
}

bool InteractiveInputFilter::IsFiltered(const Messages::ConsoleKeyboardInput& message) const {
  if (!message.process()) {
    VELTA_FILTER_LOG(200) << "Messages::ConsoleKeyboardInput was not filtered: object is nullptr";
    return false;
  }
  ConsoleInputFacts facts;
  CreateFacts(facts, message);
  if (mode_ != EventTransferMode::Filtered || (!customIncludeInUse_ && !customExcludeInUse_)) {
    bool result = predefinedInclude_ && !predefinedInclude_->IsMatched(facts);
    if (!result && predefinedExclude_) result = predefinedExclude_->IsMatched(facts);
    VELTA_FILTER_LOG(500)
        << "InteractiveInputFilter::IsFiltered filtered by predefined filters: filtered="
        << InputTrueFalse(result);
    return result;
  }
  VELTA_FILTER_LOG(500) << "InteractiveInputFilter::IsFiltered filtered = : " << 1
                        << " excludeFilter = " << (customExcludeInUse_ ? 1 : 0)
                        << " includeFilter = " << (customIncludeInUse_ ? 1 : 0);
  if (customIncludeInUse_) {
    bool result = true;
    if (customInclude_ && customInclude_->IsMatched(facts)) {
      VELTA_FILTER_LOG(500) << "InteractiveInputFilter::IsFiltered filtered by custom include";
      result = customExcludeInUse_ && customExclude_ && customExclude_->IsMatched(facts);
      if (result) {
        VELTA_FILTER_LOG(500) << "InteractiveInputFilter::IsFiltered filtered by custom exclude";
      }
    }
    return result;
  }
  bool result = predefinedInclude_ && !predefinedInclude_->IsMatched(facts);
  if (!result && customExclude_ && customExclude_->IsMatched(facts)) {
    VELTA_FILTER_LOG(500)
        << "InteractiveInputFilter::IsFiltered filtered by exclude after predefined include";
    return true;
  }
  if (!result && predefinedExclude_) result = predefinedExclude_->IsMatched(facts);
  VELTA_FILTER_LOG(500) << "InteractiveInputFilter::IsFiltered filtered by predefined filters "
                           "after custom exclude: filtered="
                        << InputTrueFalse(result);
  return result;
}

}  // namespace VELTA::BL::Filters
